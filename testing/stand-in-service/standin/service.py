"""What the stand-in knows and how it answers: linking, tokens, recordings, events and releases.

All state is plain JSON-able data guarded by one lock, so it can be dumped and kept in a state folder.
Times come from `Clock`, whose offset tests advance instead of sleeping.
"""
from __future__ import annotations

import base64
import copy
import gzip
import hashlib
import io
import json
import os
import re
import secrets
import shutil
import threading
import time
import tarfile
import uuid
from dataclasses import dataclass, field
from html import escape
from typing import Any, Callable

from . import ed25519

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
HEX64_RE = re.compile(r"[0-9a-fA-F]{64}")
SEQ_RE = re.compile(r"0|[1-9][0-9]*")
KNOWN_TRACKS = ("local_mic", "remote_audio")
CONFIRM_VIA = ("prompt_record", "banner_keep", "probe_panel", "app_later")
PIPELINE_OUTCOMES = ("ready", "failed", "needs_decision")
MAX_EVENTS_PER_BATCH = 50
# A poll arriving this much earlier than "interval" still counts as on time: clients measure the interval
# between their own requests, the service sees arrival times.
SLOW_DOWN_SLACK_S = 0.5
USER_CODE_LETTERS = "BCDFGHJKLMNPQRSTVWXZ"

DEFAULT_CONFIG: dict[str, Any] = {
    "expires_in": 600,
    "interval": 5,
    "auto_approve_after_s": None,
    "chunk_conflict": "reject",
    "delete_allowed": True,
    "account": {
        "user": {"display_name": "Анна Тестова", "email": "anna@example.test"},
        "workspace": {"name": "Тестовая школа"},
    },
    "pipeline": {"queued_s": 1.0, "processing_s": 2.0, "outcome": "ready"},
    "lesson_check": [],
}


@dataclass
class Reply:
    status: int
    body: Any = None  # dict or list: JSON; str: text; bytes: as given; None: empty
    content_type: str | None = None
    headers: dict[str, str] = field(default_factory=dict)

    def payload(self) -> tuple[bytes, str | None]:
        if self.body is None:
            return b"", self.content_type
        if isinstance(self.body, bytes):
            return self.body, self.content_type or "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), self.content_type or "text/plain; charset=utf-8"
        text = json.dumps(self.body, ensure_ascii=False, separators=(",", ":"))
        return text.encode(), self.content_type or "application/json"


class ServiceError(Exception):
    def __init__(self, status: int, code: str, message: str, headers: dict[str, str] | None = None):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message = status, code, message
        self.headers = headers or {}

    def reply(self) -> Reply:
        return Reply(self.status, {"error": self.code, "message": self.message}, headers=dict(self.headers))


class ControlError(ServiceError):
    def __init__(self, message: str, status: int = 400, code: str = "bad_control_request"):
        super().__init__(status, code, message)


class Clock:
    """Wall time plus an offset that only moves forward, so tests can skip waiting."""

    def __init__(self, offset: float = 0.0):
        self.offset = offset

    def now(self) -> float:
        return time.time() + self.offset


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _tar_gz(files: list) -> bytes:
    """A gzip-compressed tar of the given entries, written as given (hostile names included, for tests)."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as zipped:
        with tarfile.open(fileobj=zipped, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for entry in files:
                if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
                    raise ControlError("every file needs a string path")
                kind = entry.get("type", "file")
                info = tarfile.TarInfo(entry["path"])
                mode = entry.get("mode")
                if mode is not None and type(mode) is not int:
                    raise ControlError("mode must be an integer")
                content = b""
                if kind == "file":
                    info.type, info.mode = tarfile.REGTYPE, 0o644 if mode is None else mode
                    content = str(entry.get("content", "")).encode()
                    info.size = len(content)
                elif kind == "dir":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755 if mode is None else mode
                elif kind in ("symlink", "hardlink"):
                    if not isinstance(entry.get("target"), str):
                        raise ControlError("a link needs a string target")
                    info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                    info.linkname, info.mode = entry["target"], 0o777 if mode is None else mode
                else:
                    raise ControlError("type must be file, dir, symlink or hardlink")
                tar.addfile(info, io.BytesIO(content) if kind == "file" else None)
    return out.getvalue()


def chunk_key(track: str, seq: int) -> str:
    return f"{track}/{seq}"


def html_page(title: str, text: str) -> Reply:
    page = (f"<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>{escape(title)}</title></head>"
            f"<body><h1>{escape(title)}</h1><p>{escape(text)}</p></body></html>\n")
    return Reply(200, page, "text/html; charset=utf-8")


class StateFolder:
    """Keeps the state across restarts: state.json (replaced atomically) and the chunk bodies as files."""

    def __init__(self, path: str):
        self.path = os.path.abspath(path)
        os.makedirs(os.path.join(self.path, "chunks"), exist_ok=True)

    def load(self) -> dict | None:
        try:
            with open(os.path.join(self.path, "state.json"), "rb") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def save(self, snapshot: dict) -> None:
        self._write(os.path.join(self.path, "state.json"),
                    json.dumps(snapshot, ensure_ascii=False, indent=1, sort_keys=True).encode())

    def chunk_path(self, rid: str, track: str, seq: int) -> str:
        return os.path.join(self.path, "chunks", rid, f"{track}-{seq:06d}.ogg")

    def save_chunk(self, rid: str, track: str, seq: int, data: bytes) -> None:
        path = self.chunk_path(rid, track, seq)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._write(path, data)

    def read_chunk(self, rid: str, track: str, seq: int) -> bytes | None:
        try:
            with open(self.chunk_path(rid, track, seq), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def drop_chunks(self, rid: str | None = None) -> None:
        target = os.path.join(self.path, "chunks", rid) if rid else os.path.join(self.path, "chunks")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(os.path.join(self.path, "chunks"), exist_ok=True)

    @staticmethod
    def _write(path: str, data: bytes) -> None:
        tmp = f"{path}.tmp{os.getpid()}.{threading.get_ident()}"
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)


@dataclass
class Request:
    method: str
    path: str  # without the prefix and the query
    query: dict[str, str]
    headers: dict[str, str]  # names lower-cased
    body: bytes

    def content_type(self) -> str:
        return self.headers.get("content-type", "").split(";")[0].strip().lower()

    def json_body(self, what: str = "request body") -> Any:
        if self.content_type() != "application/json":
            raise ServiceError(415, "unsupported_media_type", f"{what} must be sent as application/json")
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise ServiceError(400, "invalid_json", f"{what} is not JSON: {e}") from None

    def json_object(self, what: str = "request body") -> dict:
        value = self.json_body(what)
        if not isinstance(value, dict):
            raise ServiceError(400, "invalid_request", f"{what} must be a JSON object")
        return value


def _route(method: str, pattern: str, auth: bool = True):
    def mark(fn):
        fn.route = (method, re.compile(pattern), auth)
        return fn
    return mark


class Service:
    """The service's side of the API. Thread: any; every entry point takes `lock`."""

    def __init__(self, base_url: str = "http://127.0.0.1", state_folder: StateFolder | None = None,
                 config: dict | None = None):
        self.lock = threading.RLock()
        self.base_url = base_url
        self.folder = state_folder
        self.overrides = copy.deepcopy(config or {})  # from the command line: they win over a kept state
        self.initial_config = copy.deepcopy(DEFAULT_CONFIG)
        self.initial_config.update(copy.deepcopy(self.overrides))
        self.clock = Clock()
        # Signs the update packages this stand-in serves; tests read its public half from the control API.
        self.update_secret = ed25519.new_secret()
        self._clear()
        self.routes = [getattr(self, n) for n in dir(self) if hasattr(getattr(self, n), "route")]
        if self.folder:
            snapshot = self.folder.load()
            if snapshot is not None:
                self._restore(snapshot)

    # ----- state ---------------------------------------------------------------------------------------------

    def _clear(self) -> None:
        self.config = copy.deepcopy(self.initial_config)
        self.authorizations: dict[str, dict] = {}  # by SHA-256 of the device code
        self.tokens: dict[str, dict] = {}  # by SHA-256 of the token
        self.recordings: dict[str, dict] = {}
        self.chunk_bodies: dict[tuple[str, str, int], bytes] = {}
        self.events: list[dict] = []
        self.event_ids: set[str] = set()
        self.lesson_check_scripts: dict[str, list] = {}
        self.pipeline_scripts: dict[str, dict] = {}
        self.releases: dict[str, dict] = {}
        self.packages: dict[str, bytes] = {}  # by file name; memory only

    def snapshot(self) -> dict:
        return {
            "clock_offset": self.clock.offset,
            "config": self.config,
            "authorizations": self.authorizations,
            "tokens": self.tokens,
            "recordings": self.recordings,
            "events": self.events,
            "lesson_check_scripts": self.lesson_check_scripts,
            "pipeline_scripts": self.pipeline_scripts,
            "releases": self.releases,
        }

    def _restore(self, s: dict) -> None:
        self.clock.offset = float(s.get("clock_offset", 0.0))
        self.config.update(s.get("config", {}))
        self.config.update(copy.deepcopy(self.overrides))
        self.authorizations = s.get("authorizations", {})
        self.tokens = s.get("tokens", {})
        self.recordings = s.get("recordings", {})
        self.events = s.get("events", [])
        self.event_ids = {e["event"]["id"] for e in self.events}
        self.lesson_check_scripts = s.get("lesson_check_scripts", {})
        self.pipeline_scripts = s.get("pipeline_scripts", {})
        self.releases = s.get("releases", {})

    def persist(self) -> None:
        if self.folder:
            with self.lock:
                self.folder.save(self.snapshot())

    def reset(self) -> None:
        with self.lock:
            self.clock.offset = 0.0
            self._clear()
            if self.folder:
                self.folder.drop_chunks()
                self.folder.save(self.snapshot())

    # ----- dispatch ------------------------------------------------------------------------------------------

    def handle(self, request: Request) -> Reply:
        with self.lock:
            try:
                return self._dispatch(request)
            except ServiceError as e:
                return e.reply()

    def _dispatch(self, request: Request) -> Reply:
        allowed = []
        for handler in self.routes:
            method, pattern, needs_auth = handler.route
            m = pattern.fullmatch(request.path)
            if not m:
                continue
            if method != request.method:
                allowed.append(method)
                continue
            token = self._authenticate(request) if needs_auth else None
            return handler(request, token, **m.groupdict())
        if allowed:
            raise ServiceError(405, "method_not_allowed", f"{request.method} is not allowed on {request.path}",
                               {"Allow": ", ".join(sorted(set(allowed)))})
        raise ServiceError(404, "not_found", f"no such endpoint: {request.path}")

    def _authenticate(self, request: Request) -> dict:
        value = request.headers.get("authorization", "")
        scheme, _, token = value.partition(" ")
        entry = self.tokens.get(sha256_hex(token.strip().encode())) if scheme.lower() == "bearer" else None
        if entry is None or entry.get("revoked"):
            why = "no device token" if not value else "unknown or revoked device token"
            raise ServiceError(401, "unauthorized", why, {"WWW-Authenticate": "Bearer"})
        return entry

    # ----- releases and pages ---------------------------------------------------------------------------------

    @_route("GET", r"/download/(?P<platform>[A-Za-z0-9_.-]+)/latest\.json", auth=False)
    def latest_release(self, request, token, platform):
        release = self.releases.get(platform)
        if release is None:
            raise ServiceError(404, "not_found", f"no release for {platform}")
        body = {"url": f"{self.base_url}/download/{platform}"}
        body.update(release)
        return Reply(200, body)

    @_route("GET", r"/download/(?P<platform>[A-Za-z0-9_.-]+)/?", auth=False)
    def download_page(self, request, token, platform):
        release = self.releases.get(platform) or {}
        return html_page("Morvaglint", f"Версия для {platform}: {release.get('version', 'нет')}")

    @_route("GET", r"/packages/(?P<name>[A-Za-z0-9_.+-]+)", auth=False)
    def package_file(self, request, token, name):
        data = self.packages.get(name)
        if data is None:
            raise ServiceError(404, "not_found", f"no package {name}")
        return Reply(200, data, "application/gzip")

    @_route("GET", r"/device/?", auth=False)
    def device_page(self, request, token):
        code = request.query.get("user_code", "")
        found = self._authorization_by_user_code(code) if code else None
        state = found[1]["state"] if found else "unknown"
        return html_page("Подключение устройства", f"Код {code}: {state}")

    @_route("GET", r"/login(/.*)?", auth=False)
    def login_page(self, request, token):
        return html_page("Вход", "Кабинет")

    @_route("GET", r"/lessons(/.*)?", auth=False)
    def lessons_page(self, request, token):
        return html_page("Уроки", request.path)

    # ----- linking and account -------------------------------------------------------------------------------

    @_route("POST", r"/api/v1/device/authorize", auth=False)
    def authorize(self, request, token):
        body = request.json_object()
        device_id = body.get("device_id")
        if not isinstance(device_id, str) or not UUID_RE.fullmatch(device_id):
            raise ServiceError(400, "invalid_request", "device_id must be a lower-case UUID")
        device_code = secrets.token_urlsafe(32)
        user_code = "".join(secrets.choice(USER_CODE_LETTERS) for _ in range(8))
        user_code = f"{user_code[:4]}-{user_code[4:]}"
        now = self.clock.now()
        self.authorizations[sha256_hex(device_code.encode())] = {
            "user_code": user_code,
            "device": {k: body.get(k) for k in ("device_id", "model", "os_family", "os_version", "app_version")},
            "issued_at": now,
            "expires_in": self.config["expires_in"],
            "interval": self.config["interval"],
            "state": "pending",
            "last_poll": None,
            "polls": 0,
        }
        return Reply(200, {
            "device_code": device_code,
            "user_code": user_code,
            "verification_uri": f"{self.base_url}/device",
            "verification_uri_complete": f"{self.base_url}/device?user_code={user_code}",
            "expires_in": self.config["expires_in"],
            "interval": self.config["interval"],
        })

    @_route("POST", r"/api/v1/device/token", auth=False)
    def poll_token(self, request, token):
        body = request.json_object()
        code = body.get("device_code")
        if not isinstance(code, str):
            raise ServiceError(400, "invalid_request", "device_code is required")
        auth = self.authorizations.get(sha256_hex(code.encode()))
        if auth is None:
            raise ServiceError(400, "invalid_grant", "unknown device code")
        if auth["state"] == "issued":
            raise ServiceError(400, "invalid_grant", "the device code was already exchanged for a token")
        now = self.clock.now()
        auth["polls"] += 1
        if now >= auth["issued_at"] + auth["expires_in"]:
            raise ServiceError(400, "expired_token", "the code has expired")
        if auth["state"] == "denied":
            raise ServiceError(400, "access_denied", "the user refused the link")
        last, auth["last_poll"] = auth["last_poll"], now
        if last is not None and now - last < auth["interval"] - SLOW_DOWN_SLACK_S:
            auth["interval"] += 5
            raise ServiceError(400, "slow_down", f"poll at most every {auth['interval']} s")
        auto = self.config.get("auto_approve_after_s")
        if auth["state"] == "pending" and auto is not None and now - auth["issued_at"] >= auto:
            auth["state"] = "approved"
        if auth["state"] != "approved":
            raise ServiceError(400, "authorization_pending", "waiting for the user to confirm the code")
        auth["state"] = "issued"
        access_token = self._issue_token(auth["device"].get("device_id"))
        reply = {"access_token": access_token, "token_type": "Bearer"}
        reply.update(copy.deepcopy(self.config["account"]))
        return Reply(200, reply)

    def _issue_token(self, device_id: str | None) -> str:
        value = secrets.token_urlsafe(32)
        digest = sha256_hex(value.encode())
        self.tokens[digest] = {"id": digest[:12], "device_id": device_id, "issued_at": self.clock.now(),
                               "revoked": False}
        return value

    @_route("GET", r"/api/v1/device/self")
    def self_profile(self, request, token):
        reply = copy.deepcopy(self.config["account"])
        reply["device"] = {"device_id": token.get("device_id")}
        return Reply(200, reply)

    @_route("DELETE", r"/api/v1/device/self")
    def revoke_self(self, request, token):
        token["revoked"] = True
        return Reply(200, {"status": "revoked"})

    @_route("POST", r"/api/v1/device/login-link")
    def login_link(self, request, token):
        return Reply(200, {"url": f"{self.base_url}/login/?link={secrets.token_urlsafe(16)}"})

    # ----- analytics -----------------------------------------------------------------------------------------

    @_route("POST", r"/api/v1/device/events")
    def post_events(self, request, token):
        body = request.json_object()
        if body.get("schema") != "events.v1":
            raise ServiceError(400, "invalid_request", 'schema must be "events.v1"')
        events = body.get("events")
        if not isinstance(events, list):
            raise ServiceError(400, "invalid_request", "events must be a list")
        if len(events) > MAX_EVENTS_PER_BATCH:
            raise ServiceError(400, "too_many_events", f"at most {MAX_EVENTS_PER_BATCH} events per batch")
        for e in events:
            if not (isinstance(e, dict) and isinstance(e.get("id"), str) and isinstance(e.get("name"), str)):
                raise ServiceError(400, "invalid_event", "every event needs a string id and name")
        accepted = duplicates = 0
        for e in events:
            if e["id"] in self.event_ids:
                duplicates += 1
                continue
            self.event_ids.add(e["id"])
            self.events.append({"event": e, "received_at": self.clock.now(), "device_id": token.get("device_id")})
            accepted += 1
        return Reply(202, {"accepted": accepted, "duplicates": duplicates})

    # ----- recordings ----------------------------------------------------------------------------------------

    def _parse_manifest(self, request: Request) -> dict:
        m = request.json_body("manifest")
        if not isinstance(m, dict):
            raise ServiceError(400, "invalid_manifest", "the manifest must be a JSON object")
        if m.get("schema") != "manifest.v1":
            raise ServiceError(400, "invalid_manifest", 'schema must be "manifest.v1"')
        rid = m.get("recording_id")
        if not isinstance(rid, str) or not UUID_RE.fullmatch(rid):
            raise ServiceError(400, "invalid_manifest", "recording_id must be a lower-case UUID")
        final = m.get("final", False)
        if not isinstance(final, bool):
            raise ServiceError(400, "invalid_manifest", "final must be a boolean")
        tracks = list(KNOWN_TRACKS)
        for t in m.get("tracks") or []:
            if isinstance(t, dict) and isinstance(t.get("id"), str) and t["id"] not in tracks:
                tracks.append(t["id"])
        listed: dict[str, str] = {}
        chunks = m.get("chunks", [])
        if not isinstance(chunks, list):
            raise ServiceError(400, "invalid_manifest", "chunks must be a list")
        for c in chunks:
            ok = (isinstance(c, dict) and c.get("track") in tracks and type(c.get("seq")) is int and c["seq"] >= 0
                  and isinstance(c.get("sha256"), str) and HEX64_RE.fullmatch(c["sha256"]))
            if not ok:
                raise ServiceError(400, "invalid_manifest", f"bad chunk entry: {json.dumps(c)[:200]}")
            key = chunk_key(c["track"], c["seq"])
            if key in listed:
                raise ServiceError(400, "invalid_manifest", f"chunk {key} is listed twice")
            listed[key] = c["sha256"].lower()
        detection = m.get("detection")
        ended_by = detection.get("ended_by") if isinstance(detection, dict) else None
        if ended_by is None:
            ended_by = m.get("ended_by")
        return {"recording_id": rid, "final": final, "tracks": tracks, "listed": listed, "ended_by": ended_by,
                "manifest": m}

    def _recording(self, rid: str, allow_client_discarded: bool = False) -> dict:
        rec = self.recordings.get(rid)
        if rec is None:
            raise ServiceError(404, "no_recording", f"no recording {rid}")
        if rec["discarded"] == "cabinet" or (rec["discarded"] and not allow_client_discarded):
            raise ServiceError(410, "discarded", "the recording was deleted")
        return rec

    def _take_manifest(self, rec: dict, info: dict) -> None:
        if rec["final"] and not info["final"]:
            return  # an interim manifest never undoes a final one
        rec.update(final=info["final"], tracks=info["tracks"], listed=info["listed"], ended_by=info["ended_by"],
                   manifest=info["manifest"], updated_at=self.clock.now())
        if info["final"]:
            rec["final_manifests"] += 1

    @_route("POST", r"/api/v1/recordings")
    def create_recording(self, request, token):
        info = self._parse_manifest(request)
        rid = info["recording_id"]
        if rid in self.recordings:
            rec = self._recording(rid)
            self._take_manifest(rec, info)
            self._maybe_complete(rec)
            return Reply(200, self._view(rec))
        now = self.clock.now()
        rec = {"recording_id": rid, "created_at": now, "updated_at": now, "device_id": token.get("device_id"),
               "final": False, "final_manifests": 0, "tracks": list(KNOWN_TRACKS), "listed": {}, "ended_by": None,
               "manifest": None, "chunks": {}, "completed_at": None, "completed_by": None,
               "pipeline_started_at": None, "lesson_id": None, "confirmations": [], "discarded": None}
        self.recordings[rid] = rec
        self._take_manifest(rec, info)
        self._maybe_complete(rec)
        return Reply(201, self._view(rec))

    @_route("GET", r"/api/v1/recordings/(?P<rid>[^/]+)")
    def recording_state(self, request, token, rid):
        return Reply(200, self._view(self._recording(rid)))

    @_route("POST", r"/api/v1/recordings/(?P<rid>[^/]+)/manifest")
    def post_manifest(self, request, token, rid):
        rec = self._recording(rid)
        info = self._parse_manifest(request)
        if info["recording_id"] != rid:
            raise ServiceError(400, "invalid_manifest", "recording_id differs from the recording in the path")
        self._take_manifest(rec, info)
        self._maybe_complete(rec)
        return Reply(200, self._view(rec))

    @_route("PUT", r"/api/v1/recordings/(?P<rid>[^/]+)/chunks/(?P<track>[^/]+)/(?P<seq>[^/]+)")
    def put_chunk(self, request, token, rid, track, seq):
        rec = self._recording(rid)
        if not SEQ_RE.fullmatch(seq):
            raise ServiceError(400, "invalid_seq", "seq must be a plain decimal number")
        if track not in rec["tracks"]:
            raise ServiceError(400, "unknown_track", f"unknown track {track}")
        if request.content_type() != "application/octet-stream":
            raise ServiceError(415, "unsupported_media_type", "chunks must be sent as application/octet-stream")
        claimed = request.headers.get("x-content-sha256")
        if claimed is None or not HEX64_RE.fullmatch(claimed):
            raise ServiceError(400, "checksum_required", "X-Content-SHA256 must carry 64 hex digits")
        digest = sha256_hex(request.body)
        if claimed.lower() != digest:
            raise ServiceError(400, "checksum_mismatch", f"the body's SHA-256 is {digest}")
        n = int(seq)
        key = chunk_key(track, n)
        listed = rec["listed"].get(key)
        if rec["final"] and listed is None:
            raise ServiceError(409, "not_in_manifest", f"the final manifest does not list {key}")
        if rec["final"] and listed != digest:
            raise ServiceError(409, "chunk_conflict", f"the final manifest lists another hash for {key}")
        stored = rec["chunks"].get(key)
        if stored is not None and stored["sha256"] == digest:
            return Reply(200, {"status": "duplicate"})
        if stored is not None:
            replace = rec["final"] and self.config["chunk_conflict"] == "replace_if_listed"
            if not replace:
                raise ServiceError(409, "chunk_conflict", f"{key} is stored with another hash")
        rec["chunks"][key] = {"track": track, "seq": n, "sha256": digest, "bytes": len(request.body),
                              "stored_at": self.clock.now()}
        self.chunk_bodies[(rid, track, n)] = request.body
        if self.folder:
            self.folder.save_chunk(rid, track, n, request.body)
        self._maybe_complete(rec)
        return Reply(201 if stored is None else 200, {"status": "stored" if stored is None else "replaced"})

    @_route("GET", r"/api/v1/recordings/(?P<rid>[^/]+)/chunks")
    def chunk_list(self, request, token, rid):
        rec = self._recording(rid)
        present = [{"track": c["track"], "seq": c["seq"]} for c in self._sorted_chunks(rec)]
        return Reply(200, {"recording_id": rid, "final": rec["final"], "present": present,
                           "missing": self._missing(rec)})

    @_route("DELETE", r"/api/v1/recordings/(?P<rid>[^/]+)")
    def discard_recording(self, request, token, rid):
        if not self.config["delete_allowed"]:
            raise ServiceError(405, "method_not_allowed", "recordings cannot be deleted yet", {"Allow": "GET"})
        rec = self._recording(rid, allow_client_discarded=True)
        self._discard(rec, "client")
        return Reply(200, {"status": "discarded"})

    @_route("POST", r"/api/v1/recordings/(?P<rid>[^/]+)/confirm-lesson")
    def confirm_lesson(self, request, token, rid):
        rec = self._recording(rid)
        body = request.json_object()
        if body.get("via") not in CONFIRM_VIA:
            raise ServiceError(400, "invalid_request", f"via must be one of {', '.join(CONFIRM_VIA)}")
        rec["confirmations"].append({"via": body["via"], "at": self.clock.now()})
        if rec["completed_at"] is not None and rec["pipeline_started_at"] is None:
            self._start_pipeline(rec)
        return Reply(200, self._view(rec))

    @_route("POST", r"/api/v1/recordings/(?P<rid>[^/]+)/process-incomplete")
    def process_incomplete(self, request, token, rid):
        rec = self._recording(rid)
        if rec["completed_at"] is None:
            self._complete(rec, "process_incomplete")
        return Reply(200, self._view(rec))

    # ----- recording state -----------------------------------------------------------------------------------

    @staticmethod
    def _sorted_chunks(rec: dict) -> list[dict]:
        return sorted(rec["chunks"].values(), key=lambda c: (c["track"], c["seq"]))

    @staticmethod
    def _missing(rec: dict) -> list[dict]:
        if not rec["final"]:
            return []
        missing = []
        for key, sha in rec["listed"].items():
            stored = rec["chunks"].get(key)
            if stored is None or stored["sha256"] != sha:
                track, _, seq = key.rpartition("/")
                missing.append({"track": track, "seq": int(seq)})
        return sorted(missing, key=lambda c: (c["track"], c["seq"]))

    def _maybe_complete(self, rec: dict) -> None:
        if rec["completed_at"] is None and rec["final"] and not self._missing(rec):
            self._complete(rec, "chunks")

    def _complete(self, rec: dict, how: str) -> None:
        rec["completed_at"] = self.clock.now()
        rec["completed_by"] = how
        if rec["ended_by"] != "not_a_lesson" or rec["confirmations"]:
            self._start_pipeline(rec)

    def _start_pipeline(self, rec: dict) -> None:
        rec["pipeline_started_at"] = self.clock.now()
        rec["lesson_id"] = rec["lesson_id"] or str(uuid.uuid4())

    def _discard(self, rec: dict, how: str) -> None:
        rec["discarded"] = how
        rec["discarded_at"] = self.clock.now()
        rid = rec["recording_id"]
        for key in [k for k in self.chunk_bodies if k[0] == rid]:
            del self.chunk_bodies[key]
        if self.folder:
            self.folder.drop_chunks(rid)

    def _pipeline_script(self, rid: str) -> dict:
        script = dict(self.config["pipeline"])
        script.update(self.pipeline_scripts.get(rid, {}))
        return script

    def _lesson_phase(self, rec: dict) -> tuple[str, str] | None:
        """The lesson status and the job status, or None before the recording is complete."""
        if rec["completed_at"] is None:
            return None
        if rec["pipeline_started_at"] is None:
            return "not_a_lesson", "skipped"
        script = self._pipeline_script(rec["recording_id"])
        elapsed = self.clock.now() - rec["pipeline_started_at"]
        if elapsed < script["queued_s"]:
            return "queued", "queued"
        if elapsed < script["queued_s"] + script["processing_s"]:
            return "processing", "running"
        return script["outcome"], {"ready": "done", "failed": "failed", "needs_decision": "waiting"}[script["outcome"]]

    def _lesson_check(self, rec: dict) -> dict | None:
        if rec["confirmations"]:
            return {"state": "confirmed", "reason": "confirmed by the user", "confidence": 1.0}
        steps = self.lesson_check_scripts.get(rec["recording_id"], self.config["lesson_check"])
        received = len(rec["chunks"])
        current = None
        for step in steps:
            if step.get("after_chunks", 0) <= received:
                current = step
        if current is None:
            return None
        return {k: current[k] for k in ("state", "reason", "confidence", "auto_stop_s") if k in current}

    def _view(self, rec: dict) -> dict:
        missing = self._missing(rec)
        if rec["completed_at"] is not None:
            status = "complete"
        else:
            status = "incomplete" if rec["final"] else "receiving"
        view = {"recording_id": rec["recording_id"], "final": rec["final"], "status": status,
                "chunks": {"present": len(rec["chunks"]), "missing": missing}}
        phase = self._lesson_phase(rec)
        if phase is not None:
            view["lesson_status"], job = phase
            view["job"] = {"status": job}
        if rec["lesson_id"]:
            view["lesson_id"] = rec["lesson_id"]
            view["lesson_url"] = f"{self.base_url}/lessons/{rec['lesson_id']}"
        check = self._lesson_check(rec)
        if check is not None:
            view["lesson_check"] = check
        return view

    # ----- control -------------------------------------------------------------------------------------------

    def _authorization_by_user_code(self, code: str | None) -> tuple[str, dict] | None:
        if code is None:
            pending = [(k, a) for k, a in self.authorizations.items() if a["state"] == "pending"]
            return max(pending, key=lambda p: p[1]["issued_at"]) if pending else None
        wanted = code.replace("-", "").upper()
        for k, a in self.authorizations.items():
            if a["user_code"].replace("-", "") == wanted:
                return k, a
        return None

    def control(self, method: str, path: str, body: Any, query: dict[str, str]) -> Reply:
        with self.lock:
            try:
                return self._control(method, path, body, query)
            except ServiceError as e:
                return e.reply()

    def _control(self, method: str, path: str, body: Any, query: dict[str, str]) -> Reply:
        if not isinstance(body, dict):
            raise ControlError("the body must be a JSON object")
        m = re.fullmatch(r"/_control/recordings/(?P<rid>[^/]+)/(?P<what>.+)", path)
        if m:
            return self._control_recording(method, m["rid"], m["what"])
        handler: Callable[[dict], Reply] | None = {
            ("GET", "/_control/state"): lambda b: Reply(200, self.dump()),
            ("POST", "/_control/approve"): lambda b: self._decide(b, "approved"),
            ("POST", "/_control/deny"): lambda b: self._decide(b, "denied"),
            ("POST", "/_control/token"): lambda b: Reply(200, {"access_token": self._issue_token(b.get("device_id"))}),
            ("POST", "/_control/revoke"): self._revoke,
            ("POST", "/_control/lesson-check"): self._script_lesson_check,
            ("POST", "/_control/pipeline"): self._script_pipeline,
            ("POST", "/_control/release"): self._set_release,
            ("POST", "/_control/package"): self._make_package,
            ("GET", "/_control/update-key"): lambda b: Reply(200, {
                "public_key": base64.b64encode(ed25519.public_key(self.update_secret)).decode()}),
            ("POST", "/_control/config"): self._set_config,
            ("POST", "/_control/clock"): self._advance_clock,
        }.get((method, path))
        if handler is None:
            raise ControlError(f"no control endpoint {method} {path}", 404, "not_found")
        return handler(body)

    def _control_recording(self, method: str, rid: str, what: str) -> Reply:
        rec = self.recordings.get(rid)
        if rec is None:
            raise ControlError(f"no recording {rid}", 404, "no_recording")
        if (method, what) == ("POST", "forget"):
            del self.recordings[rid]
            self._discard(rec, "forgotten")
            return Reply(200, {"forgotten": rid})
        if (method, what) == ("POST", "delete-in-cabinet"):
            self._discard(rec, "cabinet")
            return Reply(200, {"discarded": rid})
        m = re.fullmatch(r"chunks/(?P<track>[^/]+)/(?P<seq>[0-9]+)", what)
        if method == "GET" and m:
            n = int(m["seq"])
            data = self.chunk_bodies.get((rid, m["track"], n))
            if data is None and self.folder and chunk_key(m["track"], n) in rec["chunks"]:
                data = self.folder.read_chunk(rid, m["track"], n)
            if data is None:
                raise ControlError(f"no stored chunk {m['track']}/{n}", 404, "no_chunk")
            return Reply(200, data, "application/octet-stream")
        raise ControlError(f"no control endpoint {method} /_control/recordings/<id>/{what}", 404, "not_found")

    def _decide(self, body: dict, state: str) -> Reply:
        code = body.get("user_code")
        if code is not None and not isinstance(code, str):
            raise ControlError("user_code must be a string")
        found = self._authorization_by_user_code(code)
        if found is None:
            raise ControlError("no such pending user code", 404, "unknown_user_code")
        auth = found[1]
        if auth["state"] not in ("pending", state):
            raise ControlError(f"the code is already {auth['state']}", 409, "already_decided")
        auth["state"] = state
        return Reply(200, {"user_code": auth["user_code"], "state": state})

    def _revoke(self, body: dict) -> Reply:
        if body.get("all") is True:
            targets = list(self.tokens.values())
        elif isinstance(body.get("token"), str):
            entry = self.tokens.get(sha256_hex(body["token"].encode()))
            targets = [entry] if entry else []
        elif isinstance(body.get("device_id"), str):
            targets = [t for t in self.tokens.values() if t.get("device_id") == body["device_id"]]
        else:
            raise ControlError('give "all": true, a "token" or a "device_id"')
        revoked = sum(1 for t in targets if not t["revoked"])
        for t in targets:
            t["revoked"] = True
        return Reply(200, {"revoked": revoked})

    @staticmethod
    def _target(body: dict) -> str | None:
        rid = body.get("recording_id")
        if rid is not None and not isinstance(rid, str):
            raise ControlError("recording_id must be a string")
        return rid

    def _script_lesson_check(self, body: dict) -> Reply:
        steps = body.get("steps")
        if not isinstance(steps, list):
            raise ControlError("steps must be a list")
        clean = []
        for s in steps:
            if not (isinstance(s, dict) and isinstance(s.get("state"), str)):
                raise ControlError("every step needs a string state")
            after = s.get("after_chunks", 0)
            if type(after) is not int or after < 0:
                raise ControlError("after_chunks must be a non-negative integer")
            clean.append(dict(s, after_chunks=after))
        clean.sort(key=lambda s: s["after_chunks"])
        rid = self._target(body)
        if rid is None:
            self.config["lesson_check"] = clean
        else:
            self.lesson_check_scripts[rid] = clean
        return Reply(200, {"recording_id": rid, "steps": clean})

    def _script_pipeline(self, body: dict) -> Reply:
        script = {}
        for key in ("queued_s", "processing_s"):
            if key in body:
                value = body[key]
                if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                    raise ControlError(f"{key} must be a number of seconds")
                script[key] = float(value)
        if "outcome" in body:
            if body["outcome"] not in PIPELINE_OUTCOMES:
                raise ControlError(f"outcome must be one of {', '.join(PIPELINE_OUTCOMES)}")
            script["outcome"] = body["outcome"]
        rid = self._target(body)
        if rid is None:
            self.config["pipeline"].update(script)
            return Reply(200, {"pipeline": self.config["pipeline"]})
        self.pipeline_scripts.setdefault(rid, {}).update(script)
        return Reply(200, {"recording_id": rid, "pipeline": self._pipeline_script(rid)})

    def _set_release(self, body: dict) -> Reply:
        platform = body.get("platform")
        if not isinstance(platform, str) or not re.fullmatch(r"[A-Za-z0-9_.-]+", platform):
            raise ControlError("platform must be a simple name such as linux")
        release = body.get("release")
        if release is None:
            self.releases.pop(platform, None)
        elif isinstance(release, dict):
            self.releases[platform] = release
        else:
            raise ControlError("release must be an object or null")
        return Reply(200, {"platform": platform, "release": release})

    def _make_package(self, body: dict) -> Reply:
        platform = body.get("platform", "linux")
        if not isinstance(platform, str) or not re.fullmatch(r"[A-Za-z0-9_.-]+", platform):
            raise ControlError("platform must be a simple name such as linux")
        version, build = body.get("version"), body.get("build", "")
        if not isinstance(version, str) or not re.fullmatch(r"[A-Za-z0-9_.+-]+", version):
            raise ControlError("version must be a simple version text such as 1.3.0")
        if not isinstance(build, str) or not re.fullmatch(r"[A-Za-z0-9_.+-]*", build):
            raise ControlError("build must be a simple text")
        files = body.get("files", [])
        if not isinstance(files, list):
            raise ControlError("files must be a list")
        data = _tar_gz(files)
        name = f"morvaglint-{version}-{build or '0'}-{platform}.tar.gz"
        self.packages[name] = data
        release = {
            "version": version,
            "build": build,
            "package": {
                "url": f"{self.base_url}/packages/{name}",
                "size": len(data),
                "sha256": sha256_hex(data),
                "signature": base64.b64encode(ed25519.sign(self.update_secret, data)).decode(),
            },
        }
        self.releases[platform] = release
        return Reply(200, {"platform": platform, "release": release})

    def _set_config(self, body: dict) -> Reply:
        checks = {
            "expires_in": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0,
            "interval": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0,
            "auto_approve_after_s": lambda v: v is None or (isinstance(v, (int, float)) and not isinstance(v, bool)),
            "chunk_conflict": lambda v: v in ("reject", "replace_if_listed"),
            "delete_allowed": lambda v: isinstance(v, bool),
            "account": lambda v: isinstance(v, dict),
        }
        for key, value in body.items():
            if key not in checks:
                raise ControlError(f"unknown setting {key} (known: {', '.join(checks)})")
            if not checks[key](value):
                raise ControlError(f"bad value for {key}: {json.dumps(value)}")
        self.config.update(copy.deepcopy(body))
        return Reply(200, {k: self.config[k] for k in checks})

    def _advance_clock(self, body: dict) -> Reply:
        step = body.get("advance_s")
        if isinstance(step, bool) or not isinstance(step, (int, float)) or step < 0:
            raise ControlError("advance_s must be a non-negative number of seconds")
        self.clock.offset += step
        return Reply(200, {"now": self.clock.now(), "offset_s": self.clock.offset})

    def dump(self) -> dict:
        auths = []
        for a in self.authorizations.values():
            auths.append({k: a[k] for k in ("user_code", "device", "state", "issued_at", "expires_in", "interval",
                                            "polls")})
        recordings = {}
        for rid, rec in self.recordings.items():
            entry = {k: v for k, v in rec.items() if k != "manifest"}
            entry["manifest"] = rec["manifest"]
            entry["view"] = self._view(rec)
            recordings[rid] = entry
        return {
            "now": self.clock.now(),
            "base_url": self.base_url,
            "config": self.config,
            "authorizations": sorted(auths, key=lambda a: a["issued_at"]),
            "tokens": list(self.tokens.values()),
            "recordings": recordings,
            "events": self.events,
            "lesson_check_scripts": self.lesson_check_scripts,
            "pipeline_scripts": self.pipeline_scripts,
            "releases": self.releases,
        }
