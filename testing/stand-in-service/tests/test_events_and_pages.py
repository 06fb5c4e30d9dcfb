"""Analytics batches, the release feed, the browser pages, routing and the path prefix."""
import unittest

from tests.harness import DEVICE_ID, ServiceTestCase, StandIn, new_id

EVENTS = "/api/v1/device/events"


def event(eid=None):
    return {"id": eid or new_id(), "name": "call_boundary_decision", "ts": "2026-03-01T10:00:00.000Z",
            "props": {"kind": "zoom", "gap_s": 25, "auto": True}}


class Events(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.service.control("POST", "token")["access_token"]

    def send(self, events, schema="events.v1"):
        return self.service.request("POST", EVENTS, {"schema": schema, "events": events}, token=self.token)

    def test_duplicates_by_id(self):
        a, b = event(), event()
        cases = [
            ([a, b], {"accepted": 2, "duplicates": 0}),
            ([a, event(), b], {"accepted": 1, "duplicates": 2}),
            ([(c := event()), c], {"accepted": 1, "duplicates": 1}),
            ([], {"accepted": 0, "duplicates": 0}),
        ]
        for batch, counts in cases:
            r = self.send(batch)
            self.assertEqual((r.status, r.json), (202, counts))
        stored = self.service.control("GET", "state")["events"]
        self.assertEqual(len(stored), 4)
        self.assertEqual(stored[0]["event"], a, "events are kept as sent")

    def test_refused_batches(self):
        cases = [
            ([event()], "events.v2", "invalid_request"),
            ([event() for _ in range(51)], "events.v1", "too_many_events"),
            ([{"name": "x"}], "events.v1", "invalid_event"),
            (["x"], "events.v1", "invalid_event"),
        ]
        for batch, schema, error in cases:
            with self.subTest(error=error, schema=schema):
                r = self.send(batch, schema)
                self.assertEqual((r.status, r.error), (400, error))
        self.assertEqual(self.send([event() for _ in range(50)]).json["accepted"], 50)
        self.assertEqual(self.service.request("POST", EVENTS, {"schema": "events.v1", "events": []}).status, 401)


class ReleaseAndPages(ServiceTestCase):
    def test_release_feed(self):
        feed = "/download/linux/latest.json"
        r = self.service.request("GET", feed)
        self.assertEqual((r.status, r.error), (404, "not_found"))
        self.service.control("POST", "release", {"platform": "linux", "release": {"version": "0.2.0", "build": "7"}})
        self.service.control("POST", "release", {"platform": "mac", "release": {"version": "9.9.9"}})
        self.assertEqual(self.service.request("GET", feed).json,
                         {"version": "0.2.0", "build": "7", "url": f"{self.service.base}/download/linux"})
        own_url = {"version": "", "url": "https://example.test/pkg"}
        self.service.control("POST", "release", {"platform": "linux", "release": own_url})
        self.assertEqual(self.service.request("GET", feed).json, own_url, "given as set, even an empty version")
        self.service.control("POST", "release", {"platform": "linux", "release": None})
        self.assertEqual(self.service.request("GET", feed).status, 404)
        self.assertEqual(self.service.request("GET", feed, token="anything").status, 404, "no auth involved")

    def test_pages_are_html(self):
        for path in ("/device?user_code=ABCD-EFGH", "/login/", "/login/?link=x", "/lessons/", f"/lessons/{new_id()}",
                     "/download/linux"):
            with self.subTest(path):
                r = self.service.request("GET", path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
                self.assertIn(b"<html", r.body)

    def test_routing_errors(self):
        cases = [
            ("GET", "/api/v1/nothing", 404, "not_found"),
            ("GET", "/api/v1/device/authorize", 405, "method_not_allowed"),
            ("PATCH", f"/api/v1/recordings/{new_id()}", 405, "method_not_allowed"),
            ("GET", "/_control/nothing", 404, "not_found"),
        ]
        for method, path, status, error in cases:
            with self.subTest(method=method, path=path):
                r = self.service.request(method, path)
                self.assertEqual((r.status, r.error), (status, error))
                self.assertEqual(set(r.json), {"error", "message"})
        self.assertEqual(self.service.request("PATCH", f"/api/v1/recordings/{new_id()}").headers["Allow"],
                         "DELETE, GET")


class Prefix(unittest.TestCase):
    def test_api_and_pages_live_under_the_prefix(self):
        service = StandIn("--prefix", "/svc/")
        self.addCleanup(service.stop)
        base = f"{service.base}/svc"
        r = service.request("POST", "/svc/api/v1/device/authorize", {"device_id": DEVICE_ID})
        self.assertEqual(r.status, 200)
        self.assertTrue(r.json["verification_uri_complete"].startswith(f"{base}/device?user_code="))
        self.assertEqual(service.request("GET", r.json["verification_uri_complete"][len(service.base):]).status, 200)
        self.assertEqual(service.request("POST", "/api/v1/device/authorize", {"device_id": DEVICE_ID}).status, 404)
        token = service.control("POST", "token")["access_token"]
        link = service.request("POST", "/svc/api/v1/device/login-link", token=token).json["url"]
        self.assertTrue(link.startswith(f"{base}/login/"))


if __name__ == "__main__":
    unittest.main()
