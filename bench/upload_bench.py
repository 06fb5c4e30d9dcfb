#!/usr/bin/env python3
"""Uploads of the upload queue against the local stand-in of the service, through the upload-drive tool:
1. a one-hour two-track recording (2 x 120 chunks of about 120 KB) uploaded by `upload-drive --all
   --until-settled` against curl PUTting the same files one after another (one curl process, one
   connection, the requests in a row), on the same stand-in;
2. the bytes the upload writes to the disk, with an empty history and with a year of settled one-hour lessons
   (365) in the queue's state file, as today's state files hold them;
3. how soon a chunk committed into a running recording is on the stand-in while online.
The scan-and-save figure of 200 folders is the microbenchmark `app_upload_bench` (README.md)."""
import argparse
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

STAND_IN = os.path.join(benchlib.SOURCE_DIR, "testing", "stand-in-service", "stand_in_service.py")


def drive_program():
    return os.path.join(benchlib.build_dir(), "app", "tests", "upload-drive")


class StandIn:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, STAND_IN, "--port", "0", "--quiet", "--exit-with-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        self.token = self.control("POST", "token")["access_token"]
        self.control("POST", "pipeline", {"queued_s": 0, "processing_s": 0})

    def control(self, method, path, body=None):
        data = json.dumps(body or {}).encode() if method == "POST" else None
        req = urllib.request.Request(f"{self.base}/_control/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req) as reply:
            return json.loads(reply.read() or b"{}")

    def journal(self):
        return self.control("GET", "journal")["entries"]

    def create(self, manifest_bytes):
        req = urllib.request.Request(f"{self.base}/api/v1/recordings", data=manifest_bytes, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": f"Bearer {self.token}"})
        urllib.request.urlopen(req).read()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def write_recording(recordings, per_track, size, final=True, started=None):
    """A recording folder as the recorder leaves it: chunk files and a manifest listing them."""
    rid = str(uuid.uuid4())
    folder = os.path.join(recordings, rid)
    os.makedirs(os.path.join(folder, "chunks"))
    chunks = []
    for track in ("local_mic", "remote_audio"):
        for seq in range(per_track):
            chunks.append(add_chunk(folder, track, seq, size))
    write_manifest(folder, rid, chunks, final, started or time.time())
    return rid, folder, chunks


def add_chunk(folder, track, seq, size):
    data = os.urandom(size)
    path = os.path.join(folder, "chunks", f"{track}-{seq:06d}.ogg")
    with open(path, "wb") as f:
        f.write(data)
    return {"track": track, "seq": seq, "t_start": seq * 30.0, "t_end": seq * 30.0 + 30, "bytes": size,
            "sha256": hashlib.sha256(data).hexdigest(), "path": path}


def write_manifest(folder, rid, chunks, final, started):
    listed = sorted(({k: v for k, v in c.items() if k != "path"} for c in chunks),
                    key=lambda c: (c["track"], c["seq"]))
    manifest = {"schema": "manifest.v1", "recording_id": rid, "started_at": iso(started), "final": final,
                "duration_s": 30.0 * max(c["seq"] + 1 for c in chunks) if final and chunks else None,
                "tracks": [{"id": "local_mic"}, {"id": "remote_audio"}], "chunks": listed}
    if final:
        manifest["ended_by"] = "user_stop"
    tmp = os.path.join(folder, ".manifest.tmp")
    with open(tmp, "w") as f:
        json.dump(manifest, f, indent=2)
    os.replace(tmp, os.path.join(folder, "manifest.json"))
    return json.dumps(manifest).encode()


def curl_puts(service, rid, chunks):
    """One curl process PUTting every chunk in a row over one connection; wall seconds."""
    argv = ["curl", "--silent", "--show-error", "--fail"]
    for i, c in enumerate(chunks):
        if i:
            argv.append("--next")
        argv += ["-o", "/dev/null", "-X", "PUT", "--data-binary", f"@{c['path']}",
                 "-H", "Content-Type: application/octet-stream", "-H", f"X-Content-SHA256: {c['sha256']}",
                 "-H", f"Authorization: Bearer {service.token}",
                 f"{service.base}/api/v1/recordings/{rid}/chunks/{c['track']}/{c['seq']}"]
    return benchlib.measure(argv)[1]


def drive(service, data_dir, token_file, timeout, extra=()):
    argv = [drive_program(), "--data-dir", data_dir, "--server", service.base, "--until-settled",
            "--timeout", str(timeout), *extra]
    env = dict(os.environ, MORVAGLINT_TOKEN_FILE=token_file)
    return benchlib.measure(argv, env=env)[1]


def drive_io(service, data_dir, token_file, timeout, extra=()):
    """upload-drive to its end: (wall seconds, bytes written to the disk, bytes handed to write calls)."""
    argv = [drive_program(), "--data-dir", data_dir, "--server", service.base, "--until-settled",
            "--timeout", str(timeout), *extra]
    env = dict(os.environ, MORVAGLINT_TOKEN_FILE=token_file)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    # Its counters are read while it is a zombie, before it is reaped.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    with open(f"/proc/{proc.pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    proc.wait()
    if proc.returncode != 0:
        raise RuntimeError(f"upload-drive failed ({proc.returncode})")
    return wall, int(io["write_bytes"]), int(io["wchar"])


def history_state(lessons, per_track, journal):
    """A state file of `lessons` settled one-hour lessons, each with every accepted chunk in its "sent": as the
    queue keeps it (`journal`: it names its journal), or as it wrote it before it had a journal."""
    items = {}
    day = 86400
    now = time.time()
    for n in range(lessons):
        rid = str(uuid.uuid4())
        sent = [f"{track}/{seq}/{hashlib.sha256(f'{rid}{track}{seq}'.encode()).hexdigest()}"
                for track in ("local_mic", "remote_audio") for seq in range(per_track)]
        started = now - (lessons - n) * day
        items[rid] = {"recordingID": rid, "dir": f"/home/teacher/.local/share/morvaglint/recordings/{rid}",
                      "enqueuedAt": iso(started)[:19] + "Z", "startedAt": iso(started)[:19] + "Z",
                      "durationS": 30.0 * per_track, "created": True, "sent": sent, "total": len(sent),
                      "final": True, "finalSent": True, "serverComplete": True, "missingOnServer": 0,
                      "lessonID": str(uuid.uuid4()), "lessonURL": f"https://morvaglint.app/lessons/{n}",
                      "lessonStatus": "ready", "jobStatus": "done", "lastPolled": iso(started + 3900)[:19] + "Z",
                      "readyNotified": True,
                      "lessonCheck": {"state": "lesson", "confidence": 0.97}}
    state = {"enrollSince": iso(now - (lessons + 1) * day)[:19] + "Z", "ignored": [], "items": items}
    if journal:
        state["journal"] = 1
    return json.dumps(state, indent=2, sort_keys=True) + "\n"


def history_bytes(service, work, per_track, size, lessons, runs):
    """Bytes written by upload-drive taking one recording from start to "ready", with no history, with
    `lessons` settled lessons in the state file as the queue keeps it, and with the same in a state file from
    before the journal (the first upload after the update); the data on the disk."""
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(service.token)
    histories = (None, history_state(lessons, per_track, True), history_state(lessons, per_track, False))
    results = []
    for run in range(runs):
        row = []
        for history in histories:
            data = tempfile.mkdtemp(prefix=f"bytes-{run}-", dir=work)
            write_recording(os.path.join(data, "recordings"), per_track, size, final=True)
            if history:
                os.makedirs(os.path.join(data, "app"))
                with open(os.path.join(data, "app", "uploads.json"), "w") as f:
                    f.write(history)
            os.sync()
            # --quiet: a change event prints every item, history and all, as JSON; that is the tool's output,
            # not the queue's saving.
            row.append(drive_io(service, data, token_file, 600, ["--all", "--quiet"]))
            shutil.rmtree(data)
        results.append(row)
    return results, len(histories[1].encode())


def throughput(service, work, ram, per_track, size, runs):
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(service.token)
    results = []
    for run in range(runs):
        # curl: its own recording, created first, as the queue's first request would.
        rec = os.path.join(work, f"curl-{run}")
        rid, folder, chunks = write_recording(rec, per_track, size, final=False)
        with open(os.path.join(folder, "manifest.json"), "rb") as f:
            service.create(f.read())
        os.sync()
        curl_wall = curl_puts(service, rid, chunks)
        # upload-drive: a fresh data folder with one finished recording, from start to "ready"; once on the
        # disk (its journal synced for every chunk, as it must be) and once in RAM (syncs cost nothing).
        walls = []
        for place in (work, ram):
            data = tempfile.mkdtemp(prefix=f"drive-{run}-", dir=place)
            write_recording(os.path.join(data, "recordings"), per_track, size, final=True)
            # Synced, as the recorder leaves every chunk it commits: no sync of ours waits for the fixture.
            os.sync()
            walls.append(drive(service, data, token_file, 600, ["--all"]))
            shutil.rmtree(data)
        results.append((curl_wall, *walls))
        shutil.rmtree(rec)
    return results


def latency(service, work, commits, interval):
    """A running recording; one chunk per track committed every `interval` s while upload-drive runs."""
    token_file = os.path.join(work, "token")
    data = os.path.join(work, "live")
    rid, folder, chunks = write_recording(os.path.join(data, "recordings"), 1, 120_000, final=False)
    env = dict(os.environ, MORVAGLINT_TOKEN_FILE=token_file)
    proc = subprocess.Popen([drive_program(), "--data-dir", data, "--server", service.base, "--all"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    delays = []
    try:
        time.sleep(2)
        for n in range(1, commits + 1):
            new = [add_chunk(folder, track, n, 120_000) for track in ("local_mic", "remote_audio")]
            chunks += new
            write_manifest(folder, rid, chunks, False, time.time() - 60)
            committed = time.time()
            want = {f"/api/v1/recordings/{rid}/chunks/{c['track']}/{c['seq']}" for c in new}
            deadline = committed + 30
            while time.time() < deadline:
                done = {e["path"]: e for e in service.journal() if e["path"] in want and e["status"] in (200, 201)}
                if len(done) == len(want):
                    last = max(datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp()
                               for e in done.values())
                    delays.append(last - committed)
                    break
                time.sleep(0.05)
            else:
                delays.append(float("inf"))
            time.sleep(max(0.0, interval - (time.time() - committed)))
    finally:
        proc.kill()
        proc.wait()
    return delays


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--chunks-per-track", type=int, default=120)
    ap.add_argument("--chunk-bytes", type=int, default=120_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--commits", type=int, default=12)
    ap.add_argument("--history", type=int, default=365, help="settled lessons in the state file of the bytes run")
    ap.add_argument("--bytes-runs", type=int, default=2)
    ap.add_argument("--interval", type=float, default=7.3)
    ap.add_argument("--dir", default=None, help="the disk folder for the data (default: the system's temporary folder)")
    ap.add_argument("--smoke", action="store_true", help="a few seconds of each; writes nothing")
    args = ap.parse_args()
    if args.smoke:
        args.chunks_per_track, args.runs, args.commits, args.interval = 4, 1, 1, 0
        args.history, args.bytes_runs = 3, 1
    if not shutil.which("curl"):
        sys.exit("upload_bench: curl is needed")

    work = tempfile.mkdtemp(prefix="upload-bench-", dir=args.dir)
    ram = tempfile.mkdtemp(prefix="upload-bench-", dir="/dev/shm")
    service = StandIn()
    try:
        results = throughput(service, work, ram, args.chunks_per_track, args.chunk_bytes, args.runs)
        written, history_size = history_bytes(service, work, args.chunks_per_track, args.chunk_bytes, args.history,
                                              args.bytes_runs)
        delays = latency(service, work, args.commits, args.interval)
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(ram, ignore_errors=True)

    curl_best = min(r[0] for r in results)
    disk_best = min(r[1] for r in results)
    ram_best = min(r[2] for r in results)
    files = 2 * args.chunks_per_track
    runs = lambda i: ", ".join(f"{r[i]:.2f}" for r in results)
    print(f"curl PUTs: {runs(0)} s")
    print(f"upload-drive, data on disk: {runs(1)} s; in RAM: {runs(2)} s")
    print(f"upload-drive / curl (least of each): disk {disk_best / curl_best:.3f}, RAM {ram_best / curl_best:.3f}")
    print(f"chunk on the stand-in after its commit: {', '.join(f'{d:.2f}' for d in delays)} s")
    # Bytes: the least of the runs (the disk's own writeback adds noise, never takes any away).
    empty_bytes = min(r[0][1] for r in written)
    history_written = min(r[1][1] for r in written)
    empty_wchar = min(r[0][2] for r in written)
    history_wchar = min(r[1][2] for r in written)
    first_written = min(r[2][1] for r in written)
    first_wchar = min(r[2][2] for r in written)
    walls = [min(r[i][0] for r in written) for i in range(3)]
    print(f"bytes written, no history: {empty_bytes:,} (write calls {empty_wchar:,}); with {args.history} lessons: "
          f"{history_written:,} (write calls {history_wchar:,}); ratio {history_written / empty_bytes:.3f}; "
          f"the first upload after the update: {first_written:,} (write calls {first_wchar:,}); "
          f"least times {', '.join(f'{w:.2f}' for w in walls)} s")
    if args.smoke:
        return
    body = benchlib.figures_header() + (
        f"\n{files} chunk files of {args.chunk_bytes:,} bytes (a one-hour two-track recording), "
        f"{args.runs} interleaved runs, least of each (all runs in brackets).\n\n"
        "| figure | value |\n|---|---|\n"
        f"| curl, every PUT in a row on one connection | {curl_best:.2f} s ({runs(0)}) |\n"
        f"| upload-drive --all --until-settled (start, create, {files} PUTs, chunk list, poll, exit), data on disk | "
        f"{disk_best:.2f} s ({runs(1)}) |\n"
        f"| the same, data in RAM (`/dev/shm`) | {ram_best:.2f} s ({runs(2)}) |\n"
        f"| **upload-drive / curl**, disk / RAM | **{disk_best / curl_best:.3f}** / {ram_best / curl_best:.3f} |\n"
        f"| a committed chunk on the stand-in, {len(delays)} commits: median / max | "
        f"{benchlib.percentile(delays, 0.5):.2f} s / {max(delays):.2f} s |\n"
        f"\nBytes written to the disk (`write_bytes` of `/proc/<pid>/io`, read before the drive is reaped; the "
        f"bytes its write calls hand over, `wchar`, in brackets) by `upload-drive --all --until-settled` taking "
        f"the same recording from start to \"ready\", least of {args.bytes_runs} runs, the data on the disk, "
        f"and the least time of the run (with --quiet, start to exit):\n\n"
        "| history in the state file | bytes written | time |\n|---|---|---|\n"
        f"| none | {empty_bytes:,} ({empty_wchar:,}) | {walls[0]:.2f} s |\n"
        f"| {args.history} settled one-hour lessons, every accepted chunk kept (a state file of "
        f"{history_size / 1e6:.1f} MB) | {history_written:,} ({history_wchar:,}) | {walls[1]:.2f} s |\n"
        f"| **with history / without** | **{history_written / empty_bytes:.3f}** "
        f"({history_wchar / empty_wchar:.3f}) | |\n"
        f"| the same history in a state file from before the journal (the first upload after the update, "
        f"which writes it whole once) | {first_written:,} ({first_wchar:,}) | {walls[2]:.2f} s |\n")
    benchlib.update_readme("upload", body)


if __name__ == "__main__":
    main()
