"""Start-up benchmark: the time from starting vlm-print-server to the page's first init_server call
(seen as the print endpoint accepting connections, which init_server starts), and the resident
memory of the idle application (its own process, and with WebKit's helper processes).

    python3 tests/e2e/bench_startup.py build/default/vlm-print-server [runs]

Runs the product program itself (no automation) under its own Xvfb and dbus-run-session, with a
fresh profile per run, holding /tmp/vlm-e2e.lock (the app binds 48378). Prints figures only."""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Display, hold_e2e_lock  # noqa: E402


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rollup_kib(pid, key):
    """A sum of /proc/PID/smaps_rollup: Pss (shared pages split between their users), Anonymous."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def find_app(session_pid, binary):
    name = os.path.basename(binary)[:15]
    for p in descendants(session_pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == name:
                    return p
        except OSError:
            pass
    return None


def one_run(binary, display, cache):
    profile = tempfile.mkdtemp(prefix="vlm-bench-")
    # A fresh profile, but the caches (fonts, shaders) of an installed desktop.
    env = dict(os.environ, DISPLAY=display.name, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               XDG_CONFIG_HOME=f"{profile}/config", XDG_DATA_HOME=f"{profile}/data",
               XDG_STATE_HOME=f"{profile}/state", XDG_CACHE_HOME=cache)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    started = time.monotonic()
    proc = subprocess.Popen(["dbus-run-session", "--", binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", 48378), timeout=0.05):
                    break
            except OSError:
                if time.monotonic() - started > 30:
                    raise RuntimeError("the print endpoint never answered")
                time.sleep(0.002)
        to_init = time.monotonic() - started
        time.sleep(3)  # idle
        app = find_app(proc.pid, binary)
        own = rss_kib(app) if app else 0
        total = own + sum(rss_kib(p) for p in descendants(app)) if app else 0
        pss = rollup_kib(app, "Pss") if app else 0
        anon = rollup_kib(app, "Anonymous") if app else 0
        return to_init, own, total, pss, anon
    finally:
        app = find_app(proc.pid, binary)
        if app:
            os.kill(app, signal.SIGTERM)
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait(10)
        # The next run needs the port: wait until this app is gone.
        while app and os.path.exists(f"/proc/{app}"):
            time.sleep(0.05)
        shutil.rmtree(profile, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    lock = hold_e2e_lock()
    display = Display()
    cache = tempfile.mkdtemp(prefix="vlm-bench-cache-")
    try:
        one_run(binary, display, cache)  # fills the caches; not counted
        results = [one_run(binary, display, cache) for _ in range(runs)]
    finally:
        display.close()
        shutil.rmtree(cache, ignore_errors=True)
    times = [r[0] * 1000 for r in results]
    own = [r[1] / 1024 for r in results]
    total = [r[2] / 1024 for r in results]
    print(f"runs: {runs}")
    print(f"start to first init_server: median {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f})")
    pss = [r[3] / 1024 for r in results]
    anon = [r[4] / 1024 for r in results]
    print(f"idle resident memory, application process: median {statistics.median(own):.1f} MB "
          f"(proportional share {statistics.median(pss):.1f} MB, "
          f"its own anonymous memory {statistics.median(anon):.1f} MB)")
    print(f"idle resident memory, with WebKit's web and network processes: "
          f"median {statistics.median(total):.1f} MB")


if __name__ == "__main__":
    main()
