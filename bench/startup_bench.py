#!/usr/bin/env python3
"""Daemon start-up: from spawning `morvaglint-recorder daemon` to its first answered "ping", with an empty
data folder and with three crashed one-hour recordings to recover first (each two tracks of 120 committed
chunks and an open one, made by engine-drive and killed mid-chunk). The daemon recovers before it
listens, so recovery is all start-up delay. Reference: `sha256sum` over the same chunk files, which is
about what recovery must read. Warm page cache; runs interleaved; a private sound server.

With --history N: the start with N finished one-hour recordings kept in the data folder (a year of
lessons), which it must list and pass over, against the start with none.

usage: bench/startup_bench.py [--minutes 60] [--recordings 3] [--runs 5] [--smoke]
       bench/startup_bench.py --history 1500 [--minutes 60] [--runs 5] [--smoke]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import time
import uuid

import benchlib


def crashed_recordings(world, drive, count, minutes):
    """`count` recordings killed `minutes` + 15 s in, made side by side; returns the folder holding them."""
    root = os.path.join(world.tmp, "pristine")
    os.mkdir(root)
    seconds = minutes * 60
    drives = [world.spawn([drive, "record", root, "--seconds", str(seconds + 60), "--kill-at", str(seconds + 15)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]
    for d in drives:
        d.wait()
    folders = os.listdir(root)
    if len(folders) != count:
        raise RuntimeError(f"expected {count} crashed recordings, found {folders}")
    return root


def start(world, data):
    """One daemon start on data: seconds to its first ping, its peak RSS then, and what it recovered."""
    daemon = benchlib.Daemon(world, data)
    seconds = daemon.wait_ping()
    rss = benchlib.proc_peak_rss_kb(daemon.pid)
    recovered = daemon.request({"cmd": "status"})["recovered"]
    daemon.quit()
    return seconds, rss, recovered


def start_once(world, data, pristine):
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data, mode=0o700)
    if pristine:
        shutil.copytree(pristine, os.path.join(data, "recordings"))
    seconds, _, recovered = start(world, data)
    return seconds, recovered


def finished_history(world, drive, count, minutes):
    """`count` finished recordings of `minutes`: one made by engine-drive and copied, its journal, manifest
    and lock file as files of their own, its chunk files hard-linked (a start never reads them, and so
    the copies cost no disk). Returns the data folder holding them and the size of one journal."""
    made = os.path.join(world.tmp, "made")
    os.mkdir(made)
    subprocess.run([drive, "record", made, "--seconds", str(minutes * 60)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    [source] = [os.path.join(made, name) for name in os.listdir(made)]
    with open(os.path.join(source, "journal.jsonl"), "rb") as f:
        last = f.read().splitlines()[-1]
    if b'"ev":"final"' not in last:
        raise RuntimeError(f"the recording did not finish: {last!r}")
    data = os.path.join(world.tmp, "history")
    recordings = os.path.join(data, "recordings")
    os.makedirs(recordings, mode=0o700)

    def place(src, dst):
        if src.endswith(".ogg"):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    for _ in range(count):
        shutil.copytree(source, os.path.join(recordings, str(uuid.uuid4())), copy_function=place)
    return data, os.path.getsize(os.path.join(source, "journal.jsonl"))


def start_kept(world, data):
    """A start on a data folder whose finished recordings stay as they are: seconds to the first ping, peak
    RSS."""
    seconds, rss, recovered = start(world, data)
    if recovered:
        raise RuntimeError(f"a finished recording was recovered: {recovered}")
    return seconds, rss


def history_main(args):
    header = benchlib.figures_header() if not args.smoke else ""
    with benchlib.World() as world:
        history, journal = finished_history(world, args.drive, args.history, args.minutes)
        empty = os.path.join(world.tmp, "empty")
        none, kept = [], []
        for _ in range(args.runs):
            shutil.rmtree(empty, ignore_errors=True)
            none.append(start_kept(world, empty))
            kept.append(start_kept(world, history))
            print(f"start-up: empty {none[-1][0] * 1e3:.0f} ms, {args.history} finished recordings "
                  f"{kept[-1][0] * 1e3:.0f} ms", flush=True)

    med = statistics.median
    ratio = med(k[0] for k in kept) / med(n[0] for n in none)
    print(f"median: empty {med(n[0] for n in none) * 1e3:.0f} ms, {args.history} finished "
          f"{med(k[0] for k in kept) * 1e3:.0f} ms; ratio {ratio:.2f} (target <= 3)")
    if args.smoke:
        return
    rows = [("empty data folder", none), (f"{args.history} finished recordings kept", kept)]
    body = [header,
            f"{args.history} finished recordings of {args.minutes:g} min, each with a journal of {journal / 1e3:.0f} KB "
            f"({args.history * journal / 1e6:.0f} MB in all); {args.runs} runs of each, interleaved; the data folder "
            "on the machine's disk, warm page cache. Time from spawning the daemon to its first answered \"ping\" "
            "(tried every 1 ms), and the daemon's peak RSS then.\n",
            "| start-up | median | max | peak RSS (median) |", "|---|---|---|---|"]
    for name, runs in rows:
        bold = "**" if runs is kept else ""
        body.append(f"| {name} | {bold}{med(r[0] for r in runs) * 1e3:.0f} ms{bold} | {max(r[0] for r in runs) * 1e3:.0f} ms "
                    f"| {med(r[1] for r in runs) / 1024:.1f} MB |")
    body += ["", f"With the history / without: **{ratio:.2f}**. Target: at most 3."]
    benchlib.update_readme("startup-history", "\n".join(body))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60, help="length of each crashed recording")
    parser.add_argument("--recordings", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--drive", default=os.path.join(benchlib.build_dir(), "recorder", "tests", "engine-drive"))
    parser.add_argument("--history", type=int, default=0, help="finished recordings kept, instead of crashed ones")
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.minutes, args.runs = 0.5, 1
        args.history = min(args.history, 20)
    if args.history:
        return history_main(args)
    benchlib.require("sha256sum")
    header = benchlib.figures_header() if not args.smoke else ""

    with benchlib.World() as world:
        pristine = crashed_recordings(world, args.drive, args.recordings, args.minutes)
        chunks = sorted(glob.glob(os.path.join(pristine, "*", "chunks", "*.ogg")))
        size = sum(os.path.getsize(c) for c in chunks)
        data = os.path.join(world.tmp, "data")
        empty, crashed, hashing = [], [], []
        for _ in range(args.runs):
            empty.append(start_once(world, data, None)[0])
            seconds, recovered = start_once(world, data, pristine)
            outcomes = [r.get("outcome") for r in recovered]
            if outcomes != ["recovered"] * args.recordings:
                raise RuntimeError(f"recovery did not recover every recording: {recovered}")
            crashed.append(seconds)
            hashing.append(benchlib.measure(["sha256sum", *glob.glob(os.path.join(data, "recordings", "*", "chunks",
                                                                                     "*.ogg"))])[1])
            print(f"start-up: empty {empty[-1] * 1e3:.0f} ms, {args.recordings} crashed {crashed[-1] * 1e3:.0f} ms; "
                  f"sha256sum of their chunks {hashing[-1] * 1e3:.0f} ms", flush=True)

    med = statistics.median
    print(f"median: empty {med(empty) * 1e3:.0f} ms, crashed {med(crashed) * 1e3:.0f} ms (target <= 1000 ms), "
          f"sha256sum {med(hashing) * 1e3:.0f} ms; crashed / sha256sum {med(crashed) / med(hashing):.2f}")
    if args.smoke:
        return
    body = [header,
            f"{args.recordings} crashed recordings of {args.minutes:g} min + 15 s, {len(chunks)} chunk files, "
            f"{size / 1e6:.0f} MB; {args.runs} runs of each, interleaved; the data folder on the machine's disk, "
            "warm page cache. Time from spawning the daemon to its first answered \"ping\" (tried every 1 ms).\n",
            "| start-up | median | max |", "|---|---|---|",
            f"| empty data folder | {med(empty) * 1e3:.0f} ms | {max(empty) * 1e3:.0f} ms |",
            f"| {args.recordings} crashed recordings to recover | **{med(crashed) * 1e3:.0f} ms** | "
            f"{max(crashed) * 1e3:.0f} ms |",
            f"| `sha256sum` of their chunk files | {med(hashing) * 1e3:.0f} ms | {max(hashing) * 1e3:.0f} ms |",
            "",
            f"Start-up with recovery / `sha256sum`: {med(crashed) / med(hashing):.2f}; recovery adds "
            f"{(med(crashed) - med(empty)) * 1e3:.0f} ms to an empty start. Target: at most 1 s with three crashed hours."]
    benchlib.update_readme("startup", "\n".join(body))


if __name__ == "__main__":
    main()
