"""What the whole-program benchmarks share: machine facts, the README's figure sections, measured child
processes, a private sound server and a daemon on its socket."""
import datetime
import json
import os
import platform
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
README = os.path.join(BENCH_DIR, "README.md")
TICK = os.sysconf("SC_CLK_TCK")


def build_dir():
    return os.environ.get("MORVAGLINT_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def recorder_program():
    return os.environ.get("MORVAGLINT_RECORDER") or os.path.join(build_dir(), "recorder", "cli", "morvaglint-recorder")


def machine_facts():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    load = os.getloadavg()
    return (f"{datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}; {cpu}, "
            f"{os.cpu_count()} vCPUs, {mem_kb // 1024 // 1024} GB RAM; Linux {platform.release()}; "
            f"load average {load[0]:.1f} when it began (the machine is shared)")


def command_line():
    argv = [os.path.relpath(sys.argv[0], SOURCE_DIR)] + sys.argv[1:]
    return " ".join(shlex.quote(a) for a in argv)


def update_readme(name, body):
    """Replaces the README's section between the markers of `name` (or appends one) with `body`."""
    begin, end = f"<!-- figures {name} -->", f"<!-- /figures {name} -->"
    with open(README) as f:
        text = f.read()
    block = f"{begin}\n{body.rstrip()}\n{end}"
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(README, "w") as f:
        f.write(text)
    print(f"figures written to {os.path.relpath(README, SOURCE_DIR)} ({name})")


def figures_header():
    return f"Measured {machine_facts()}.\n\n```\n{command_line()}\n```\n"


def measure(argv, stdin=None, stdout=subprocess.DEVNULL, env=None, cwd=None):
    """Runs argv to its end: (CPU seconds user+system, wall seconds, peak RSS in KB)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=cwd)
    _, err = b"", b""
    if p.stderr:
        err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {err.decode(errors='replace')}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss


def proc_cpu(pid):
    """CPU seconds (user+system) a live process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def stop_pid(pid, grace=10.0):
    """Ends one process we started, by its pid: SIGTERM, then SIGKILL after the grace time."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                return
            time.sleep(0.02)


class World:
    """A private sound server (plain: as a user sets one up by hand, see scripts/sound-server), a scratch
    folder and the environment the programs run in."""

    def __init__(self, sound=True, plain=False):
        self.tmp = tempfile.mkdtemp(prefix="mvg-bench-")
        self.children = []
        self.server = None
        for sub in ("home", "tmp", "xdg"):
            os.mkdir(os.path.join(self.tmp, sub))
        env = dict(os.environ)
        for key in ("MORVAGLINT_DATA_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"):
            env.pop(key, None)
        env.update(HOME=os.path.join(self.tmp, "home"), TMPDIR=os.path.join(self.tmp, "tmp"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "xdg"), LC_ALL="C.UTF-8",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent", PULSE_SERVER="unix:/nonexistent")
        self.env = env
        if sound:
            self.server = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts/sound-server")] +
                                           (["--plain"] if plain else []) + ["serve", os.path.join(self.tmp, "sound")],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
            line = self.server.stdout.readline().strip()
            if not line.startswith("PULSE_SERVER="):
                raise RuntimeError("the sound server did not start")
            env["PULSE_SERVER"] = line.split("=", 1)[1]
            env["HOME"] = os.path.join(self.tmp, "sound", "home")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("cwd", self.tmp)
        p = subprocess.Popen(argv, **kwargs)
        self.children.append(p)
        return p

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=20,
                              check=True).stdout

    def close(self):
        for p in reversed(self.children):
            if p.poll() is None:
                stop_pid(p.pid)
            p.wait()
        if self.server:
            self.server.stdin.close()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                stop_pid(self.server.pid)
            self.server.stdout.close()
        subprocess.run(["rm", "-rf", self.tmp], check=False)


class Daemon:
    """morvaglint-recorder's daemon, started directly (as the command line would spawn it)."""

    def __init__(self, world, data_dir):
        self.world = world
        self.data = data_dir
        self.socket = os.path.join(data_dir, "recorder.sock")
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self.log = open(os.path.join(data_dir, "recorder.log"), "ab")
        self.started = time.monotonic()
        self.process = world.spawn([recorder_program(), "daemon", "--data-dir", data_dir],
                                   stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    @property
    def pid(self):
        return self.process.pid

    def wait_ping(self, timeout=30.0, step=0.001):
        """Seconds from the spawn to the first answered "ping"; tries as fast as `step` allows."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.request({"cmd": "ping"}, timeout=timeout).get("ok"):
                    return time.monotonic() - self.started
            except (FileNotFoundError, ConnectionRefusedError):
                pass
            if self.process.poll() is not None:
                raise RuntimeError(f"the daemon ended with {self.process.returncode}; see {self.log.name}")
            time.sleep(step)
        raise RuntimeError("the daemon did not answer ping")

    def request(self, obj, timeout=30.0):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.socket)
            return Connection(s).call(obj)

    def connect(self, timeout=30.0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.socket)
        return Connection(s)

    def quit(self):
        try:
            self.request({"cmd": "quit"}, timeout=10)
        except OSError:
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            stop_pid(self.pid)
        self.log.close()


class Connection:
    """One NDJSON connection: call() sends a request and returns its reply; events are kept aside."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.events = []

    def close(self):
        self.sock.close()

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the daemon closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, obj):
        self.sock.sendall((json.dumps(obj) + "\n").encode())
        while True:
            reply = self.line()
            if "event" in reply:
                self.events.append((time.monotonic(), reply))
                continue
            return reply


def require(*programs):
    missing = [p for p in programs if not any(os.access(os.path.join(d, p), os.X_OK)
                                              for d in os.environ.get("PATH", "").split(":"))]
    if missing:
        sys.exit(f"missing programs: {', '.join(missing)} (scripts/setup installs them)")


def fmt_ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def speech_wav(path, seconds, rate):
    """espeak-ng reading a text over and over, resampled by sox to `rate`, mono float, `seconds` long."""
    text = ("The lesson begins with a short review of last week's homework. Then we read the new text "
            "aloud, one paragraph each, and talk about the words that were hard. Numbers one two three "
            "four five six seven eight nine ten. Questions, answers, and a little laughter. ")
    raw = path + ".espeak.wav"
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, text * 4], check=True,
                   stdout=subprocess.DEVNULL)
    # repeat to length, then resample: sox pads or trims to exactly `seconds`
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", "-e", "floating-point", "-b", "32", path,
                    "repeat", "200", "trim", "0", str(seconds)], check=True)
    os.unlink(raw)


def play_speech(world, seconds):
    """Speech into the test microphone ("micfeed", the default input's source) and into the speakers
    (whose monitor is the system audio), each from its own player, for `seconds`."""
    wav = os.path.join(world.tmp, "speech.wav")
    speech_wav(wav, seconds, 48000)
    for sink in ("micfeed", "speakers"):
        world.spawn(["paplay", "-d", sink, wav], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def recording_daemon(world, seconds):
    """Speech playing for `seconds` and more, and a daemon answering on a connection: (daemon, connection)."""
    play_speech(world, seconds + 60)
    daemon = Daemon(world, os.path.join(world.tmp, "data"))
    daemon.wait_ping()
    return daemon, daemon.connect()


def wait_recording(daemon, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = daemon.request({"cmd": "status"})
        tracks = s.get("tracks", {})
        if len(tracks) == 2 and all(t.get("state") == "recording" for t in tracks.values()):
            return s
        time.sleep(0.1)
    raise RuntimeError(f"the tracks did not start recording: {s}")
