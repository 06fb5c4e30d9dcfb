"""The bus daemon of the fake-* fixtures: a private one, on which nothing installed on the machine can
be started (testing/private-bus.conf names no service folder), so a test sees only the fixture."""
import os
import subprocess

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing", "private-bus.conf")


def start(folder, socket):
    """Starts a bus daemon on the socket folder/socket, its log in folder/bus.log. Returns the daemon and
    the address it printed, empty when it did not start."""
    with open(os.path.join(folder, "bus.log"), "wb") as log:
        daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + CONFIG, "--nofork", "--nopidfile",
             "--address=unix:path=" + os.path.join(folder, socket), "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=log)
    return daemon, daemon.stdout.readline().decode().strip()
