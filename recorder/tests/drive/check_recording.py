#!/usr/bin/env python3
"""Runs engine-drive and checks the recording folder it leaves with readers that share no code with the
engine: opus-tools (opusinfo, opusdec), an Ogg page walker written here, and Python's JSON reader.

usage: check_recording.py --drive ENGINE_DRIVE [--expect-gap TRACK|REASON|FROM|TO|DETAIL]...
                          [--expect-chunks TRACK:N]... [--expect-rate R] [--killed] -- DRIVE_ARGS...
"""
import argparse
import hashlib
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile

TRACKS = ("local_mic", "remote_audio")
REASONS = {"device_change", "sleep", "recorder_crash", "paused_by_user", "disk_full", "permission_denied",
           "stream_error", "track_late_start", "other"}
EVENTS = {"start", "segment", "chunk_open", "chunk", "gap", "track_stop", "pause", "resume", "hb", "note",
          "abandoned", "final", "renumber"}
CHUNK_NAME = re.compile(r"^(local_mic|remote_audio)-(\d{6})\.ogg$")

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


# ---- Ogg pages ----

def crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


CRC = crc_table()


def ogg_crc(data):
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC[((crc >> 24) & 0xFF) ^ b]
    return crc


def pages(data):
    at = 0
    while at < len(data):
        if data[at:at + 4] != b"OggS" or data[at + 4] != 0:
            raise ValueError(f"no page at {at}")
        flags, granule, serial, seq, crc, nseg = struct.unpack_from("<BqIIIB", data, at + 5)
        lacing = data[at + 27:at + 27 + nseg]
        body = at + 27 + nseg
        size = sum(lacing)
        raw = bytearray(data[at:body + size])
        raw[22:26] = b"\0\0\0\0"
        packets, start, length = [], body, 0
        for v in lacing:
            length += v
            if v < 255:
                packets.append(data[start:start + length])
                start += length
                length = 0
        yield dict(flags=flags, granule=granule, serial=serial, seq=seq, crc_ok=ogg_crc(raw) == crc,
                   packets=packets, open_packet=length > 0)
        at = body + size


def walk_chunk(path, frames):
    data = open(path, "rb").read()
    ps = list(pages(data))
    name = os.path.basename(path)
    check(len(ps) >= 3, f"{name}: {len(ps)} pages")
    serials = {p["serial"] for p in ps}
    check(len(serials) == 1 and 0 not in serials, f"{name}: serials {serials}")
    for i, p in enumerate(ps):
        check(p["crc_ok"], f"{name}: page {i} CRC")
        check(p["seq"] == i, f"{name}: page {i} sequence {p['seq']}")
        check(not p["flags"] & 1 and not p["open_packet"], f"{name}: page {i} continues a packet")
    head = ps[0]
    check(head["flags"] == 2 and head["granule"] == 0 and len(head["packets"]) == 1, f"{name}: first page")
    oh = head["packets"][0]
    check(len(oh) == 19 and oh[:8] == b"OpusHead", f"{name}: OpusHead")
    pre_skip, rate = struct.unpack_from("<HI", oh, 10)
    check(pre_skip == 312 and rate == 48000 and oh[9] == 1, f"{name}: OpusHead fields {pre_skip} {rate}")
    check(ps[1]["flags"] == 0 and ps[1]["granule"] == 0 and ps[1]["packets"][0][:8] == b"OpusTags", f"{name}: tags page")
    audio = ps[2:]
    granule = 0
    for p in audio[:-1]:
        check(p["flags"] == 0 and len(p["packets"]) == 50, f"{name}: audio page {p['seq']} has {len(p['packets'])} packets")
        granule += 48000
        check(p["granule"] == granule, f"{name}: page {p['seq']} granule {p['granule']}, want {granule}")
    last = audio[-1]
    check(last["flags"] == 4 and 1 <= len(last["packets"]) <= 51, f"{name}: last page")
    check(last["granule"] == frames + pre_skip, f"{name}: last granule {last['granule']}, want {frames + pre_skip}")
    packets = sum(len(p["packets"]) for p in audio)
    if frames == 1440000:
        check(len(ps) == 32 and packets == 1501, f"{name}: {len(ps)} pages, {packets} packets")
    return serials.pop()


# ---- opus-tools ----

def opusinfo(path, folder, track, t_start, frames):
    out = subprocess.run(["opusinfo", path], capture_output=True, text=True).stdout
    name = os.path.basename(path)
    check(not re.search(r"^(WARNING|ERROR)", out, re.M), f"{name}: opusinfo complains:\n{out}")
    for line in ("Pre-skip: 312", "Channels: 1", "Original sample rate: 48000 Hz",
                 "Encoded with Morvaglint recorder 0.1.0 (libopus)",
                 f"\tMORVAGLINT_RECORDING={folder}", f"\tMORVAGLINT_TRACK={track}",
                 "Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"):
        check(line in out, f"{name}: opusinfo lacks {line!r}")
    m = re.search(r"^\tMORVAGLINT_T_START=(.*)$", out, re.M)
    check(m and float(m.group(1)) == t_start, f"{name}: T_START {m and m.group(1)} vs {t_start}")
    if frames == 1440000:
        check("Playback length: 0m:30.000s" in out, f"{name}: playback length")


def decoded_samples(path, tmp):
    wav = os.path.join(tmp, "out.wav")
    subprocess.run(["opusdec", "--quiet", "--float", "--rate", "48000", path, wav], check=True,
                   capture_output=True)
    data = open(wav, "rb").read()
    at, channels, bits, count = 12, 1, 32, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if cid == b"fmt ":
            channels, bits = struct.unpack_from("<H", data, at + 10)[0], struct.unpack_from("<H", data, at + 22)[0]
        if cid == b"data":
            size = min(size, len(data) - at - 8)
            count = size // (channels * bits // 8)
            break
        at += 8 + size + (size & 1)
    os.unlink(wav)
    return count


# ---- JSON text ----

def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise ValueError(f"keys not sorted: {keys}")
    return dict(pairs)


def outside_strings(text):
    out, in_string, escaped = [], False, False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        else:
            out.append(ch)
    return "".join(out)


def decimals_ok(value):
    if isinstance(value, float):
        return round(value, 6) == value
    if isinstance(value, dict):
        return all(decimals_ok(v) for v in value.values())
    if isinstance(value, list):
        return all(decimals_ok(v) for v in value)
    return True


def check_journal(folder, manifest, expect_final):
    text = open(os.path.join(folder, "journal.jsonl"), encoding="utf-8").read()
    check(text.endswith("\n"), "journal: last line unterminated")
    lines = []
    for i, line in enumerate(text.split("\n")[:-1], 1):
        try:
            lines.append(json.loads(line, object_pairs_hook=sorted_pairs))
        except ValueError as e:
            check(False, f"journal line {i}: {e}")
            continue
        check(" " not in outside_strings(line), f"journal line {i} not compact")
        check("\\/" not in line, f"journal line {i} escapes a slash")
        check(lines[-1].get("ev") in EVENTS, f"journal line {i}: ev {lines[-1].get('ev')}")
    first = lines[0]
    check(first["ev"] == "start" and type(first["t"]) is int and first["t"] == 0, "journal: start line")
    check(len(first["meta"]) == 21, f"journal: meta has {len(first['meta'])} keys")
    for track in TRACKS:
        chunks = [l for l in lines if l["ev"] == "chunk" and l["track"] == track]
        listed = [c for c in manifest["chunks"] if c["track"] == track]
        check(len(chunks) == len(listed), f"journal: {track} has {len(chunks)} chunk lines, manifest {len(listed)}")
        for seq, (line, entry) in enumerate(zip(chunks, listed)):
            check(line["seq"] == seq and line["file"] == f"{track}-{seq:06d}.ogg", f"journal: {track} chunk {seq}")
            check({k: line[k] for k in entry} == entry, f"journal: {track} chunk {seq} differs from the manifest")
    beats = [l["t"] for l in lines if l["ev"] == "hb"]
    check(all(b - a >= 5.0 for a, b in zip(beats, beats[1:])), f"journal: heartbeats {beats}")
    last = lines[-1]
    if expect_final:
        check(last["ev"] == "final", f"journal: last line {last['ev']}")
        check(last.get("chunks") == len(manifest["chunks"]) and last.get("gaps") == len(manifest["gaps"])
              and last.get("duration_s") == manifest["duration_s"] and last.get("ended_by") == "user"
              and last.get("recovered") is False, f"journal: final line {last}")
    else:
        check(all(l["ev"] not in ("final", "abandoned") for l in lines), "journal: a killed recording ended")
    return lines


def check_manifest(folder, final):
    path = os.path.join(folder, "manifest.json")
    text = open(path, encoding="utf-8").read()
    check(text.endswith("}\n") and not text.endswith("\n\n"), "manifest: not one trailing line feed")
    check("\\/" not in text and "\n  " in text, "manifest: not pretty or escapes a slash")
    m = json.loads(text, object_pairs_hook=sorted_pairs)
    check(len(m) == 15 and m["schema"] == "manifest.v1", f"manifest: {len(m)} keys")
    check(m["recording_id"] == os.path.basename(folder), "manifest: recording_id")
    check(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", m["started_at"]), "manifest: started_at")
    check(all(len(t) == 6 and t["bitrate_kbps"] == 32 and t["channels"] == 1 and t["codec"] == "opus"
              and t["container"] == "ogg" and t["sample_rate"] == 48000 for t in m["tracks"]), "manifest: tracks")
    check(m["chunks"] == sorted(m["chunks"], key=lambda c: (c["track"], c["seq"])), "manifest: chunk order")
    check(m["gaps"] == sorted(m["gaps"], key=lambda g: (g["track"], g["from"])), "manifest: gap order")
    check(decimals_ok(m), "manifest: a time with more than 6 decimals")
    check(m["final"] is final, f"manifest: final {m['final']}")
    if not final:
        check(m["ended_at"] is None and m["duration_s"] is None and m["detection"]["ended_by"] is None,
              "manifest: interim with end fields")
    return m


def check_timeline(manifest, running_at_end):
    duration = manifest["duration_s"]
    for track in TRACKS:
        pieces = sorted([(c["t_start"], c["t_end"]) for c in manifest["chunks"] if c["track"] == track] +
                        [(g["from"], g["to"]) for g in manifest["gaps"] if g["track"] == track])
        cursor = 0.0
        for start, end in pieces:
            check(start >= cursor - 2e-6, f"timeline {track}: overlap at {start} (cursor {cursor})")
            check(start <= cursor + 0.05 + 1e-6, f"timeline {track}: undeclared hole {cursor}..{start}")
            cursor = max(cursor, end)
        if duration is not None:
            check(duration - cursor <= (0.25 if running_at_end else 0.05) + 1e-6, f"timeline {track}: tail {cursor}..{duration}")
            check(all(duration >= e for _, e in pieces), f"timeline {track}: beyond the duration")
    for g in manifest["gaps"]:
        check(g["reason"] in REASONS, f"gap reason {g['reason']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drive", required=True)
    ap.add_argument("--expect-gap", action="append", default=[])
    ap.add_argument("--expect-chunks", action="append", default=[])
    ap.add_argument("--expect-rate", type=int)
    ap.add_argument("--killed", action="store_true")
    ap.add_argument("drive_args", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    drive_args = [a for a in args.drive_args if a != "--"]

    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.Popen([args.drive, "record", os.path.join(tmp, "recordings")] + drive_args,
                                stdout=subprocess.PIPE, text=True)
        out, _ = proc.communicate()
        folder = out.split("\n")[0]
        if args.killed:
            check(proc.returncode == -signal.SIGKILL, f"engine-drive exit {proc.returncode}, want SIGKILL")
        elif proc.returncode != 0:
            sys.exit(f"engine-drive failed with {proc.returncode}")
        fed = [l for l in out.split("\n")[1:] if l]
        check(fed and all(re.match(r"^fed (local_mic|remote_audio) \d+\.\d+$", l) for l in fed), "fed lines")

        # Folder hygiene and modes.
        chunks_dir = os.path.join(folder, "chunks")
        names = sorted(os.listdir(chunks_dir))
        committed = [n for n in names if CHUNK_NAME.match(n)]
        leftovers = [n for n in names if n not in committed]
        if args.killed:
            check(all(n.startswith(".open-") for n in leftovers), f"leftovers {leftovers}")
        else:
            check(not leftovers, f"leftovers {leftovers}")
        files = [os.path.join(folder, n) for n in ("journal.jsonl", "recording.lock", "manifest.json")]
        for p in files + [os.path.join(chunks_dir, n) for n in committed]:
            mode = os.stat(p).st_mode & 0o777
            check(mode == 0o600, f"{os.path.basename(p)}: mode {oct(mode)}")
        check(open(os.path.join(folder, "recording.lock")).read() == f"{proc.pid}\n", "lock file pid")

        manifest = check_manifest(folder, final=not args.killed)
        check_journal(folder, manifest, expect_final=not args.killed)
        check_timeline(manifest, running_at_end=True)

        # Manifest against files, and every chunk through independent readers.
        listed = {f"{c['track']}-{c['seq']:06d}.ogg": c for c in manifest["chunks"]}
        check(sorted(listed) == committed, f"manifest lists {sorted(listed)}, folder holds {committed}")
        serials = set()
        decoded = {t: 0 for t in TRACKS}
        for name, c in sorted(listed.items()):
            path = os.path.join(chunks_dir, name)
            data = open(path, "rb").read()
            check(hashlib.sha256(data).hexdigest() == c["sha256"] and len(data) == c["bytes"], f"{name}: hash/size")
            samples = decoded_samples(path, tmp)
            decoded[c["track"]] += samples
            span = c["t_end"] - c["t_start"]
            if args.expect_rate in (None, 48000):
                check(abs(span - samples / 48000) <= 1e-6 + 1e-9, f"{name}: decodes {samples}, manifest says {span} s")
            serials.add(walk_chunk(path, samples))
            opusinfo(path, os.path.basename(folder), c["track"], c["t_start"], samples)
        if len(serials) < len(listed):
            print(f"note: serial collision among {len(listed)} chunks", file=sys.stderr)

        for spec in args.expect_chunks:
            track, n = spec.split(":")
            got = sum(1 for c in manifest["chunks"] if c["track"] == track)
            check(got == int(n), f"{track}: {got} chunks, want {n}")
        for spec in args.expect_gap:
            track, reason, start, end, detail = spec.split("|")
            match = [g for g in manifest["gaps"] if g["track"] == track and g["reason"] == reason
                     and abs(g["from"] - float(start)) < 1e-3 and abs(g["to"] - float(end)) < 1e-3
                     and g["detail"] == detail]
            check(len(match) == 1, f"no gap {spec} in {manifest['gaps']}")
        if args.expect_gap:
            check(len(manifest["gaps"]) == len(args.expect_gap), f"unexpected gaps {manifest['gaps']}")
        if args.expect_rate:
            journal = [json.loads(l) for l in open(os.path.join(folder, "journal.jsonl"))]
            rates = {l["rate"] for l in journal if l["ev"] == "segment"}
            check(rates == {args.expect_rate}, f"segment rates {rates}")
            fed_seconds = float(fed[-1].split()[2])
            for track in TRACKS:
                check(abs(decoded[track] - fed_seconds * 48000) <= 48, f"{track}: decoded {decoded[track]} samples")

    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
