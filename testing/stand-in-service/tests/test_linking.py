"""Device linking, tokens and the account endpoints."""
import unittest

from tests.harness import DEVICE_ID, ServiceTestCase

AUTHORIZE = "/api/v1/device/authorize"
TOKEN = "/api/v1/device/token"
SELF = "/api/v1/device/self"


class Linking(ServiceTestCase):
    def authorize(self):
        r = self.service.request("POST", AUTHORIZE, {"device_id": DEVICE_ID, "model": "PC", "os_family": "linux",
                                                     "os_version": "12.0.0", "app_version": "0.1.0"})
        self.assertEqual(r.status, 200, r.body)
        return r.json

    def poll(self, auth):
        r = self.service.request("POST", TOKEN, {"device_code": auth["device_code"]})
        return r.status, r.error if r.status != 200 else "token"

    def test_authorize_reply_and_refusals(self):
        auth = self.authorize()
        self.assertRegex(auth["user_code"], r"^[A-Z]{4}-[A-Z]{4}$")
        self.assertEqual(auth["verification_uri_complete"], f"{self.service.base}/device?user_code={auth['user_code']}")
        self.assertEqual((auth["expires_in"], auth["interval"]), (600, 5))
        cases = [
            ({"model": "PC"}, None, 400, "invalid_request"),
            ({"device_id": DEVICE_ID.upper()}, None, 400, "invalid_request"),
            ([DEVICE_ID], None, 400, "invalid_request"),
            ({"device_id": DEVICE_ID}, {"Content-Type": "text/plain"}, 415, "unsupported_media_type"),
        ]
        for body, headers, status, error in cases:
            with self.subTest(body=body, headers=headers):
                r = self.service.request("POST", AUTHORIZE, body, headers=headers)
                self.assertEqual((r.status, r.error), (status, error))

    def test_poll_outcomes(self):
        # Each scenario: control steps and polls in order; a poll step names the expected outcome.
        scenarios = {
            "approved": [("poll", "authorization_pending"), ("advance", 5), ("approve",), ("poll", "token"),
                         ("advance", 5), ("poll", "invalid_grant")],
            "denied": [("deny",), ("poll", "access_denied")],
            "expired": [("advance", 599), ("poll", "authorization_pending"), ("approve",), ("advance", 1),
                        ("poll", "expired_token")],
            "slow_down_grows_interval": [("poll", "authorization_pending"), ("advance", 4.4), ("poll", "slow_down"),
                                         ("advance", 9), ("poll", "slow_down"), ("advance", 14.6),
                                         ("poll", "authorization_pending")],
            "on_time_with_slack": [("poll", "authorization_pending"), ("advance", 4.6),
                                   ("poll", "authorization_pending")],
            "auto_approved": [("config", {"auto_approve_after_s": 30}), ("poll", "authorization_pending"),
                              ("advance", 30), ("poll", "token")],
        }
        for name, steps in scenarios.items():
            with self.subTest(name):
                self.service.control("POST", "reset")
                config = [s[1] for s in steps if s[0] == "config"]
                for c in config:
                    self.service.control("POST", "config", c)
                auth = self.authorize()
                for step in steps:
                    if step[0] == "poll":
                        status, outcome = self.poll(auth)
                        self.assertEqual(outcome, step[1], f"{name}: {steps.index(step)}")
                        self.assertEqual(status, 200 if step[1] == "token" else 400)
                    elif step[0] == "advance":
                        self.advance(step[1])
                    elif step[0] in ("approve", "deny"):
                        self.service.control("POST", step[0], {"user_code": auth["user_code"]})

    def test_unknown_device_code(self):
        r = self.service.request("POST", TOKEN, {"device_code": "nope"})
        self.assertEqual((r.status, r.error), (400, "invalid_grant"))

    def test_token_reply_matches_profile_and_dies_when_revoked(self):
        auth = self.authorize()
        self.service.control("POST", "approve", {"user_code": auth["user_code"].lower().replace("-", "")})
        linked = self.service.request("POST", TOKEN, {"device_code": auth["device_code"]}).json
        token = linked["access_token"]
        me = self.service.request("GET", SELF, token=token)
        self.assertEqual(me.status, 200)
        self.assertEqual((me.json["user"], me.json["workspace"]), (linked["user"], linked["workspace"]))
        self.assertEqual(me.json["device"], {"device_id": DEVICE_ID})
        self.assertEqual(self.service.request("DELETE", SELF, token=token).status, 200)
        gone = self.service.request("GET", SELF, token=token)
        self.assertEqual((gone.status, gone.error), (401, "unauthorized"))

    def test_control_revocation(self):
        first, second, third = (self.service.control("POST", "token", {"device_id": DEVICE_ID})["access_token"]
                                for _ in range(3))
        self.assertEqual(self.service.control("POST", "revoke", {"token": first}), {"revoked": 1})
        self.assertEqual(self.service.request("GET", SELF, token=first).status, 401)
        self.assertEqual(self.service.request("GET", SELF, token=second).status, 200)
        self.assertEqual(self.service.control("POST", "revoke", {"device_id": DEVICE_ID}), {"revoked": 2})
        self.assertEqual(self.service.request("GET", SELF, token=third).status, 401)

    def test_bearer_check(self):
        token = self.service.control("POST", "token")["access_token"]
        cases = [
            ({}, 401),
            ({"Authorization": f"Basic {token}"}, 401),
            ({"Authorization": "Bearer not-a-token"}, 401),
            ({"Authorization": f"Bearer {token}"}, 200),
            ({"Authorization": f"bearer {token}"}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.service.request("POST", "/api/v1/device/login-link", headers=headers)
                self.assertEqual(r.status, status)
                if status == 401:
                    self.assertEqual(r.error, "unauthorized")
                    self.assertEqual(r.headers["WWW-Authenticate"], "Bearer")
                else:
                    self.assertTrue(r.json["url"].startswith(f"{self.service.base}/login/"))

    def test_decisions_by_control(self):
        auth = self.authorize()
        cases = [
            ("approve", {"user_code": "ZZZZ-ZZZZ"}, 404),
            ("approve", {}, 200),  # the newest pending code
            ("approve", {"user_code": auth["user_code"]}, 200),
            ("deny", {"user_code": auth["user_code"]}, 409),
        ]
        for action, body, status in cases:
            with self.subTest(action=action, body=body):
                r = self.service.request("POST", f"/_control/{action}", body)
                self.assertEqual(r.status, status, r.body)


if __name__ == "__main__":
    unittest.main()
