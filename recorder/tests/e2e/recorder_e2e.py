#!/usr/bin/env python3
"""The real morvaglint-recorder, driven from outside against a private sound server.

usage: recorder_e2e.py --recorder PATH --source-dir DIR [--plain] [unittest arguments, e.g. Recording]

--plain runs on the sound server as a user sets one up by hand (scripts/sound-server --plain): idle null
sinks that render in 2 s blocks, no keep-alives.

Every group starts its own sound server (scripts/sound-server) and data directory, and stops every
process it started by its pid: the children it spawned directly, and the daemons the command line
detaches (this process is their subreaper, so they come back to it when the command line ends). Every
recording a group leaves is checked chunk by chunk with opusinfo, ffprobe and against its manifest.
"""
import argparse
import ctypes
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RECORDER = None
SOURCE_DIR = None
PLAIN = False
TRACKS = ("local_mic", "remote_audio")
REASONS = {"device_change", "sleep", "recorder_crash", "paused_by_user", "disk_full", "permission_denied",
           "stream_error", "track_late_start", "other"}
USAGE_FIRST = "morvaglint-recorder 0.1.0 \u2014 Morvaglint native recorder (two tracks: local_mic + remote_audio)"
SINE = "Sine source at 440 Hz"


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_pid(pid, grace=5.0):
    """Ends one process by its pid: SIGTERM, then SIGKILL after the grace time."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        if not alive(pid):
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            reap()
            if not alive(pid):
                return
            time.sleep(0.05)


def eventually(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Watch:
    """`status --watch` in the background: every line it prints, parsed, in order."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.process.stdout:
            try:
                value = json.loads(raw)
            except ValueError:
                value = {"unparsed": raw}
            with self.lock:
                self.lines.append(value)

    def events(self, **match):
        with self.lock:
            return [e for e in self.lines if all(e.get(k) == v for k, v in match.items())]

    def wait_for(self, timeout, **match):
        return eventually(lambda: self.events(**match), timeout)

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark, **match):
        with self.lock:
            return [e for e in self.lines[mark:] if all(e.get(k) == v for k, v in match.items())]


class World:
    """One group's sound server, folders, environment and processes."""

    def __init__(self, sound=True):
        self.tmp = tempfile.mkdtemp(prefix="mvg-e2e-")
        self.data = os.path.join(self.tmp, "data")
        self.children = []
        self.daemon_dirs = set()
        self.mounts = []
        self.server = None
        for sub in ("home", "tmp", "xdg"):
            os.mkdir(os.path.join(self.tmp, sub))
        env = dict(os.environ)
        env.pop("MORVAGLINT_DATA_DIR", None)
        env.update(HOME=os.path.join(self.tmp, "home"), TMPDIR=os.path.join(self.tmp, "tmp"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "xdg"), LC_ALL="C.UTF-8",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent", PULSE_PROP="")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["PULSE_SERVER"] = "unix:/nonexistent"
        self.env = env
        if sound:
            self.start_sound_server()

    def start_sound_server(self):
        self.server = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts/sound-server"),
                                        *(["--plain"] if PLAIN else []), "serve", os.path.join(self.tmp, "sound")],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env, text=True)
        line = self.server.stdout.readline().strip()
        if not line.startswith("PULSE_SERVER="):
            raise RuntimeError("the sound server did not start")
        self.env["PULSE_SERVER"] = line.split("=", 1)[1]
        self.env["HOME"] = os.path.join(self.tmp, "sound", "home")

    def close(self):
        for d in sorted(self.daemon_dirs):
            try:
                self.rq(d, ['{"cmd":"quit"}'], timeout=2)
            except OSError:
                pass
        for p in self.children:
            stop_pid(p.pid)
            p.wait()
            for stream in (p.stdout, p.stdin):
                if stream:
                    stream.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self._orphans():
            reap()
            time.sleep(0.05)
        for pid in self._orphans():
            stop_pid(pid)
        reap()
        if self.server:
            self.server.stdin.close()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                stop_pid(self.server.pid)
                self.server.wait()
            self.server.stdout.close()
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], check=False)
        subprocess.run(["rm", "-rf", self.tmp], check=False)

    def _orphans(self):
        """Processes that came back to us: daemons the command line detached, once it ended."""
        mine = str(os.getpid())
        ours = {p.pid for p in self.children} | ({self.server.pid} if self.server else set())
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[1] == mine and fields[0] != "Z" and int(entry) not in ours:
                found.append(int(entry))
        return found

    # ---- running things

    def rec(self, *args, data=True, timeout=60, env=None, cwd=None, check=None):
        argv = [RECORDER, *args]
        if data and "--data-dir" not in args:
            argv += ["--data-dir", self.data]
            self.daemon_dirs.add(self.data)
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                                env=env or self.env, cwd=cwd or self.tmp)
        if check is not None and result.returncode != check:
            raise AssertionError(f"{args}: exit {result.returncode}\nstdout: {result.stdout}\nstderr: {result.stderr}")
        return result

    def spawn(self, argv, env=None, **kwargs):
        p = subprocess.Popen(argv, env=env or self.env, cwd=self.tmp, **kwargs)
        self.children.append(p)
        return p

    def watch(self):
        p = self.spawn([RECORDER, "status", "--watch", "--data-dir", self.data], stdout=subprocess.PIPE, text=True,
                       errors="replace")
        w = Watch(p)
        if not w.wait_for(5, subscribed=True):
            raise AssertionError(f"no subscription: {w.lines}")
        return w

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=20, check=True).stdout

    def rq(self, data, lines, timeout=5):
        """Sends raw lines to a daemon's socket and returns every reply line, parsed."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(os.path.join(data, "recorder.sock"))
            s.sendall("".join(l + "\n" for l in lines).encode())
            buf, replies = b"", []
            while len(replies) < len(lines):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    replies.append(json.loads(line))
            return replies

    def daemon_pid(self, data=None):
        return self.rq(data or self.data, ['{"cmd":"ping"}'])[0]["pid"]

    def status(self):
        return json.loads(self.rec("status", "--json", check=0).stdout)

    def wait_recording(self, timeout=8, tracks=TRACKS):
        def ready():
            s = self.status()
            return all(s.get("tracks", {}).get(t, {}).get("state") == "recording" for t in tracks) and s
        s = eventually(ready, timeout, 0.2)
        if not s:
            raise AssertionError(f"tracks not recording: {self.status()}")
        return s

    def wait_chunks(self, per_track, timeout):
        def enough():
            s = self.status()
            return all(s["tracks"][t]["committed"] >= per_track for t in TRACKS) if "tracks" in s else False
        if not eventually(enough, timeout, 0.5):
            raise AssertionError(f"chunks not committed: {self.status()}")


# ---- independent checks of a recording folder

def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", path], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"ffprobe refuses {path}: {out.stderr}")
    return float(out.stdout.strip())


def check_recording(test, folder, final=True):
    """Every chunk: listed, the size and SHA-256 of the manifest, accepted by opusinfo and ffprobe with
    the manifest's duration; the manifest's gaps use known reasons and cover no chunk."""
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    test.assertEqual(manifest["final"], final, folder)
    chunk_dir = os.path.join(folder, "chunks")
    listed = set()
    for c in manifest["chunks"]:
        name = f"{c['track']}-{c['seq']:06d}.ogg"
        listed.add(name)
        path = os.path.join(chunk_dir, name)
        with open(path, "rb") as f:
            data = f.read()
        test.assertEqual(len(data), c["bytes"], name)
        test.assertEqual(hashlib.sha256(data).hexdigest(), c["sha256"], name)
        info = subprocess.run(["opusinfo", path], capture_output=True, text=True, timeout=30)
        test.assertEqual(info.returncode, 0, f"opusinfo {name}: {info.stdout}{info.stderr}")
        test.assertNotIn("WARNING", info.stdout + info.stderr, name)
        test.assertIn(f"MORVAGLINT_TRACK={c['track']}", info.stdout, name)
        # A chunk's span is its samples on the lesson clock: the device's drift (held within 2000 ppm) stretches
        # it, a packet rounds it.
        span = c["t_end"] - c["t_start"]
        test.assertAlmostEqual(ffprobe_duration(path), span, delta=0.02 + 0.0021 * span, msg=name)
    on_disk = {n for n in os.listdir(chunk_dir) if n.endswith(".ogg")}
    test.assertEqual(on_disk, listed, folder)
    for g in manifest["gaps"]:
        test.assertIn(g["reason"], REASONS)
        test.assertLess(g["from"], g["to"])
        for c in manifest["chunks"]:
            if c["track"] == g["track"]:
                test.assertFalse(c["t_start"] + 1e-3 < g["to"] and g["from"] + 1e-3 < c["t_end"],
                                 f"gap {g} overlaps chunk {c}")
    if final:
        test.assertGreaterEqual(manifest["duration_s"] + 1e-6, max((c["t_end"] for c in manifest["chunks"]), default=0))
    return manifest


class Group(unittest.TestCase):
    sound = True

    def setUp(self):
        self.w = World(self.sound)
        self.addCleanup(self.w.close)

    def start(self, *args):
        out = self.w.rec("start", *args, check=0).stdout
        m = re.fullmatch(r"recording ([0-9a-f-]{36})\n  dir (/\S+)\n", out)
        self.assertTrue(m, out)
        return m.group(1), m.group(2)

    def stop(self):
        out = self.w.rec("stop", check=0).stdout
        m = re.match(r"stopped: [\d.]+ s, \d+ chunks\n  manifest (/\S+/manifest\.json)\n", out)
        self.assertTrue(m, out)
        return out, os.path.dirname(m.group(1))


class CommandLine(Group):
    """Usage, errors, the commands that need no daemon, and where a daemon's files go."""
    sound = False

    def test_usage_and_unknown_commands(self):
        for args in ([], ["help"], ["-h"], ["--help"]):
            r = self.w.rec(*args, data=False, check=0)
            lines = r.stdout.split("\n")
            self.assertEqual(len(lines), 23, args)  # 22 lines and the final line feed
            self.assertEqual(lines[0], USAGE_FIRST)
            self.assertEqual(lines[-1], "")
            self.assertEqual(r.stderr, "")
        usage = r.stdout
        # Description columns start after 51 characters, continuation lines with 51 blanks.
        for line in usage.split("\n")[4:18]:
            if line.startswith(" " * 51):
                self.assertNotEqual(line[51], " ", line)
            elif not line.startswith("  simulate-device-change"):
                self.assertEqual(line[49:51], "  ", line)
                self.assertNotEqual(line[51], " ", line)
        for word in ("Start", "-x"):
            r = self.w.rec(word, data=False, check=1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, f"morvaglint-recorder: unknown command {word}\n\n" + usage)
        # "--help" is only a flag: with a command word, the command runs.
        self.assertEqual(self.w.rec("--help", "status", check=0).stdout, "daemon not running\n")

    def test_status_and_recover_without_a_daemon(self):
        for args, out in ((["status"], "daemon not running\n"),
                          (["status", "--watch"], "daemon not running\n"),
                          (["--json", "status"], '{\n  "state": "no_daemon"\n}\n'),
                          (["recover"], "nothing to recover\n")):
            r = self.w.rec(*args, check=0)
            self.assertEqual(r.stdout, out, args)
        self.assertEqual(json.loads(self.w.rec("recover", "--json", check=0).stdout), {"reports": []})
        for cmd in ("stop", "pause", "simulate-sleep"):
            r = self.w.rec(cmd, check=1)
            self.assertEqual(r.stdout, "")
            self.assertRegex(r.stderr, r"^morvaglint-recorder: connect .*/recorder\.sock: No such file or directory\n$")

    def test_socket_path_limit_counts_bytes(self):
        # "<dir>/recorder.sock" of 104 bytes, with a two-byte letter in it: 103 characters.
        base = os.path.join(self.w.tmp, "\u0436")
        long_dir = base + "a" * (104 - len("/recorder.sock") - len(base.encode()))
        self.assertEqual(len((long_dir + "/recorder.sock").encode()), 104)
        r = self.w.rec("start", "--data-dir", long_dir, check=1)
        self.assertEqual(r.stderr, f"morvaglint-recorder: socket path too long (104 > 103 bytes): "
                                   f"{long_dir}/recorder.sock \u2014 use a shorter --data-dir\n")
        self.assertFalse(os.path.exists(long_dir))
        self.assertEqual(self.w._orphans(), [])
        ok_dir = long_dir[:-1]
        self.w.daemon_dirs.add(ok_dir)
        out = self.w.rec("start", "--data-dir", ok_dir, check=0).stdout
        self.assertIn(f"  dir {ok_dir}/recordings/", out)

    def test_data_directory_rule(self):
        d1, d2 = os.path.join(self.w.tmp, "one"), os.path.join(self.w.tmp, "two")
        env = dict(self.w.env, MORVAGLINT_DATA_DIR=d1)
        self.w.daemon_dirs.update({d1, d2})
        self.w.rec("start", "--data-dir", d2, env=env, check=0)
        self.assertTrue(os.path.exists(os.path.join(d2, "daemon.lock")))
        self.assertTrue(os.path.isdir(os.path.join(d2, "recordings")))
        self.assertFalse(os.path.exists(d1))
        self.assertEqual(self.w.rec("status", "--data-dir", d1, env=env, check=0).stdout, "daemon not running\n")

        # An empty MORVAGLINT_DATA_DIR counts: the working directory.
        scratch = os.path.join(self.w.tmp, "scratch")
        os.mkdir(scratch)
        self.w.daemon_dirs.add(scratch)
        out = self.w.rec("start", data=False, env=dict(self.w.env, MORVAGLINT_DATA_DIR=""), cwd=scratch, check=0).stdout
        self.assertIn(f"  dir {scratch}/recordings/", out)
        self.assertTrue(os.path.exists(os.path.join(scratch, "daemon.lock")))

        # A relative --data-dir is made absolute before it reaches the daemon.
        rel_root = os.path.join(self.w.tmp, "rel")
        os.mkdir(rel_root)
        self.w.daemon_dirs.add(os.path.join(rel_root, "data"))
        out = self.w.rec("start", "--data-dir", "data", cwd=rel_root, check=0).stdout
        self.assertRegex(out, r"^recording \S+\n  dir " + re.escape(rel_root) + r"/data/recordings/\S+\n$")

        # Without either, the default under XDG_DATA_HOME.
        env = dict(self.w.env)
        default = os.path.join(env["XDG_DATA_HOME"], "Morvaglint")
        self.w.daemon_dirs.add(default)
        out = self.w.rec("start", data=False, env=env, check=0).stdout
        self.assertIn(f"  dir {default}/recordings/", out)

    def test_without_a_sound_server_the_recording_fails_cleanly(self):
        r = self.w.rec("start", check=0)
        self.assertRegex(r.stdout, r"^recording [0-9a-f-]{36}\n  dir /\S+\n$")
        # The start says at once that nothing is captured, and why; the exit status stays 0.
        self.assertEqual(r.stderr, "morvaglint-recorder: no sound server is reachable (Connection refused): nothing "
                                   "is captured yet; the recorder keeps trying and records as soon as one answers\n")
        status = self.w.status()
        self.assertEqual(status["state"], "recording")
        # Both tracks say why in the sound server's terms.
        refused = "cannot connect to the sound server: Connection refused"
        self.assertEqual(status["tracks"]["local_mic"]["down_detail"], refused)
        self.assertEqual(status["tracks"]["remote_audio"]["down_detail"], "create process tap failed: " + refused)
        r = self.w.rec("stop", check=1)
        self.assertTrue(r.stdout.startswith("error: no audio was captured on any track: "), r.stdout)
        self.assertEqual(self.w.status()["state"], "idle")


class Recording(Group):
    """A whole recording from the command line, with its daemon started on demand."""

    def test_start_status_pause_resume_stop(self):
        self.w.pactl("set-default-source", "sinemic")
        recording_id, folder = self.start("--role", "teacher")
        pid = self.w.daemon_pid()
        # The daemon runs detached in its own session and writes to a private log.
        self.assertEqual(os.getsid(pid), pid)
        log = os.path.join(self.w.data, "recorder.log")
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        with open(log) as f:
            self.assertRegex(f.readline(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z daemon 0\.1\.0 pid %d data %s\n$"
                             % (pid, re.escape(self.w.data)))
        self.assertEqual(folder, os.path.join(self.w.data, "recordings", recording_id))

        watch = self.w.watch()
        status = self.w.wait_recording()
        self.assertEqual(status["tracks"]["local_mic"]["device"], SINE)
        self.assertEqual(status["tracks"]["remote_audio"]["device"], "system audio (output: Speakers)")
        text = self.w.rec("status", check=0).stdout.split("\n")
        self.assertRegex(text[0], r"^state recording  mic permission authorized$")
        self.assertRegex(text[1], r"^recording %s  elapsed [\d.]+ s  chunks \d+  gaps \d+  sleep prevented 0$" % recording_id)
        self.assertRegex(text[2], r"^  local_mic: recording  %s  level -?[\d.]+ dB  peak -?[\d.]+ dB  chunk #0 [\d.]+ s$" % SINE)
        self.assertRegex(text[3], r"^  remote_audio: recording  system audio \(output: Speakers\)  level ")
        self.assertEqual(text[4:], [""])

        # While it records, the self-test refuses and makes nothing.
        r = self.w.rec("selftest", check=1)
        self.assertTrue(r.stdout.endswith("FAIL  a recording is in progress \u2014 stop it first "
                                          "(the test tone would end up in it)\n"), r.stdout)
        self.assertEqual(len(r.stdout.split("\n")), 5)
        self.assertEqual(os.listdir(self.w.env["TMPDIR"]), [])

        self.assertEqual(self.w.rec("pause", check=0).stdout, "ok\n")
        self.assertEqual(self.w.status()["state"], "paused")
        # Longer than the 2 s the test microphone runs ahead of the clock, so both tracks show the hole.
        time.sleep(3)
        self.assertEqual(json.loads(self.w.rec("resume", "--json", check=0).stdout), {"ok": True})
        self.w.wait_recording()
        self.assertTrue(watch.wait_for(5, event="status"))

        out, stopped_folder = self.stop()
        self.assertEqual(stopped_folder, folder)
        # The test microphone's lead can grow under load until it hides the pause; the system audio never leads.
        self.assertRegex(out, r"\n  gap remote_audio [\d.]+\u2013[\d.]+ s \([\d.]+ s\) paused_by_user paused by the user\n")
        for line in out.split("\n")[2:-1]:
            self.assertRegex(line, r"^  gap (local_mic|remote_audio) [\d.]+\u2013[\d.]+ s \([\d.]+ s\) [a-z_]+ \S")
        stopped = watch.wait_for(5, event="stopped")
        self.assertTrue(stopped, watch.lines)
        manifest = check_recording(self, folder)
        self.assertEqual(manifest["recorder_role"], "teacher")
        self.assertEqual(manifest["detection"]["ended_by"], "user_stop")
        self.assertEqual(manifest["detection"]["signals"][0]["detail"], "morvaglint-recorder start (CLI)")
        self.assertEqual(stopped[0]["manifest"], os.path.join(folder, "manifest.json"))
        self.assertEqual(len(stopped[0]["gaps"]), len(manifest["gaps"]))

        # Refusals print "error: ..." and end with 1; with --json the reply object.
        self.assertEqual(self.w.rec("stop", check=1).stdout, "error: not recording\n")
        self.assertEqual(json.loads(self.w.rec("stop", "--json", check=1).stdout),
                         {"error": "not recording", "ok": False})
        self.assertEqual(self.w.rec("start", "--role", "Teacher", check=1).stdout,
                         "error: role must be student or teacher\n")
        self.assertEqual(self.w.rec("stop", "--ended-by", "crash_recovery", check=1).stdout,
                         "error: ended_by must be session_ended | user_stop | not_a_lesson | app_quit\n")

        # The daemon outlived every command; "quit" ends it and its subscriber's stream.
        self.assertTrue(alive(pid))
        self.assertEqual(self.w.rec("quit", check=0).stdout, "ok\n")
        self.assertEqual(watch.process.wait(10), 0)
        self.assertTrue(eventually(lambda: not alive(pid), 5))
        self.assertFalse(os.path.exists(os.path.join(self.w.data, "recorder.sock")))


    def test_capture_starts_at_once_and_runs_without_jumps(self):
        # The system audio of a playing output and a microphone fed by another: the tracks start with the
        # recording, and a steady stream never counts as dropped.
        self.w.pactl("load-module", "module-sine", "sink=speakers", "frequency=440")
        self.w.pactl("load-module", "module-sine", "sink=micfeed", "frequency=660")
        self.start()
        self.w.wait_recording()
        time.sleep(4)
        _, folder = self.stop()
        manifest = check_recording(self, folder)
        for track in TRACKS:
            first = min(c["t_start"] for c in manifest["chunks"] if c["track"] == track)
            self.assertLess(first, 0.6, (track, manifest["gaps"]))
        self.assertEqual([g for g in manifest["gaps"] if g["detail"].startswith("stream jumped")], [], manifest["gaps"])


class CrashRecovery(Group):
    """A daemon killed mid-recording loses at most the open chunks; the rest is finalized."""

    def crash(self):
        self.w.pactl("set-default-source", "sinemic")
        recording_id, folder = self.start()
        self.w.wait_recording()
        self.w.wait_chunks(1, 40)
        pid = self.w.daemon_pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(eventually(lambda: not alive(pid), 5))
        self.assertTrue(os.path.exists(os.path.join(self.w.data, "recorder.sock")))
        return recording_id, folder

    def check_recovered(self, report, recording_id, folder):
        self.assertEqual(report["outcome"], "recovered", report)
        self.assertEqual(report["recording_id"], recording_id)
        self.assertEqual(report["dir"], folder)
        self.assertEqual(report["manifest"], os.path.join(folder, "manifest.json"))
        for key in ("duration_s", "lost_s", "salvaged_s"):
            self.assertIsInstance(report[key], (int, float), key)
        manifest = check_recording(self, folder)
        self.assertEqual(manifest["detection"]["ended_by"], "crash_recovery")
        for track in TRACKS:
            self.assertTrue([c for c in manifest["chunks"] if c["track"] == track and c["seq"] == 0], track)

    def test_recover_without_a_daemon(self):
        recording_id, folder = self.crash()
        r = self.w.rec("recover", check=0)
        self.assertTrue(r.stdout.startswith(f"{recording_id}: recovered"), r.stdout)
        self.assertEqual(self.w._orphans(), [])  # recovered here, no daemon started
        with open(os.path.join(folder, "manifest.json")) as f:
            self.assertTrue(json.load(f)["final"])
        self.assertEqual(self.w.rec("recover", check=0).stdout, "nothing to recover\n")
        self.assertEqual(json.loads(self.w.rec("recover", "--json", check=0).stdout), {"reports": []})
        with open(os.path.join(folder, "journal.jsonl")) as f:
            self.assertIn('"final"', f.read())
        self.check_recovered({"outcome": "recovered", "recording_id": recording_id, "dir": folder,
                              "manifest": os.path.join(folder, "manifest.json"), "duration_s": 0, "lost_s": 0,
                              "salvaged_s": 0}, recording_id, folder)

    def test_next_start_recovers(self):
        recording_id, folder = self.crash()
        # The next start replaces the stale socket with a new daemon, which recovers before it listens.
        new_id, new_folder = self.start()
        self.assertNotEqual(new_id, recording_id)
        status = self.w.status()
        self.assertEqual(len(status["recovered"]), 1, status)
        self.check_recovered(status["recovered"][0], recording_id, folder)
        with open(os.path.join(self.w.data, "recorder.log")) as f:
            log = f.read()
        self.assertLess(log.rindex("recover: " + recording_id), log.rindex("listening on"))
        self.assertEqual(os.stat(os.path.join(self.w.data, "recorder.sock")).st_mode & 0o777, 0o600)
        self.w.wait_recording()
        self.w.rec("recover", check=0)
        self.assertEqual(json.loads(self.w.rec("recover", "--json", check=0).stdout)["reports"][0]["outcome"], "live")
        _, stopped = self.stop()
        check_recording(self, stopped)


class SleepAndDevices(Group):
    """Simulated sleep, default-device changes and a stalled source during one recording."""

    def test_sleep_device_change_and_stall(self):
        self.w.pactl("set-default-source", "sinemic")
        self.start()
        watch = self.w.watch()
        self.w.wait_recording()

        # A stalled source: nothing for 2 s is a stream error, and the source is rebuilt once it delivers.
        # It comes first: a stall within seconds of a wake counts as part of the sleep.
        mark = watch.mark()
        self.w.pactl("suspend-source", "sinemic", "1")
        stall = eventually(lambda: [e for e in watch.since(mark, event="stream", track="local_mic", state="stopped")
                                    if e.get("reason") == "stream_error"], 8)
        self.assertTrue(stall, watch.lines[mark:])
        self.assertRegex(stall[0]["detail"], r"^no audio for \d+\.\d+ s$")
        self.w.pactl("suspend-source", "sinemic", "0")
        self.assertTrue(eventually(lambda: watch.since(mark, event="stream", track="local_mic", state="rebuilt"), 10))
        self.w.wait_recording()

        # Default input switched to a test device and back: two rebuilds, the recording goes on.
        mark = watch.mark()
        sim = self.w.rec("simulate-device-change", "--input", "--hold", "2", data=False, check=0)
        iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
        self.assertRegex(sim.stdout, r"^%s default input -> Morvaglint test input \(was %s\)\n%s default input -> %s \(restored\)\n$"
                         % (iso, SINE, iso, SINE))
        stopped = eventually(lambda: [e for e in watch.since(mark, event="stream", track="local_mic", state="stopped")
                                      if e.get("reason") == "device_change"], 5)
        self.assertTrue(stopped, watch.lines[mark:])
        self.assertEqual(stopped[0]["detail"], "default input changed to Morvaglint test input")
        self.assertTrue(eventually(lambda: [e for e in watch.since(mark, event="stream", track="local_mic", state="started")
                                            if e.get("device") == SINE], 8))
        self.assertNotIn("module-remap-source\tmaster=sinemic", self.w.pactl("list", "short", "modules"))
        self.assertEqual(self.w.pactl("get-default-source").strip(), "sinemic")
        self.w.wait_recording()

        # The default output likewise (no flag means the output).
        mark = watch.mark()
        self.w.rec("simulate-device-change", "--hold", "1", data=False, check=0)
        self.assertTrue(eventually(lambda: [e for e in watch.since(mark, event="stream", track="remote_audio", state="started")
                                            if e.get("device") == "system audio (output: Morvaglint test output)"], 8))
        self.assertEqual(self.w.pactl("get-default-sink").strip(), "speakers")
        self.w.wait_recording()

        # Sleep: both tracks stop, the wake restarts them, and the hole is declared as sleep.
        mark = watch.mark()
        # Longer than the 2 s the test microphone runs ahead of the clock, so both tracks show the hole.
        self.assertEqual(self.w.rec("simulate-sleep", "--seconds", "4", check=0).stdout, "ok\n")
        self.assertTrue(watch.wait_for(12, event="power", what="did_wake"))
        self.assertTrue(eventually(lambda: {e["track"] for e in watch.since(mark, event="gap", reason="sleep")} == set(TRACKS), 8),
                        watch.lines[mark:])
        self.assertEqual(len(watch.since(mark, event="track_stopped", reason="sleep")), 2)
        self.w.wait_recording()

        _, folder = self.stop()
        manifest = check_recording(self, folder)
        reasons = {(g["track"], g["reason"]) for g in manifest["gaps"]}
        # A device switch is declared only when its hole is longer than the ledger's tolerance, which a fast
        # rebuild can beat; the sleep always leaves one.
        self.assertLessEqual({("local_mic", "sleep"), ("remote_audio", "sleep")}, reasons)

    def test_interrupted_simulator_restores_the_default(self):
        self.w.pactl("set-default-source", "sinemic")
        for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            p = self.w.spawn([RECORDER, "simulate-device-change", "--input", "--hold", "30"], stdout=subprocess.PIPE,
                             text=True)
            self.assertIn("default input -> Morvaglint test input", p.stdout.readline())
            self.assertTrue(self.w.pactl("get-default-source").startswith("app.morvaglint.devsim."))
            p.send_signal(sig)
            self.assertEqual(p.wait(10), code)
            self.assertEqual(self.w.pactl("get-default-source").strip(), "sinemic")
            self.assertNotIn("app.morvaglint.devsim.", self.w.pactl("list", "short", "modules"))
        # One killed outright leaves its device behind; the next run removes it first.
        p = self.w.spawn([RECORDER, "simulate-device-change", "--input", "--hold", "30"], stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        p.kill()
        p.wait(10)
        self.assertIn("app.morvaglint.devsim.", self.w.pactl("list", "short", "modules"))
        self.w.rec("simulate-device-change", "--input", "--hold", "0", data=False, check=0)
        self.assertNotIn("app.morvaglint.devsim.", self.w.pactl("list", "short", "modules"))

    def test_devices_and_microphone_users(self):
        self.w.pactl("set-default-source", "sinemic")
        self.assertEqual(self.w.rec("devices", check=0).stdout,
                         f"input:  {SINE} (virtual, 1 ch, 48000.0 Hz)\noutput: Speakers (virtual)\n"
                         "microphone permission: authorized\napps using the microphone (recorder excluded): none\n")
        info = json.loads(self.w.rec("devices", "--json", check=0).stdout)
        self.assertEqual(set(info), {"default_input", "default_output", "mic_permission", "mic_users", "model", "os"})
        self.assertEqual(info["default_input"]["sample_rate"], 48000)
        self.assertIsInstance(info["default_input"]["id"], int)

        # A call application capturing the microphone is listed; a recorder of the speakers is not.
        call = self.w.spawn(["parec", "-d", "sinemic"], env=dict(self.w.env, PULSE_PROP="application.process.binary=zoom"),
                            stdout=subprocess.DEVNULL)
        self.w.spawn(["parec", "-d", "speakers.monitor"], stdout=subprocess.DEVNULL)
        listed = eventually(lambda: json.loads(self.w.rec("devices", "--json", check=0).stdout)["mic_users"], 5, 0.2)
        self.assertEqual(listed, [{"bundle_id": "zoom", "pid": call.pid}])
        self.assertTrue(self.w.rec("devices", check=0).stdout.endswith(
            "apps using the microphone (recorder excluded): zoom\n"))
        self.start()
        self.w.wait_recording()
        self.assertIn("  mic in use by zoom\n", self.w.rec("status", check=0).stdout)
        check_recording(self, self.stop()[1])


class DiskFull(Group):
    """A nearly full disk suspends recording without losing a committed chunk."""

    def mount_tmpfs(self, megabytes):
        path = os.path.join(self.w.tmp, f"disk{megabytes}")
        os.mkdir(path)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m,mode=0700", "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest(f"no tmpfs can be mounted here ({r.stderr.strip()}): the disk-full checks are skipped")
        self.w.mounts.append(path)
        return path

    def test_disk_full(self):
        small = self.mount_tmpfs(90)
        r = self.w.rec("start", "--data-dir", small, check=1)
        self.w.daemon_dirs.add(small)
        self.assertRegex(r.stdout, r"^error: not enough disk space to record \((\d+) MB free\)\n$")
        self.assertLess(int(re.search(r"\((\d+) MB", r.stdout).group(1)), 100)

        self.w.data = self.mount_tmpfs(160)
        self.w.pactl("set-default-source", "sinemic")
        self.start()
        watch = self.w.watch()
        self.w.wait_recording()
        self.w.wait_chunks(1, 40)
        before = self.w.status()
        folder = before["dir"]
        with open(os.path.join(folder, "manifest.json")) as f:
            committed = json.load(f)["chunks"]
        self.assertTrue(committed)

        free = os.statvfs(self.w.data)
        filler = os.path.join(self.w.data, "filler")
        subprocess.run(["fallocate", "-l", str(free.f_bavail * free.f_frsize - 40 * 1000 * 1000), filler], check=True)
        suspended = eventually(lambda: [e for e in watch.events(event="warning")
                                        if re.fullmatch(r"disk almost full \(\d+ MB\): recording suspended", e["message"])], 15)
        self.assertTrue(suspended, watch.events(event="warning"))
        down = eventually(lambda: all(self.w.status()["tracks"][t].get("down_reason") == "disk_full" for t in TRACKS), 15)
        self.assertTrue(down, self.w.status())
        self.assertTrue(self.w.status()["disk_low"])

        os.unlink(filler)
        self.w.wait_recording(timeout=30)
        _, stopped = self.stop()
        manifest = check_recording(self, stopped)
        for c in committed:
            self.assertIn(c, manifest["chunks"])
        self.assertTrue([g for g in manifest["gaps"] if g["reason"] == "disk_full"])


class SelfTest(Group):
    """The sound self-test with its own recording: a tone and speech through both tracks."""

    def run_selftest(self, *args, timeout=90):
        return self.w.rec("selftest", "--seconds", "10", *args, timeout=timeout)

    def test_passes_and_cleans_up(self):
        self.w.pactl("set-default-source", "sinemic")
        r = self.run_selftest()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.split("\n")
        self.assertRegex(lines[0], r"^Morvaglint recorder selftest \(10 s\) \u2014 .+, Linux \S+$")
        self.assertEqual(lines[1:4], ["  output device: Speakers", f"  input device:  {SINE}",
                                      "  microphone permission: authorized"])
        self.assertRegex(r.stdout, r"\nPASS  remote_audio hears the output \(tone \+\d+ dB over baseline, speech -?[\d.]+ dBFS\)\n")
        self.assertRegex(r.stdout, r"\nPASS  local_mic records \(%s, room level -?[\d.]+ dBFS\)\n" % SINE)
        self.assertTrue(r.stdout.endswith("\nRESULT: PASS\n"), r.stdout)
        self.assertEqual(os.listdir(self.w.env["TMPDIR"]), [])

        r = self.run_selftest("--keep")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kept = re.search(r"\n  kept: (\S+)\n$", r.stdout).group(1)
        self.assertEqual(os.path.dirname(kept), self.w.env["TMPDIR"])
        self.assertRegex(os.path.basename(kept), r"^morvaglint-selftest-[0-9A-F]{8}$")
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o700)
        self.assertEqual(os.path.getsize(os.path.join(kept, "tone.wav")), 192044)
        (recording,) = os.listdir(os.path.join(kept, "recordings"))
        check_recording(self, os.path.join(kept, "recordings", recording))
        speech = float(re.search(r"\u00b7 speech (-?[\d.]+) dBFS\n", r.stdout).group(1))
        self.assertGreater(speech, -60)

    def test_silent_microphone_is_a_permission_class_failure(self):
        # The default input is "virtmic", which nothing plays into: digital silence. Below 10 s runs 10 s.
        r = self.w.rec("selftest", "--seconds", "5", timeout=90)
        self.assertTrue(r.stdout.startswith("Morvaglint recorder selftest (10 s) \u2014 "), r.stdout)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("\nFAIL  local_mic is digital silence (all zeros): permission missing, hardware mute, or the\n",
                      r.stdout)
        self.assertTrue(r.stdout.endswith("\nRESULT: FAIL\n"), r.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--plain", action="store_true")
    known, rest = parser.parse_known_args()
    global RECORDER, SOURCE_DIR, PLAIN
    RECORDER, SOURCE_DIR, PLAIN = os.path.abspath(known.recorder), known.source_dir, known.plain
    become_subreaper()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
