#!/usr/bin/env python3
"""A live recording against the plain capture pipeline that does the same job without our bookkeeping.

On a private sound server that plays speech into the test microphone and into the speakers, the daemon
records both tracks (started directly, as the command line spawns it, and asked for "status" once a
second, as the application does) while, at the same time, `parec` of the microphone and of the speakers'
monitor each pipe into `opusenc --bitrate 32 --framesize 20`. Both sides get the same audio for the
same time: CPU seconds (user+system) of each, their ratio, and the daemon's peak RSS.

With --starts N instead: N recordings in turn, each `--record` seconds, on a plain sound server (as a
user sets one up by hand), while "status" is asked for every 10 ms: how late each track's first audio
is, the "stream_error" gaps, and how often each track's level in "status" changes once capture has
settled.

usage: bench/live_bench.py [--seconds 300] [--smoke]
       bench/live_bench.py --starts 10 [--record 6]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import json
import argparse
import os
import signal
import subprocess
import time

import benchlib


def peer(world, source, out):
    """parec | opusenc for one source; returns (parec, opusenc) processes."""
    parec = world.spawn(["parec", "-d", source, "--format=s16le", "--rate=48000", "--channels=1", "--raw"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    opusenc = world.spawn(["opusenc", "--quiet", "--raw", "--raw-rate", "48000", "--raw-chan", "1",
                           "--bitrate", "32", "--framesize", "20", "-", out],
                          stdin=parec.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parec.stdout.close()
    return parec, opusenc


def reap_cpu(process):
    """Waits for a child and returns its CPU seconds (user+system)."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def opus_seconds(path):
    r = subprocess.run(["opusinfo", path], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if "Playback length" in line:
            m, s = line.split(":", 1)[1].strip().rstrip("s").split("m:")
            return int(m) * 60 + float(s)
    return 0.0


def starts(args):
    """Recordings started and stopped in turn on a plain server: first audio, gaps, level updates."""
    header = benchlib.figures_header()
    settled = 2.0  # seconds after the start from which level updates are counted
    first = {"local_mic": [], "remote_audio": []}
    stream_errors = []
    intervals = {"local_mic": [], "remote_audio": []}
    with benchlib.World(plain=True) as world:
        daemon, control = benchlib.recording_daemon(world, args.starts * (args.record + 3))
        for _ in range(args.starts):
            started = time.monotonic()
            reply = control.call({"cmd": "start"})
            if not reply.get("ok"):
                raise RuntimeError(f"start refused: {reply}")
            last = {}
            while time.monotonic() < started + args.record:
                status = control.call({"cmd": "status"})
                t = time.monotonic() - started
                for track, values in status.get("tracks", {}).items():
                    level = values.get("level_db")
                    if track not in last or last[track][1] != level:
                        if track in last and last[track][0] >= settled:
                            intervals[track].append(t - last[track][0])
                        last[track] = (t, level)
                time.sleep(0.01)
            stopped = control.call({"cmd": "stop"})
            if not stopped.get("ok"):
                raise RuntimeError(f"stop failed: {stopped}")
            with open(os.path.join(reply["dir"], "manifest.json")) as f:
                manifest = json.load(f)
            for track in first:
                starts_at = [c["t_start"] for c in manifest["chunks"] if c["track"] == track]
                first[track].append(min(starts_at) if starts_at else float("inf"))
            stream_errors += [g for g in manifest["gaps"] if g["reason"] == "stream_error"]
            time.sleep(0.5)
        control.close()
        daemon.quit()

    rows = []
    for track in first:
        gaps = [g for g in stream_errors if g["track"] == track]
        iv = intervals[track]
        rows.append(f"| {track} | {max(first[track]):.3f} s (median {benchlib.percentile(first[track], 0.5):.3f} s) "
                    f"| {len(gaps)} | {benchlib.fmt_ms(benchlib.percentile(iv, 0.5))} / "
                    f"{benchlib.fmt_ms(benchlib.percentile(iv, 0.99))} / {benchlib.fmt_ms(max(iv))} ({len(iv)}) |")
    body = [header,
            f"{args.starts} recordings of {args.record:g} s in turn on a plain sound server, speech on both tracks; "
            "\"status\" asked every 10 ms. Level updates: the time between changes of a track's \"level_db\" "
            f"from {settled:g} s after the start.\n",
            "| track | first audio, worst | `stream_error` gaps | level updates p50 / p99 / max (count) |",
            "|---|---|---|---|"] + rows
    print("\n".join(body))
    if stream_errors:
        print(json.dumps(stream_errors, indent=1))
    if not args.smoke:
        benchlib.update_readme("live-starts", "\n".join(body))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--starts", type=int, default=0, help="recordings in turn on a plain server")
    parser.add_argument("--record", type=float, default=6, help="seconds per recording with --starts")
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    benchlib.require("parec", "paplay", "opusenc", "opusinfo", "espeak-ng", "sox")
    if args.starts:
        if args.smoke:
            args.starts, args.record = 1, 3
        return starts(args)
    if args.smoke:
        args.seconds = 4
    header = benchlib.figures_header() if not args.smoke else ""

    with benchlib.World() as world:
        daemon, control = benchlib.recording_daemon(world, args.seconds)

        peer_dir = os.path.join(world.tmp, "peer")
        os.mkdir(peer_dir)
        cpu_before = benchlib.proc_cpu(daemon.pid)
        started = time.monotonic()
        reply = control.call({"cmd": "start"})
        if not reply.get("ok"):
            raise RuntimeError(f"start refused: {reply}")
        peers = [peer(world, "virtmic", os.path.join(peer_dir, "mic.opus")),
                 peer(world, "speakers.monitor", os.path.join(peer_dir, "system.opus"))]

        latencies = []
        next_poll = started + 1
        while time.monotonic() < started + args.seconds:
            time.sleep(max(0.0, next_poll - time.monotonic()))
            t0 = time.monotonic()
            status = control.call({"cmd": "status"})
            latencies.append(time.monotonic() - t0)
            next_poll += 1

        for parec, _ in peers:
            parec.send_signal(signal.SIGINT)
        peer_cpu = {"parec": 0.0, "opusenc": 0.0}
        for parec, opusenc in peers:
            peer_cpu["parec"] += reap_cpu(parec)
            peer_cpu["opusenc"] += reap_cpu(opusenc)
        stopped = control.call({"cmd": "stop"})
        daemon_cpu = benchlib.proc_cpu(daemon.pid) - cpu_before
        peak_kb = benchlib.proc_peak_rss_kb(daemon.pid)
        control.close()
        daemon.quit()
        if not stopped.get("ok"):
            raise RuntimeError(f"stop failed: {stopped}")

        peer_total = peer_cpu["parec"] + peer_cpu["opusenc"]
        peer_audio = sum(opus_seconds(os.path.join(peer_dir, f)) for f in ("mic.opus", "system.opus"))
        ratio = daemon_cpu / peer_total if peer_total > 0 else float("inf")
        print(f"daemon: {daemon_cpu:.2f} s CPU, {stopped['chunks']} chunks, {stopped['duration_s']} s recorded, "
              f"peak RSS {peak_kb / 1024:.1f} MB")
        print(f"parec | opusenc x2: {peer_total:.2f} s CPU (parec {peer_cpu['parec']:.2f} s, opusenc "
              f"{peer_cpu['opusenc']:.2f} s), {peer_audio:.1f} s of audio in two files")
        print(f"daemon / pipeline CPU: {ratio:.3f} (target <= 0.6); status at 1 Hz: p50 "
              f"{benchlib.fmt_ms(benchlib.percentile(latencies, 0.5))}, max {benchlib.fmt_ms(max(latencies))}")
        if status.get("state") != "recording" or stopped["chunks"] < 2 * int(args.seconds // 30):
            raise RuntimeError(f"the daemon did not record as it should: {status}, {stopped}")

    if args.smoke:
        return
    body = [header,
            f"{args.seconds / 60:g} min, both tracks, speech on both; the data folder on the machine's disk.\n",
            "| figure | value |", "|---|---|",
            f"| daemon CPU (user+system, start to stop) | {daemon_cpu:.2f} s ({stopped['chunks']} chunks, "
            f"{stopped['duration_s']:.1f} s per track) |",
            f"| `parec` x2 + `opusenc` x2 CPU | {peer_total:.2f} s (parec {peer_cpu['parec']:.2f} s, opusenc "
            f"{peer_cpu['opusenc']:.2f} s; {peer_audio / 2:.1f} s per file) |",
            f"| **daemon / pipeline** | **{ratio:.3f}** (target at most 0.6) |",
            f"| daemon peak RSS (VmHWM) | {peak_kb / 1024:.1f} MB (target at most 30 MB) |",
            f"| \"status\" once a second | p50 {benchlib.fmt_ms(benchlib.percentile(latencies, 0.5))}, max "
            f"{benchlib.fmt_ms(max(latencies))} ({len(latencies)} requests) |"]
    benchlib.update_readme("live", "\n".join(body))


if __name__ == "__main__":
    main()
