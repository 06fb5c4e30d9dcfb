#!/usr/bin/env python3
""""status" round trips over the daemon's socket while it records both tracks from a private sound server.

One connection asks for "status" again and again (--interval apart); a second, subscribed, notes when each
"chunk" event arrives. A request sent in the --window seconds before a chunk event (or just after it) ran
while that chunk was being committed: finished, synced, renamed, journalled, the manifest rewritten.
Reports p50, p99 and max of every request and of those around commits.

usage: bench/status_bench.py [--seconds 150] [--interval 0.005] [--smoke]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import argparse
import threading
import time

import benchlib


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=150)
    parser.add_argument("--interval", type=float, default=0.005)
    parser.add_argument("--window", type=float, default=0.3)
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.seconds = 3
    benchlib.require("paplay", "espeak-ng", "sox")
    header = benchlib.figures_header() if not args.smoke else ""

    with benchlib.World() as world:
        daemon, control = benchlib.recording_daemon(world, args.seconds)
        events = daemon.connect()
        events.call({"cmd": "subscribe"})
        chunk_times = []

        def listen():
            try:
                while True:
                    event = events.line()
                    if event.get("event") == "chunk":
                        chunk_times.append(time.monotonic())
            except (OSError, ValueError):
                pass

        listener = threading.Thread(target=listen, daemon=True)
        listener.start()

        if not control.call({"cmd": "start"}).get("ok"):
            raise RuntimeError("start refused")
        benchlib.wait_recording(daemon)
        samples = []  # (sent, seconds)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            t0 = time.monotonic()
            reply = control.call({"cmd": "status"})
            samples.append((t0, time.monotonic() - t0))
            if reply.get("state") != "recording":
                raise RuntimeError(f"not recording: {reply}")
            time.sleep(args.interval)
        stopped = control.call({"cmd": "stop"})
        control.close()
        events.close()
        daemon.quit()

    around = [s for sent, s in samples
              if any(sent - 0.05 <= c <= sent + args.window for c in chunk_times)]
    every = [s for _, s in samples]
    p = benchlib.percentile
    line_all = f"p50 {benchlib.fmt_ms(p(every, 0.5))}, p99 {benchlib.fmt_ms(p(every, 0.99))}, max {benchlib.fmt_ms(max(every))}"
    line_commit = (f"p50 {benchlib.fmt_ms(p(around, 0.5))}, p99 {benchlib.fmt_ms(p(around, 0.99))}, "
                   f"max {benchlib.fmt_ms(max(around))}" if around else "none")
    print(f"{len(every)} status requests: {line_all}")
    print(f"{len(around)} around {len(chunk_times)} chunk commits: {line_commit} (target p99 <= 5 ms)")
    if not stopped.get("ok"):
        raise RuntimeError(f"stop failed: {stopped}")

    if args.smoke:
        return
    body = [header,
            f"{args.seconds:g} s of recording (both tracks, speech), one request every {args.interval * 1e3:g} ms "
            f"after the previous answer; the data folder on the machine's disk. \"Around commits\": requests sent "
            f"up to {args.window * 1e3:g} ms before a chunk event arrived (or 50 ms after).\n",
            "| requests | count | p50 | p99 | max |", "|---|---|---|---|---|",
            f"| all | {len(every)} | {benchlib.fmt_ms(p(every, 0.5))} | {benchlib.fmt_ms(p(every, 0.99))} | "
            f"{benchlib.fmt_ms(max(every))} |"]
    if around:
        body.append(f"| around {len(chunk_times)} chunk commits | {len(around)} | {benchlib.fmt_ms(p(around, 0.5))} | "
                    f"{benchlib.fmt_ms(p(around, 0.99))} | {benchlib.fmt_ms(max(around))} |")
    body.append("\nTarget: p99 at most 5 ms while a chunk commits.")
    benchlib.update_readme("status", "\n".join(body))


if __name__ == "__main__":
    main()
