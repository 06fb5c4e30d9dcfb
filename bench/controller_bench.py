#!/usr/bin/env python3
"""Idle cost of the application's controller: `controller-drive` (the controller without a user interface:
its status poll every second, the upload pump, the network watch) beside an idle recorder daemon on a
private sound server, for --seconds. Reports the controller's CPU as a share of one core, and the daemon's
over the same time for comparison.

usage: bench/controller_bench.py [--seconds 60] [--runs 3] [--smoke]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import argparse
import json
import os
import subprocess

import benchlib


def drive_program():
    return os.path.abspath(os.environ.get("MORVAGLINT_CONTROLLER_DRIVE")
                           or os.path.join(benchlib.build_dir(), "app", "tests", "controller-drive"))


def run_once(world, seconds, index):
    data = os.path.join(world.tmp, f"data{index}")
    daemon = benchlib.Daemon(world, data)
    daemon.wait_ping()
    daemon_cpu = benchlib.proc_cpu(daemon.pid)
    out = os.path.join(world.tmp, f"drive{index}.json")
    with open(out, "w") as f:
        cpu, wall, rss = benchlib.measure([drive_program(), "--data-dir", data, "--recorder",
                                           benchlib.recorder_program(), "--seconds", str(seconds)],
                                          stdout=f, env=world.env, cwd=world.tmp)
    daemon_cpu = benchlib.proc_cpu(daemon.pid) - daemon_cpu
    daemon.quit()
    with open(out) as f:
        report = json.loads(f.read().strip().splitlines()[-1])
    if report.get("state") != "idle" or report.get("statuses", 0) < seconds * 0.9:
        raise RuntimeError(f"the controller did not poll an idle recorder: {report}")
    return {"cpu": cpu, "wall": wall, "rss": rss, "statuses": report["statuses"], "daemon_cpu": daemon_cpu}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--smoke", action="store_true", help="a few seconds, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.seconds, args.runs = 3, 1
    header = benchlib.figures_header() if not args.smoke else ""

    with benchlib.World() as world:
        runs = [run_once(world, args.seconds, i) for i in range(args.runs)]

    rows = []
    for i, r in enumerate(runs, 1):
        share = 100 * r["cpu"] / r["wall"]
        rows.append(f"| {i} | {r['wall']:.1f} s | {r['statuses']} | {r['cpu']:.3f} s | **{share:.2f} %** | "
                    f"{r['rss'] // 1024} MB | {100 * r['daemon_cpu'] / r['wall']:.2f} % |")
        print(f"run {i}: controller {r['cpu']:.3f} s CPU in {r['wall']:.1f} s ({share:.2f} % of a core), "
              f"{r['statuses']} statuses; daemon {r['daemon_cpu']:.3f} s")
    worst = max(100 * r["cpu"] / r["wall"] for r in runs)
    if args.smoke:
        return
    body = header + (
        f"\n{args.runs} runs of {args.seconds:g} s each; CPU is user+system of the whole `controller-drive` process "
        "(start-up and shut-down included), the daemon's from /proc over the same time.\n\n"
        "| run | wall | statuses | controller CPU | share of one core | peak RSS | daemon share |\n"
        "|---|---|---|---|---|---|---|\n" + "\n".join(rows) +
        f"\n\nWorst run: {worst:.2f} % of one core. Target: under 1 %.\n")
    benchlib.update_readme("controller", body)


if __name__ == "__main__":
    main()
