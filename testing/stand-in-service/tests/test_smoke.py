"""The whole road of one lesson over plain urllib, and every kind of fault as a plain client sees it."""
import http.client
import json
import socket
import time
import unittest
import urllib.error
import urllib.request

from tests.harness import DEVICE_ID, StandIn, manifest, new_id, sha


class Client:
    def __init__(self, base: str):
        self.base, self.token = base, None

    def call(self, method, path, json_body=None, raw=None, headers=None, timeout=10):
        h = {"Accept": "application/json"}
        data = None
        if json_body is not None:
            data, h["Content-Type"] = json.dumps(json_body).encode(), "application/json"
        elif raw is not None:
            data, h["Content-Type"] = raw, "application/octet-stream"
        if self.token:
            h["Authorization"] = f"Bearer {self.token}"
        h.update(headers or {})
        req = urllib.request.Request(self.base + path, data=data, headers=h, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def json(self, *args, **kwargs):
        status, body = self.call(*args, **kwargs)
        return status, json.loads(body) if body else None


class LessonRoad(unittest.TestCase):
    def setUp(self):
        self.service = StandIn()
        self.addCleanup(self.service.stop)
        self.api = Client(self.service.base)

    def test_lesson_from_link_to_ready(self):
        api, control = self.api, self.service.control
        status, auth = api.json("POST", "/api/v1/device/authorize",
                                {"device_id": DEVICE_ID, "model": "PC", "os_family": "linux",
                                 "os_version": "12.0.0", "app_version": "0.1.0"})
        self.assertEqual(status, 200)
        self.assertTrue(auth["verification_uri_complete"].startswith(self.service.base + "/device?user_code="))
        poll = {"device_code": auth["device_code"]}
        self.assertEqual(api.json("POST", "/api/v1/device/token", poll), (400, {
            "error": "authorization_pending", "message": "waiting for the user to confirm the code"}))
        control("POST", "approve", {"user_code": auth["user_code"]})
        control("POST", "clock", {"advance_s": auth["interval"]})
        status, linked = api.json("POST", "/api/v1/device/token", poll)
        self.assertEqual(status, 200)
        self.assertEqual(set(linked), {"access_token", "token_type", "user", "workspace"})
        api.token = linked["access_token"]

        status, me = api.json("GET", "/api/v1/device/self")
        self.assertEqual((status, me["user"], me["workspace"]), (200, linked["user"], linked["workspace"]))

        rid = new_id()
        chunks = {("local_mic", 0): b"mic-0", ("remote_audio", 0): b"remote-0"}
        status, state = api.json("POST", "/api/v1/recordings", manifest(rid))
        self.assertEqual((status, state["status"], state["final"]), (201, "receiving", False))

        path = f"/api/v1/recordings/{rid}/chunks/local_mic/0"
        status, err = api.json("PUT", path, raw=b"mic-0", headers={"X-Content-SHA256": sha(b"other")})
        self.assertEqual((status, err["error"]), (400, "checksum_mismatch"))
        for (track, seq), data in chunks.items():
            status, reply = api.json("PUT", f"/api/v1/recordings/{rid}/chunks/{track}/{seq}", raw=data,
                                     headers={"X-Content-SHA256": sha(data)})
            self.assertEqual((status, reply["status"]), (201, "stored"))

        status, state = api.json("POST", f"/api/v1/recordings/{rid}/manifest",
                                 manifest(rid, chunks, final=True, ended_by="session_ended"))
        self.assertEqual((status, state["status"], state["chunks"]), (200, "complete", {"present": 2, "missing": []}))
        self.assertEqual(state["lesson_status"], "queued")

        status, listing = api.json("GET", f"/api/v1/recordings/{rid}/chunks")
        self.assertEqual(listing["present"], [{"track": "local_mic", "seq": 0}, {"track": "remote_audio", "seq": 0}])
        self.assertEqual((listing["final"], listing["missing"]), (True, []))

        control("POST", "clock", {"advance_s": 60})
        status, state = api.json("GET", f"/api/v1/recordings/{rid}")
        self.assertEqual((state["lesson_status"], state["job"]), ("ready", {"status": "done"}))
        self.assertEqual(state["lesson_url"], f"{self.service.base}/lessons/{state['lesson_id']}")
        status, _ = api.call("GET", f"/lessons/{state['lesson_id']}")
        self.assertEqual(status, 200)

        event = {"id": new_id(), "name": "autostart_prompt_shown", "ts": "2026-03-01T10:00:00.000Z", "props": {}}
        batch = {"schema": "events.v1", "events": [event]}
        self.assertEqual(api.json("POST", "/api/v1/device/events", batch), (202, {"accepted": 1, "duplicates": 0}))
        self.assertEqual(api.json("POST", "/api/v1/device/events", batch), (202, {"accepted": 0, "duplicates": 1}))

        self.assertEqual(api.call("GET", "/download/linux/latest.json")[0], 404)
        control("POST", "release", {"platform": "linux", "release": {"version": "0.2.0", "build": "12"}})
        status, release = api.json("GET", "/download/linux/latest.json")
        self.assertEqual((status, release["version"], release["build"]), (200, "0.2.0", "12"))

        journal = self.service.journal()
        self.assertNotIn(api.token, json.dumps(journal))
        self.assertNotIn(auth["device_code"], json.dumps(journal))


class FaultKinds(unittest.TestCase):
    """Each action once, seen by clients that know nothing about the stand-in."""

    @classmethod
    def setUpClass(cls):
        cls.service = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.service.control("POST", "reset")
        self.token = self.service.link()

    def fault(self, **rule):
        self.service.control("POST", "faults", dict(rule, method="GET", path="^/api/v1/device/self$", count=1))

    def get_self(self, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=timeout)
        try:
            conn.request("GET", "/api/v1/device/self", headers={"Authorization": f"Bearer {self.token}"})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def test_respond(self):
        self.fault(action="respond", status=503, body={"error": "maintenance", "message": "back soon"})
        self.assertEqual(self.get_self(), (503, b'{"error":"maintenance","message":"back soon"}'))
        self.assertEqual(self.get_self()[0], 200, "count 1: the next request is served normally")

    def test_delay(self):
        self.fault(action="delay", delay_s=0.3)
        started = time.monotonic()
        self.assertEqual(self.get_self()[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_close_before_status_line(self):
        self.fault(action="close")
        with self.assertRaises(http.client.RemoteDisconnected):
            self.get_self()

    def test_garbage(self):
        self.fault(action="garbage")
        with self.assertRaises(http.client.BadStatusLine):
            self.get_self()

    def test_hang(self):
        self.fault(action="hang")
        with self.assertRaises(socket.timeout):
            self.get_self(timeout=0.5)
        self.assertEqual(self.get_self()[0], 200)

    def test_store_then_hang(self):
        rid = new_id()
        self.service.control("POST", "faults", {"method": "POST", "path": "^/api/v1/recordings$",
                                                "action": "store_then_hang", "count": 1})
        with self.assertRaises(socket.timeout):
            self.service.request("POST", "/api/v1/recordings", manifest(rid), token=self.token, timeout=0.5)
        r = self.service.request("POST", "/api/v1/recordings", manifest(rid), token=self.token)
        self.assertEqual(r.status, 200, "the first, unanswered request created the recording")


if __name__ == "__main__":
    unittest.main()
