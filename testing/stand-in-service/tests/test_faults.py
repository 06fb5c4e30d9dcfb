"""Fault rules and the request journal."""
import http.client
import time
import unittest

from tests.harness import ServiceTestCase, manifest, new_id, sha

SELF = "/api/v1/device/self"


class Faults(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.service.control("POST", "token")["access_token"]

    def fault(self, **rule):
        return self.service.control("POST", "faults", rule)["fault"]

    def statuses(self, requests):
        return [self.service.request(m, p, token=self.token).status for m, p in requests]

    def test_skip_count_method_and_order(self):
        self.fault(method="GET", path="^/api/v1/device/self$", action="respond", status=500, skip=1, count=2)
        self.fault(path="device/self", action="respond", status=502)
        seen = self.statuses([("GET", SELF)] * 4 + [("DELETE", SELF)])
        self.assertEqual(seen, [502, 500, 500, 502, 502], "a request the first rule skips goes on to the next")
        listed = self.service.control("GET", "faults")["faults"]
        self.assertEqual([(f["seen"], f["fired"]) for f in listed], [(3, 2), (3, 3)])
        self.service.request("DELETE", f"/_control/faults/{listed[1]['id']}")
        self.assertEqual(self.statuses([("GET", SELF)]), [200])
        self.fault(action="close")  # every path, every method
        self.assertEqual(self.service.control("GET", "faults")["faults"][1]["action"], "close",
                         "the control API is never subject to faults")

    def test_respond_sends_the_given_body(self):
        cases = [
            ({"body": {"error": "no_recording", "message": "gone"}}, "application/json",
             b'{"error":"no_recording","message":"gone"}'),
            ({"body": "<html>bad gateway</html>", "content_type": "text/html"}, "text/html",
             b"<html>bad gateway</html>"),
            ({}, None, b""),
        ]
        for extra, ctype, body in cases:
            with self.subTest(extra=extra):
                self.service.control("DELETE", "faults")
                self.fault(method="GET", path=SELF, action="respond", status=404, **extra)
                r = self.service.request("GET", SELF, token=self.token)
                self.assertEqual((r.status, r.headers.get("Content-Type"), r.body), (404, ctype, body))

    def test_refused_rules(self):
        cases = [
            {"action": "explode"},
            {"action": "respond"},
            {"action": "respond", "status": 700},
            {"action": "delay"},
            {"action": "close", "path": "("},
            {"action": "close", "count": -1},
            {"action": "hang", "hang_s": "long"},
        ]
        for rule in cases:
            with self.subTest(rule=rule):
                r = self.service.request("POST", "/_control/faults", rule)
                self.assertEqual((r.status, r.error), (400, "bad_control_request"))
        self.assertEqual(self.service.control("GET", "faults")["faults"], [])

    def test_store_then_hang_stores_the_chunk(self):
        rid = new_id()
        self.service.request("POST", "/api/v1/recordings", manifest(rid), token=self.token)
        self.fault(method="PUT", path="/chunks/", action="store_then_hang", hang_s=0.2, count=1)
        with self.assertRaises(ConnectionError):  # a close or a reset, as the peer's timing decides
            self.put_chunk(self.token, rid, "local_mic", 0, b"audio")
        r = self.put_chunk(self.token, rid, "local_mic", 0, b"audio")
        self.assertEqual(r.json, {"status": "duplicate"})
        entries = self.service.journal()
        puts = [(e["status"], e.get("handled_status")) for e in entries if e["method"] == "PUT"]
        self.assertEqual(puts, [(None, 201), (200, None)])

    def test_hang_ends_when_the_client_leaves(self):
        self.fault(method="GET", path=SELF, action="hang", count=1)
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10)
        conn.request("GET", SELF)
        conn.sock.settimeout(0.3)  # only the wait for the reply is short: a loaded machine may accept slowly
        with self.assertRaises(TimeoutError):
            conn.getresponse()
        conn.close()
        started = time.monotonic()
        self.assertEqual(self.statuses([("GET", SELF)]), [200])
        self.assertLess(time.monotonic() - started, 5)


class Journal(ServiceTestCase):
    def test_entries_never_hold_secrets(self):
        code = self.service.request("POST", "/api/v1/device/authorize",
                                    {"device_id": "0f0e0d0c-0b0a-4908-8706-050403020100"}).json["device_code"]
        token = self.service.control("POST", "token")["access_token"]
        self.service.control("POST", "faults", {"method": "GET", "path": "/self$", "action": "respond",
                                                "status": 503, "body": {"error": "busy", "message": "later"}})
        self.service.request("POST", "/api/v1/device/token", {"device_code": code})
        self.service.request("GET", "/api/v1/device/self?x=1", token=token)
        self.service.request("GET", "/api/v1/device/self", headers={"Cookie": "session=secret"})
        entries = self.service.journal()
        self.assertEqual([e["seq"] for e in entries], [1, 2, 3, 4])
        text = repr(entries)
        for secret in (token, code, "session=secret"):
            self.assertNotIn(secret, text)
        poll, me = entries[1], entries[2]
        self.assertEqual((poll["method"], poll["path"], poll["status"], poll["error"], poll["authorization"]),
                         ("POST", "/api/v1/device/token", 400, "authorization_pending", False))
        self.assertEqual(poll["body_sha256"], sha(f'{{"device_code": "{code}"}}'.encode()))
        self.assertEqual((me["query"], me["status"], me["error"], me["authorization"], me["fault"]["action"]),
                         ("x=1", 503, "busy", True, "respond"))
        headers = dict(me["headers"])
        self.assertEqual((headers["Authorization"], headers["Accept"]), ("Bearer <redacted>", "application/json"))
        self.assertEqual(dict(entries[3]["headers"])["Cookie"], "<redacted>")
        self.assertEqual([e["seq"] for e in self.service.control("GET", "journal?since=3")["entries"]], [4])
        self.service.control("POST", "reset")
        self.assertEqual(self.service.journal(), [])


if __name__ == "__main__":
    unittest.main()
