"""Starts the stand-in as its users do (a child process on a free port) and talks to it over plain HTTP."""
from __future__ import annotations

import hashlib
import http.client
import json
import os
import subprocess
import sys
import unittest
import uuid

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stand_in_service.py")
DEVICE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100"


class Response:
    def __init__(self, status: int, headers: dict, body: bytes):
        self.status, self.headers, self.body = status, headers, body

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def error(self):
        try:
            return self.json.get("error")
        except ValueError:
            return None


class StandIn:
    def __init__(self, *args: str):
        self.args = list(args)
        self.start()

    def start(self) -> None:
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--quiet", "--exit-with-stdin",
                                      *self.args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.kill()
            raise RuntimeError(f"the stand-in did not print its port: {line!r}")
        self.port = int(line)
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self) -> int:
        self.proc.terminate()
        code = self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        return code

    def restart(self) -> None:
        self.stop()
        self.start()

    def request(self, method: str, path: str, body=None, *, token: str | None = None,
                headers: dict | None = None, timeout: float = 10) -> Response:
        """A dict or list body goes as JSON, bytes as octet-stream, as the application sends them."""
        h = {"Accept": "application/json"}
        data = None
        if isinstance(body, (dict, list)):
            data, h["Content-Type"] = json.dumps(body).encode(), "application/json"
        elif isinstance(body, bytes):
            data, h["Content-Type"] = body, "application/octet-stream"
        if token is not None:
            h["Authorization"] = f"Bearer {token}"
        h.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            return Response(r.status, dict(r.getheaders()), r.read())
        finally:
            conn.close()

    def control(self, method: str, path: str, body=None) -> dict:
        r = self.request(method, f"/_control/{path}", body)
        if r.status >= 300:
            raise AssertionError(f"control {method} {path}: {r.status} {r.body!r}")
        return r.json

    def link(self) -> str:
        """A device token through the real linking flow."""
        code = self.request("POST", "/api/v1/device/authorize", {"device_id": DEVICE_ID}).json["device_code"]
        self.control("POST", "approve", {})
        r = self.request("POST", "/api/v1/device/token", {"device_code": code})
        assert r.status == 200, r.body
        return r.json["access_token"]

    def journal(self) -> list[dict]:
        return self.control("GET", "journal")["entries"]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def new_id() -> str:
    return str(uuid.uuid4())


def manifest(rid: str, chunks: dict[tuple[str, int], bytes] | None = None, final: bool = False,
             ended_by: str | None = None) -> dict:
    """A manifest as the recorder writes it, listing the given chunk bodies."""
    entries = [{"track": t, "seq": s, "sha256": sha(b), "bytes": len(b), "t_start": s * 30.0, "t_end": s * 30.0 + 30}
               for (t, s), b in sorted((chunks or {}).items())]
    return {"schema": "manifest.v1", "recording_id": rid, "final": final, "chunks": entries,
            "started_at": "2026-03-01T10:00:00.000Z", "duration_s": 60.0 if final else None,
            "detection": {"ended_by": ended_by if final else None, "mode": "manual", "signals": []},
            "tracks": [{"id": "local_mic"}, {"id": "remote_audio"}], "gaps": []}


class ServiceTestCase(unittest.TestCase):
    """One stand-in per test class, reset before every test."""

    args: tuple[str, ...] = ()

    @classmethod
    def setUpClass(cls):
        cls.service = StandIn(*cls.args)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.service.control("POST", "reset")

    def put_chunk(self, token: str, rid: str, track: str, seq: int, data: bytes, digest: str | None = None):
        return self.service.request("PUT", f"/api/v1/recordings/{rid}/chunks/{track}/{seq}", data, token=token,
                                    headers={"X-Content-SHA256": digest or sha(data)})

    def advance(self, seconds: float) -> None:
        self.service.control("POST", "clock", {"advance_s": seconds})
