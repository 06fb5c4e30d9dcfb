#!/usr/bin/env python3
"""What a recording's journal costs the recorder: one recording folder with an empty chunks/ and a journal
of 15.5 MiB made of one line repeated (after a genuine "start" event where the kind says so), against an
empty data folder. For each kind: the daemon's start (spawn to first answered "ping"), its peak RSS then,
its resident memory once up, the size of one "status" reply and of the log of that start; and
`morvaglint-recorder recover` without a daemon: its time, peak RSS and output. Runs interleaved, each on a
fresh copy of the folder; warm page cache; no sound server (none is needed to start).

usage: bench/journal_bench.py [--mib 15.5] [--runs 3] [--smoke]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import time

import benchlib

WALL = "2026-12-16T08:41:40.043Z"
GAP_OUT_OF_ORDER = b'{"detail":null,"ev":"gap","from":5.0,"reason":"other","to":1.0,"track":"local_mic"}\n'
UNKNOWN_KIND = b'{"ev":"x","t":1}\n'


def heartbeats(count):
    return b"".join(b'{"ev":"hb","t":%d.0,"wall":"%s"}\n' % (i, WALL.encode()) for i in range(count))


# (name, whether a start event comes first, the line repeated or a maker of the body for a byte budget)
KINDS = [
    ("`1`", False, b"1\n"),
    ("`xx`", False, b"xx\n"),
    ("`[]`", False, b"[]\n"),
    ("`{x`", False, b"{x\n"),
    ("`{x}`", False, b"{x}\n"),
    ("a start, then gaps out of order", True, GAP_OUT_OF_ORDER),
    ("`{}`", False, b"{}\n"),
    ("a start, then `{}`", True, b"{}\n"),
    ("a start, then `{\"ev\":\"x\",\"t\":1}`", True, UNKNOWN_KIND),
    ("a start, then heartbeats", True, None),
    ("blank lines", False, b"\n"),
]


def start_line(drive, tmp):
    """The "start" event of a recording engine-drive makes and kills at once."""
    made = os.path.join(tmp, "made")
    os.mkdir(made)
    subprocess.run([drive, "record", made, "--seconds", "3", "--kill-at", "1"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    [folder] = os.listdir(made)
    with open(os.path.join(made, folder, "journal.jsonl"), "rb") as f:
        first = f.readline()
    if b'"ev":"start"' not in first:
        raise RuntimeError(f"no start event: {first!r}")
    return first, folder


def make_folder(root, start, recording_id, with_start, line, size):
    folder = os.path.join(root, recording_id)
    os.makedirs(os.path.join(folder, "chunks"))
    head = start if with_start else b""
    room = max(0, size - len(head))
    if line is None:
        body = heartbeats(room // len(heartbeats(1) .replace(b"0.0", b"100000.0")))
    else:
        body = line * max(1, room // len(line))
    with open(os.path.join(folder, "journal.jsonl"), "wb") as f:
        f.write(head + body)
    return folder


def proc_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for text in f:
            if text.startswith(key + ":"):
                return int(text.split()[1])
    return 0


def status_bytes(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(path)
        started = time.monotonic()
        s.sendall(b'{"cmd":"status"}\n')
        reply = b""
        while not reply.endswith(b"\n"):
            piece = s.recv(1 << 20)
            if not piece:
                break
            reply += piece
        return len(reply), time.monotonic() - started


def daemon_start(world, data):
    daemon = benchlib.Daemon(world, data)
    seconds = daemon.wait_ping(timeout=120)
    peak = proc_kb(daemon.pid, "VmHWM")
    size, reply_seconds = status_bytes(daemon.socket)
    resident = proc_kb(daemon.pid, "VmRSS")
    daemon.quit()
    log = os.path.getsize(os.path.join(data, "recorder.log"))
    return {"start": seconds, "peak": peak, "rss": resident, "status": size, "status_s": reply_seconds, "log": log}


def recover_run(world, data):
    """Through /usr/bin/time: a child's peak RSS as wait4 tells it would include this Python's, forked."""
    peak_file = os.path.join(world.tmp, "recover-peak")
    started = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, benchlib.recorder_program(), "recover",
                           "--data-dir", data], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=world.env)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f"recover failed with {done.returncode}")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return {"recover_s": seconds, "recover_peak": peak, "recover_out": len(done.stdout)}


def fresh(data, pristine):
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data, mode=0o700)
    if pristine:
        shutil.copytree(pristine, os.path.join(data, "recordings"))


def mib(kb):
    return f"{kb / 1024:.1f} MiB"


def size_text(n):
    if n < 10 * 1024:
        return f"{n / 1024:.1f} KiB"
    if n < 1024 * 1024:
        return f"{n / 1024:.0f} KiB"
    return f"{n / 1024 / 1024:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=float, default=15.5, help="size of each journal")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--drive", default=os.path.join(benchlib.build_dir(), "recorder", "tests", "engine-drive"))
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.mib, args.runs = 0.25, 1
    header = benchlib.figures_header() if not args.smoke else ""
    size = int(args.mib * 1024 * 1024)
    med = statistics.median

    with benchlib.World(sound=False) as world:
        start, recording_id = start_line(args.drive, world.tmp)
        pristine = {}
        for index, (name, with_start, line) in enumerate(KINDS):
            root = os.path.join(world.tmp, f"kind{index}")
            make_folder(root, start, recording_id, with_start, line, size)
            pristine[name] = root
        data = os.path.join(world.tmp, "data")
        figures = {name: [] for name in ["normal start"] + [k[0] for k in KINDS]}
        for _ in range(args.runs):
            for name in figures:
                fresh(data, pristine.get(name))
                run = daemon_start(world, data)
                fresh(data, pristine.get(name))
                run.update(recover_run(world, data))
                figures[name].append(run)
                print(f"{name}: up {run['start'] * 1e3:.0f} ms, peak {mib(run['peak'])}, resident {mib(run['rss'])}, "
                      f"status {size_text(run['status'])} in {run['status_s'] * 1e3:.0f} ms, log {size_text(run['log'])}; "
                      f"recover {run['recover_s'] * 1e3:.0f} ms, peak {mib(run['recover_peak'])}, "
                      f"output {size_text(run['recover_out'])}", flush=True)

    normal = figures["normal start"]
    base_rss = med(r["rss"] for r in normal)
    worst_start = max(max(r["start"] for r in runs) for runs in figures.values())
    worst_rss = max(med(r["rss"] for r in runs) - base_rss for runs in figures.values())
    print(f"slowest start {worst_start:.2f} s (target < 6 s); resident at most {mib(worst_rss)} above a normal "
          f"start's (target <= 12 MiB)")
    if args.smoke:
        return
    body = [header,
            f"Each kind: one recording folder with an empty `chunks/` and a journal of {args.mib:g} MiB of that "
            f"line repeated; {args.runs} runs of each kind, interleaved, each on a fresh copy; warm page cache. "
            "Start: spawn to the first answered \"ping\"; peak: the daemon's VmHWM then; resident: its VmRSS "
            "after one \"status\"; status and log: bytes of that reply and of the daemon's log of that start; "
            "`recover`: the command line without a daemon. Medians, the start's maximum beside it.\n",
            "| the journal's lines | daemon up after (max) | peak | resident once up | one status reply | "
            "log of that start | `recover` time | `recover` peak | `recover` output |",
            "|---|---|---|---|---|---|---|---|---|"]
    for name, runs in figures.items():
        body.append(f"| {name} | {med(r['start'] for r in runs) * 1e3:.0f} ms ({max(r['start'] for r in runs) * 1e3:.0f} ms) "
                    f"| {mib(med(r['peak'] for r in runs))} | {mib(med(r['rss'] for r in runs))} "
                    f"| {size_text(med(r['status'] for r in runs))} | {size_text(med(r['log'] for r in runs))} "
                    f"| {med(r['recover_s'] for r in runs) * 1e3:.0f} ms | {mib(med(r['recover_peak'] for r in runs))} "
                    f"| {size_text(med(r['recover_out'] for r in runs))} |")
    body += ["", f"Slowest start: **{worst_start:.2f} s** (target: within the application's 6 s wait). Resident "
                 f"once up, at most **{mib(worst_rss)}** above a normal start's (target: at most 12 MiB)."]
    benchlib.update_readme("journal", "\n".join(body))


if __name__ == "__main__":
    main()
