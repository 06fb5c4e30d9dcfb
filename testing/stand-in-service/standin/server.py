"""HTTP front of the stand-in: parsing, the request journal, fault injection and the control API."""
from __future__ import annotations

import ipaddress
import json
import select
import socket
import socketserver
import sys
import threading
import time
import traceback
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .faults import DEFAULT_GARBAGE, Fault, Faults
from .journal import Journal, redact_headers
from .service import Reply, Request, Service, ServiceError, sha256_hex

MAX_BODY_BYTES = 64 * 1024 * 1024


class BodyError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


class StandInServer(ThreadingHTTPServer):
    """Serves one `Service` on 127.0.0.1 only. Thread: serve_forever on one thread, a thread per connection."""

    daemon_threads = True

    def __init__(self, port: int = 0, prefix: str = "", quiet: bool = False):
        super().__init__(("127.0.0.1", port), Handler)
        self.prefix = prefix
        self.quiet = quiet
        self.stopping = threading.Event()
        self.faults = Faults()
        self.journal = Journal()
        self.service: Service | None = None

    def server_bind(self) -> None:
        # The base class looks up the host's full name, which can take seconds; the name is never used.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    @property
    def port(self) -> int:
        return self.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}{self.prefix}"

    def stop(self) -> None:
        """Ends serve_forever from any thread, also from a signal handler on the serving thread."""
        if not self.stopping.is_set():
            self.stopping.set()
            threading.Thread(target=self.shutdown, daemon=True).start()

    def log(self, line: str) -> None:
        if not self.quiet:
            print(f"stand-in: {line}", file=sys.stderr, flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's header and body go out in two writes; with Nagle's algorithm the body would wait for the
    # client's delayed acknowledgement of the header (about 40 ms on loopback) on every kept-alive request.
    disable_nagle_algorithm = True
    server_version = "MorvaglintStandIn/1.0"
    sys_version = ""
    server: StandInServer

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def log_message(self, format, *args):
        self.server.log(format % args)

    def log_request(self, code="-", size="-"):
        self.server.log(f"{self.command} {self.path} {code}")

    # ----- one request ---------------------------------------------------------------------------------------

    def _serve(self) -> None:
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, dict(urllib.parse.parse_qsl(split.query))
        try:
            body = self._read_body()
        except BodyError as e:
            self.close_connection = True
            self._send(Reply(e.status, {"error": "bad_body", "message": str(e)}))
            return
        try:
            if path == "/_control" or path.startswith("/_control/"):
                self._control(path, query, body)
            else:
                self._exchange(path, split.query, query, body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True
            self._send(Reply(500, {"error": "internal", "message": "the stand-in failed; see its standard error"}))

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts, total = [], 0
            while True:
                line = self.rfile.readline(65537)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BodyError(400, "bad chunk size line") from None
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                total += size
                if total > MAX_BODY_BYTES:
                    raise BodyError(413, "body too large")
                parts.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            raise BodyError(400, "bad Content-Length")
        if int(length) > MAX_BODY_BYTES:
            raise BodyError(413, "body too large")
        return self.rfile.read(int(length))

    def _exchange(self, path: str, raw_query: str, query: dict, body: bytes) -> None:
        server = self.server
        entry = server.journal.record({
            "time": datetime.fromtimestamp(server.service.clock.now(), timezone.utc)
                            .isoformat(timespec="milliseconds").replace("+00:00", "Z"),
            "method": self.command,
            "path": path,
            "query": raw_query,
            "headers": redact_headers(self.headers.items()),
            "authorization": "Authorization" in self.headers,
            "body_bytes": len(body),
            "body_sha256": sha256_hex(body),
            "status": None,
        })
        fault = server.faults.match(self.command, path)
        if fault is not None:
            server.journal.update(entry, fault={"id": fault.id, "action": fault.action})
            if self._misbehave(fault, entry):
                return
        reply = self._api(path, query, body)
        if fault is not None and fault.action == "store_then_hang":
            server.journal.update(entry, handled_status=reply.status)
            self._hang(fault)
            return
        if fault is not None and fault.action == "truncate":
            self.close_connection = True
            self._send(reply, entry, keep=fault.keep_bytes)
            return
        self._send(reply, entry)

    def _misbehave(self, fault: Fault, entry: dict) -> bool:
        """Carries out a fault; True when the request is done with, False to serve it normally afterwards."""
        server = self.server
        if fault.action == "respond":
            self._send(Reply(fault.status, fault.body, fault.content_type), entry)
            return True
        if fault.action == "delay":
            server.log(f"{self.command} {self.path}: delayed {fault.delay_s} s")
            return server.stopping.wait(fault.delay_s)
        if fault.action == "close":
            server.log(f"{self.command} {self.path}: closed without a reply")
            self.close_connection = True
            return True
        if fault.action == "garbage":
            server.log(f"{self.command} {self.path}: answered with garbage")
            self.wfile.write((fault.body or DEFAULT_GARBAGE).encode())
            self.close_connection = True
            return True
        if fault.action == "hang":
            self._hang(fault)
            return True
        return False  # store_then_hang and truncate: serve first

    def _hang(self, fault: Fault) -> None:
        """Holds the connection without replying until the client leaves, the limit passes or the server stops."""
        self.server.log(f"{self.command} {self.path}: hanging")
        self.close_connection = True
        deadline = None if fault.hang_s is None else time.monotonic() + fault.hang_s
        sock = self.connection
        while not self.server.stopping.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                return
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return
                time.sleep(0.1)

    def _api(self, path: str, query: dict, body: bytes) -> Reply:
        prefix = self.server.prefix
        if prefix:
            if path != prefix and not path.startswith(prefix + "/"):
                return ServiceError(404, "not_found", f"outside the service prefix {prefix}").reply()
            path = path[len(prefix):] or "/"
        headers = {k.lower(): v for k, v in self.headers.items()}
        service = self.server.service
        reply = service.handle(Request(self.command, path, query, headers, body))
        if self.command != "GET":
            service.persist()
        return reply

    def _send(self, reply: Reply, entry: dict | None = None, keep: int | None = None) -> None:
        """`keep`: announce the whole body but send only its first `keep` bytes (a torn download)."""
        data, content_type = reply.payload()
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data if keep is None else data[:keep])
        if entry is not None:
            fields = {"status": reply.status}
            if isinstance(reply.body, dict) and isinstance(reply.body.get("error"), str):
                fields["error"] = reply.body["error"]
            self.server.journal.update(entry, **fields)

    # ----- control API ---------------------------------------------------------------------------------------

    def _control(self, path: str, query: dict, body: bytes) -> None:
        server = self.server
        if not ipaddress.ip_address(self.client_address[0]).is_loopback:
            self._send(ServiceError(403, "forbidden", "the control API answers loopback clients only").reply())
            return
        try:
            spec = json.loads(body.decode("utf-8")) if body.strip() else {}
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            self._send(ServiceError(400, "invalid_json", f"control body is not JSON: {e}").reply())
            return
        self._send(self._control_reply(self.command, path, query, spec))
        if self.command != "GET":
            server.service.persist()

    def _control_reply(self, method: str, path: str, query: dict, spec) -> Reply:
        server = self.server
        if (method, path) == ("POST", "/_control/reset"):
            server.service.reset()
            server.faults.clear()
            server.journal.clear()
            return Reply(200, {"status": "reset"})
        if (method, path) == ("GET", "/_control/journal"):
            since = query.get("since", "0")
            if not since.isdigit():
                return ServiceError(400, "bad_control_request", "since must be a number").reply()
            return Reply(200, {"entries": server.journal.since(int(since))})
        if (method, path) == ("GET", "/_control/faults"):
            return Reply(200, {"faults": server.faults.list()})
        if (method, path) == ("POST", "/_control/faults"):
            try:
                return Reply(201, {"fault": server.faults.add(spec).describe()})
            except ValueError as e:
                return ServiceError(400, "bad_control_request", str(e)).reply()
        if (method, path) == ("DELETE", "/_control/faults"):
            server.faults.clear()
            return Reply(200, {"faults": []})
        if method == "DELETE" and path.startswith("/_control/faults/"):
            fault_id = path.rsplit("/", 1)[1]
            if fault_id.isdigit() and server.faults.remove(int(fault_id)):
                return Reply(200, {"removed": int(fault_id)})
            return ServiceError(404, "not_found", f"no fault {fault_id}").reply()
        return server.service.control(method, path, spec, query)
