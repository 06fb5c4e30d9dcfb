#!/usr/bin/env python3
""""status" round trips over the daemon's socket while it records both tracks from a private sound server.

One connection asks for "status" again and again (--interval apart); a second, subscribed, notes when each
"chunk" event arrives. A request sent in the --window seconds before a chunk event (or just after it) ran
while that chunk was being committed: finished, synced, renamed, journalled, the manifest rewritten.
Reports p50, p99 and max of every request and of those around commits.

With --cycles N: N start/stop cycles (--record seconds of recording each, --idle seconds without a
recording before each start) while three clients ask for "status" every --poll seconds, each request on a
connection of its own as the application makes them; reports p50, p99 and max of those requests, of those
under way while a start or stop ran, and of those made while the daemon was idle, and the p99 of the
second over that of the third. Start and stop wait for the sound server and the disk: the daemon must
answer meanwhile as it does when it has nothing to do.

usage: bench/status_bench.py [--seconds 150] [--interval 0.005] [--smoke]
       bench/status_bench.py --cycles 10 [--record 2] [--idle 2] [--poll 0.01] [--smoke]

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
    parser.add_argument("--cycles", type=int, default=0, help="start/stop cycles instead (see above)")
    parser.add_argument("--record", type=float, default=2.0)
    parser.add_argument("--idle", type=float, default=2.0, help="seconds without a recording before each start")
    parser.add_argument("--poll", type=float, default=0.01)
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.seconds = 3
        args.cycles = min(args.cycles, 1)
    benchlib.require("paplay", "espeak-ng", "sox")
    header = benchlib.figures_header() if not args.smoke else ""
    if args.cycles:
        return cycles(args, header)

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


def cycles(args, header):
    with benchlib.World() as world:
        daemon, control = benchlib.recording_daemon(world, args.cycles * (args.idle + args.record + 2) + 10)
        samples = []  # (sent, answered) of every "status", from every client
        failures = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                t0 = time.monotonic()
                try:
                    reply = daemon.request({"cmd": "status"})
                except OSError as error:
                    failures.append(repr(error))
                    continue
                samples.append((t0, time.monotonic()))
                if not reply.get("ok"):
                    failures.append(repr(reply))
                time.sleep(args.poll)

        pollers = [threading.Thread(target=poll, daemon=True) for _ in range(3)]
        for p in pollers:
            p.start()
        operations = []  # (command, began, ended)
        idle = []  # (began, ended): no recording, no start or stop under way
        try:
            for _ in range(args.cycles):
                began = time.monotonic()
                time.sleep(args.idle)
                idle.append((began, time.monotonic()))
                for command in ("start", "stop"):
                    t0 = time.monotonic()
                    reply = control.call({"cmd": command})
                    operations.append((command, t0, time.monotonic()))
                    if not reply.get("ok"):
                        raise RuntimeError(f"{command} failed: {reply}")
                    if command == "start":
                        time.sleep(args.record)
        finally:
            done.set()
            for p in pollers:
                p.join()
            control.close()
            daemon.quit()

    if failures:
        raise RuntimeError(f"{len(failures)} status requests failed, first: {failures[0]}")
    p = benchlib.percentile
    fmt = benchlib.fmt_ms
    every = [end - sent for sent, end in samples]
    # Requests that were under way at some moment of a start or a stop.
    during = [end - sent for sent, end in samples if any(sent < e and end > b for _, b, e in operations)]
    # Requests made from start to end within an idle phase.
    quiet = [end - sent for sent, end in samples if any(b <= sent and end <= e for b, e in idle)]
    starts = [e - b for c, b, e in operations if c == "start"]
    stops = [e - b for c, b, e in operations if c == "stop"]

    def figures(values):
        return f"p50 {fmt(p(values, 0.5))}, p99 {fmt(p(values, 0.99))}, max {fmt(max(values))}" if values else "none"

    print(f"{len(every)} status requests during {args.cycles} start/stop cycles: {figures(every)} "
          f"(target p99 <= 5 ms, max <= 20 ms)")
    print(f"{len(during)} of them under way while a start or stop ran: {figures(during)}")
    print(f"{len(quiet)} of them made while the daemon was idle: {figures(quiet)}")
    ratio = p(during, 0.99) / p(quiet, 0.99) if during and quiet else None
    if ratio is not None:
        print(f"p99 during starts and stops / p99 idle: {ratio:.2f} (target at most 1.5)")
    print(f"start took up to {fmt(max(starts))}, stop up to {fmt(max(stops))}")
    if args.smoke:
        return

    def row(name, values):
        return (f"| {name} | {len(values)} | {fmt(p(values, 0.5))} | {fmt(p(values, 0.99))} | {fmt(max(values))} |"
                if values else f"| {name} | 0 | | | |")

    body = [header,
            f"{args.cycles} cycles of {args.idle:g} s idle, \"start\", {args.record:g} s of recording (both tracks, "
            f"speech), \"stop\"; meanwhile three clients each ask for \"status\" {args.poll * 1e3:g} ms after the "
            f"previous answer, one connection per request. Start took up to {fmt(max(starts))}, stop up to "
            f"{fmt(max(stops))}.\n",
            "| requests | count | p50 | p99 | max |", "|---|---|---|---|---|",
            row("all", every), row("under way while a start or stop ran", during),
            row("made while the daemon was idle", quiet),
            f"\n**p99 during starts and stops / p99 idle: {ratio:.2f}**" if ratio is not None else "",
            "\nTargets: p99 during starts and stops at most 1.5 x the idle p99 of the same run; p99 at most 5 ms "
            "and max at most 20 ms."]
    benchlib.update_readme("status-cycles", "\n".join(body))


if __name__ == "__main__":
    main()
