#!/usr/bin/env python3
"""The encode path as whole programs: the engine (resample, encode, Ogg, chunk files, journal, manifest,
on a temporary folder) against bare libopus and against `opusenc --bitrate 32 --framesize 20`, on the same
PCM: speech from espeak-ng, pink noise and digital silence, at 48 kHz and 44.1 kHz. CPU time (user+system)
of each process, least of --runs interleaved runs; then callgrind instruction counts on a shorter clip.

usage: bench/encode_bench.py [--seconds 300] [--runs 3] [--callgrind-seconds 30] [--dir DIR] [--smoke]

Writes its figures into bench/README.md, except with --smoke (a few seconds, nothing written).
"""
import argparse
import os
import re
import shutil
import subprocess
import tempfile

import benchlib

SIGNALS = ("speech", "noise", "silence")
RATES = (48000, 44100)


def make_input(folder, signal, rate, seconds):
    """The signal as a float WAV (for opusenc) and the same samples as raw floats (for our programs)."""
    wav = os.path.join(folder, f"{signal}-{rate}.wav")
    if signal == "speech":
        benchlib.speech_wav(wav, seconds, rate)
    elif signal == "noise":
        subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-e", "floating-point", "-b", "32", wav,
                        "synth", str(seconds), "pinknoise", "vol", "0.3"], check=True)
    else:
        subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-e", "floating-point", "-b", "32", wav,
                        "trim", "0", str(seconds)], check=True)
    raw = wav[:-4] + ".f32"
    subprocess.run(["sox", wav, "-t", "f32", raw], check=True)
    return wav, raw


def programs(args, work, signal, rate, wav, raw, raw48):
    """The three contenders on one input, as argv lists; each writes into a fresh folder under work."""
    out = os.path.join(work, "out")
    return {
        "engine": ([args.drive, "engine", raw, str(rate), out], out),
        # libopus takes 48 kHz only: the bare encoder gets the same signal made at 48 kHz
        "bare": ([args.drive, "bare", raw48], None),
        # every chunk starts a fresh encoder, and libopus spends its first seconds differently
        "bare-chunked": ([args.drive, "bare-chunked", raw48], None),
        "opusenc": (["opusenc", "--quiet", "--bitrate", "32", "--framesize", "20", wav,
                     os.path.join(out, "out.opus")], out),
    }


def run_once(argv, out):
    if out:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
    cpu, wall, _ = benchlib.measure(argv)
    if out:
        shutil.rmtree(out, ignore_errors=True)
    return cpu, wall


def callgrind(argv, out):
    if out:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
                       capture_output=True, text=True)
    if out:
        shutil.rmtree(out, ignore_errors=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"callgrind failed: {r.stderr[-2000:]}")
    return int(m.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=300, help="audio per signal and rate")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--callgrind-seconds", type=float, default=30)
    parser.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                        help="where the outputs go (default: RAM, so the disk does not enter)")
    parser.add_argument("--drive", default=os.path.join(benchlib.build_dir(), "bench", "recorder_encode_drive"))
    parser.add_argument("--smoke", action="store_true", help="a few seconds of each, nothing written")
    args = parser.parse_args()
    if args.smoke:
        args.seconds, args.runs, args.callgrind_seconds = 2, 1, 1
    benchlib.require("opusenc", "sox", "espeak-ng", "valgrind")
    header = benchlib.figures_header() if not args.smoke else ""

    work = tempfile.mkdtemp(prefix="mvg-encode-", dir=args.dir)
    try:
        rows = []
        for signal in SIGNALS:
            inputs = {rate: make_input(work, signal, rate, args.seconds) for rate in RATES}
            for rate in RATES:
                wav, raw = inputs[rate]
                contenders = programs(args, work, signal, rate, wav, raw, inputs[48000][1])
                best = {}
                for _ in range(args.runs):
                    for name, (argv, out) in contenders.items():
                        cpu, _ = run_once(argv, out)
                        best[name] = min(best.get(name, cpu), cpu)
                rows.append((signal, rate, best))
                print(f"{signal} {rate} Hz: engine {best['engine']:.3f} s, bare libopus {best['bare']:.3f} s "
                      f"({best['bare-chunked']:.3f} s with a fresh encoder per 30 s), opusenc {best['opusenc']:.3f} s; "
                      f"engine throughput / bare {best['bare'] / best['engine']:.3f} "
                      f"({best['bare-chunked'] / best['engine']:.3f}), / opusenc {best['opusenc'] / best['engine']:.3f}",
                      flush=True)

        # Each program's count on a 0.1 s clip (start-up, set-up, file reading) is taken off.
        counts = {}
        for rate in RATES:
            for seconds, sign in ((args.callgrind_seconds, 1), (0.1, -1)):
                clip = os.path.join(work, f"clip-{seconds:g}")
                os.makedirs(clip, exist_ok=True)
                wav, raw = make_input(clip, "speech", rate, seconds)
                raw48 = os.path.join(clip, "speech-48000.f32")
                for name, (argv, out) in programs(args, work, "speech", rate, wav, raw, raw48).items():
                    if name.startswith("bare") and (rate != 48000 or name != "bare"):
                        continue
                    counts[(name, rate)] = counts.get((name, rate), 0) + sign * callgrind(argv, out)
            for name in ("engine", "bare", "opusenc"):
                if (name, rate) in counts:
                    print(f"callgrind {name} {rate} Hz: {counts[(name, rate)]:,} instructions", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.smoke:
        return
    minutes = args.seconds / 60
    lines = [header,
             f"Each input is {minutes:g} min of mono audio; CPU seconds are user+system of the whole process, the "
             f"least of {args.runs} interleaved runs; outputs on `{args.dir}`. Throughput ratios are the bare "
             "program's CPU over the engine's (above 1: the engine is the faster).\n",
             "| signal | input | engine CPU | bare libopus CPU (fresh per 30 s) | opusenc CPU | engine / bare libopus "
             "(fresh per 30 s) | engine / opusenc |",
             "|---|---|---|---|---|---|---|"]
    for signal, rate, best in rows:
        lines.append(f"| {signal} | {rate / 1000:g} kHz | {best['engine']:.2f} s | {best['bare']:.2f} s "
                     f"({best['bare-chunked']:.2f} s) | {best['opusenc']:.2f} s | **{best['bare'] / best['engine']:.3f}** "
                     f"({best['bare-chunked'] / best['engine']:.3f}) | {best['opusenc'] / best['engine']:.3f} |")
    e48, b48 = counts[("engine", 48000)], counts[("bare", 48000)]
    e44 = counts[("engine", 44100)]
    lines += ["",
              f"Instructions (callgrind, {args.callgrind_seconds:g} s of speech less a 0.1 s clip, so start-up drops out): bare libopus "
              f"{b48 / 1e6:,.0f} M; engine at 48 kHz {e48 / 1e6:,.0f} M (bare / engine {b48 / e48:.3f}); engine at "
              f"44.1 kHz {e44 / 1e6:,.0f} M ({b48 / e44:.3f}); opusenc {counts[('opusenc', 48000)] / 1e6:,.0f} M at "
              f"48 kHz, {counts[('opusenc', 44100)] / 1e6:,.0f} M at 44.1 kHz."]
    benchlib.update_readme("encode", "\n".join(lines))


if __name__ == "__main__":
    main()
