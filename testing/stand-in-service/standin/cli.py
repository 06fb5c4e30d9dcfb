"""Command line of the stand-in: binds, prints the port, serves until a signal or the end of standard input."""
from __future__ import annotations

import argparse
import os
import signal
import sys
import threading

from .server import StandInServer
from .service import Service, StateFolder


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="stand_in_service.py",
                                description="Local stand-in of the lesson-notes web service, for tests.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one (default)")
    p.add_argument("--port-file", help="also write the port to this file (replaced atomically)")
    p.add_argument("--state", metavar="DIR", help="keep the state in DIR across restarts")
    p.add_argument("--prefix", default="", help="serve the API under this path prefix, e.g. /svc")
    p.add_argument("--auto-approve-after", type=float, metavar="S",
                   help="approve every user code S seconds after it was issued")
    p.add_argument("--exit-with-stdin", action="store_true",
                   help="stop when standard input reaches its end (the starting process went away)")
    p.add_argument("--quiet", action="store_true", help="no request log on standard error")
    args = p.parse_args(argv)
    prefix = args.prefix.rstrip("/")
    if prefix and not prefix.startswith("/"):
        p.error("--prefix must begin with /")
    args.prefix = prefix
    return args


def write_port_file(path: str, port: int) -> None:
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    server = StandInServer(args.port, args.prefix, args.quiet)
    overrides = {}
    if args.auto_approve_after is not None:
        overrides["auto_approve_after_s"] = args.auto_approve_after
    folder = StateFolder(args.state) if args.state else None
    server.service = Service(server.base_url, folder, overrides)
    # Handlers first: whoever read the port may stop us at once.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: server.stop())
    if args.port_file:
        write_port_file(args.port_file, server.port)
    print(server.port, flush=True)
    if args.exit_with_stdin:
        def watch_stdin():
            # os.read, not sys.stdin: a buffered reader blocked at exit aborts the interpreter.
            while os.read(0, 4096):
                pass
            server.stop()
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.log(f"serving {server.base_url}" + (f", state in {folder.path}" if folder else ""))
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        server.service.persist()
    server.log("stopped")
    return 0
