"""The process: its start-up line, port file, stopping, and the state kept across restarts."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from tests.harness import DEVICE_ID, SCRIPT, StandIn, manifest, new_id, sha


class Process(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_port_line_port_file_and_clean_stops(self):
        port_file = os.path.join(self.dir.name, "port")
        for stop in ("terminate", "interrupt", "close stdin"):
            with self.subTest(stop):
                proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--port-file", port_file,
                                         "--exit-with-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                line = proc.stdout.readline()
                self.assertRegex(line, rb"^[0-9]+\n$")
                with open(port_file) as f:
                    self.assertEqual(f.read(), line.decode())
                if stop == "terminate":
                    proc.terminate()
                elif stop == "interrupt":
                    proc.send_signal(2)
                proc.stdin.close()
                proc.stdin = None
                out, err = proc.communicate(timeout=10)
                self.assertEqual((proc.returncode, out), (0, b""), err)
                self.assertIn(b"stand-in: serving http://127.0.0.1:" + line.strip(), err)

    def test_state_survives_a_restart(self):
        state_dir = os.path.join(self.dir.name, "state")
        service = StandIn("--state", state_dir)
        self.addCleanup(lambda: service.proc.poll() is not None or service.stop())
        token = service.link()
        rid = new_id()
        service.request("POST", "/api/v1/recordings", manifest(rid, {("local_mic", 0): b"audio"}), token=token)
        service.request("PUT", f"/api/v1/recordings/{rid}/chunks/local_mic/0", b"audio", token=token,
                        headers={"X-Content-SHA256": sha(b"audio")})
        batch = {"schema": "events.v1", "events": [{"id": new_id(), "name": "x", "ts": "", "props": {}}]}
        service.request("POST", "/api/v1/device/events", batch, token=token)
        service.control("POST", "release", {"platform": "linux", "release": {"version": "0.3.0"}})
        service.control("POST", "clock", {"advance_s": 1000})
        before = service.request("GET", f"/api/v1/recordings/{rid}", token=token).json

        service.restart()
        self.assertEqual(service.request("GET", f"/api/v1/recordings/{rid}", token=token).json, before)
        self.assertEqual(service.request("GET", f"/_control/recordings/{rid}/chunks/local_mic/0").body, b"audio")
        self.assertEqual(service.request("PUT", f"/api/v1/recordings/{rid}/chunks/local_mic/0", b"audio",
                                         token=token, headers={"X-Content-SHA256": sha(b"audio")}).json,
                         {"status": "duplicate"})
        self.assertEqual(service.request("POST", "/api/v1/device/events", batch, token=token).json,
                         {"accepted": 0, "duplicates": 1})
        self.assertEqual(service.request("GET", "/download/linux/latest.json").json["version"], "0.3.0")
        self.assertEqual(service.control("POST", "clock", {"advance_s": 0})["offset_s"], 1000)
        with open(os.path.join(state_dir, "state.json")) as f:
            kept = f.read()
        self.assertNotIn(token, kept)
        json.loads(kept)
        service.stop()

    def test_command_line_settings_survive_reset_and_kept_state(self):
        state_dir = os.path.join(self.dir.name, "state")
        service = StandIn("--state", state_dir, "--auto-approve-after", "0")
        self.addCleanup(lambda: service.proc.poll() is not None or service.stop())
        service.control("POST", "config", {"auto_approve_after_s": None})
        service.stop()
        service.start()
        service.control("POST", "reset")
        code = service.request("POST", "/api/v1/device/authorize", {"device_id": DEVICE_ID}).json["device_code"]
        r = service.request("POST", "/api/v1/device/token", {"device_code": code})
        self.assertEqual(r.status, 200, r.body)
        service.stop()


if __name__ == "__main__":
    unittest.main()
