"""End-to-end harness: drives the real window of vlm-print-server-e2e through WebKitWebDriver.

Python 3 standard library only. One test file is one ctest test (label e2e, run serially):

    from harness import App, main

    def test_title(app: App):
        assert app.title() == "Vellomar - Print Server"

    if __name__ == "__main__":
        main(globals())

`main` runs every `test_*` function of the file in order, each against a freshly started app with
a fresh profile (its own XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME below a
temporary folder, so the virtual printers, the log and the page's storage are the test's own). A
test that takes a second parameter (`def test_x(app, restart)`) may call `restart()` to end the
app and start it again on the same profile. The command line (ctest passes both):
    --app PATH          the vlm-print-server-e2e program
    --screenshots DIR   where screenshots go (build/default/e2e-screenshots/)
    -k NAME             run only the tests whose name contains NAME

What an App offers (see the class): `title()`, `window_rect()`, `call(cmd, args)` (a call through
the page bridge, answering {"ok": value} or {"error": text}), `run_js(body)` / `run_js_async(body)`
(a script in the page; the async one ends with `done(value)`), `wait_for(js_expression)`,
`wait_page_ready()` (the page has mounted into #app and is drawn), `wait_print_service()` (port 48378
accepts connections, so the page has called init_server),
`listen(event)` + `events(event)` (subscribe the page to an event and read what arrived),
`screenshot(name)` (the web view, and the whole virtual screen as NAME-screen.png), `xdotool(...)`,
`window_geometry()`, `windows(title)` / `wait_window(title)` / `wait_window_gone(title, id)` /
`focus_window(id)` (the desktop's top-level windows, such as dialogs), `press(selector)` (a real
pointer click through WebDriver), `clipboard()` (the X clipboard's text), `wait_frames()`,
`quit()` (ends the session; returns the app's exit status),
`wait_exit()` (waits for the app to end by itself; returns its exit status), `log_text()` (the
log file), `data_dir` / `state_dir` / `config_dir` (the profile's folders), `session_bus()` (the
address of the app's session bus; desktop_services.py stands in for the desktop's services there).

Everything runs under its own Xvfb display and dbus-run-session. The app binds the product's port
48378, so the whole run holds `flock /tmp/vlm-e2e.lock` (or runs under a process that holds it:
`flock /tmp/vlm-e2e.lock ctest -L e2e` works too). When a test fails, the driver's log (where the
app's standard output and error go) is printed and a screenshot named after the test is kept.
"""

import argparse
import base64
import fcntl
import inspect
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LOCK_FILE = "/tmp/vlm-e2e.lock"
PRODUCT_NAME = "Vellomar - Print Server"
CLIENT_TIMEOUT = 30  # seconds for one WebDriver request (a session that hangs must not hang us)
START_TIMEOUT = 30


class HarnessError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_members(pgid):
    """The living (not zombie) processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def ancestors():
    """The process ids of this process's parent, its parent, and so on."""
    found, pid = [], os.getppid()
    while pid > 1:
        found.append(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return found


def lock_holders(path):
    """The processes that hold a flock on `path` (not those still waiting for one)."""
    st = os.stat(path)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    holders = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device:
                holders.append(int(fields[4]))
    return holders


def hold_e2e_lock():
    """Holds LOCK_FILE while the app may bind port 48378; answers the open file to keep. A run
    started as `flock /tmp/vlm-e2e.lock ctest ...` already holds it through an ancestor: taking it
    again here would wait for ever on ourselves."""
    lock = open(LOCK_FILE, "a")
    if not set(lock_holders(LOCK_FILE)) & set(ancestors()):
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


class Display:
    """An Xvfb server of our own."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise HarnessError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, timeout=CLIENT_TIMEOUT):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise HarnessError(f"WebDriver {method} {path}: {e.code} {detail}") from None


class App:
    """One run of vlm-print-server-e2e, started through WebKitWebDriver."""

    def __init__(self, binary, profile, screenshots, display):
        self.binary = binary
        self.profile = profile
        self.screenshots = screenshots
        self.display = display
        self.config_dir = os.path.join(profile, "config")
        self.data_dir = os.path.join(profile, "data")
        self.state_dir = os.path.join(profile, "state")
        self.cache_dir = os.path.join(profile, "cache")
        self.status_file = os.path.join(profile, "exit-status")
        self.driver_log_path = os.path.join(profile, "driver.log")
        self.driver = None
        self.session = None
        self._start()

    # ---- start and end ----

    def _env(self):
        env = dict(os.environ)
        env.update({"DISPLAY": self.display.name, "XDG_CONFIG_HOME": self.config_dir,
                    "XDG_DATA_HOME": self.data_dir, "XDG_STATE_HOME": self.state_dir,
                    "XDG_CACHE_HOME": self.cache_dir, "NO_AT_BRIDGE": "1",
                    "GDK_BACKEND": "x11", "LIBGL_ALWAYS_SOFTWARE": "1"})
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def _start(self):
        for d in (self.config_dir, self.data_dir, self.state_dir, self.cache_dir):
            os.makedirs(d, exist_ok=True)
        if os.path.exists(self.status_file):
            os.remove(self.status_file)
        self.port = free_port()
        self.driver_log = open(self.driver_log_path, "ab")
        self.driver_proc = subprocess.Popen(
            ["dbus-run-session", "--", "WebKitWebDriver", f"--port={self.port}"],
            env=self._env(), stdout=self.driver_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            self.driver = WebDriver(self.port)
            deadline = time.monotonic() + START_TIMEOUT
            while True:
                try:
                    self.driver.request("GET", "/status", timeout=2)
                    break
                except (OSError, HarnessError):
                    if time.monotonic() > deadline or self.driver_proc.poll() is not None:
                        raise HarnessError("WebKitWebDriver did not start")
                    time.sleep(0.05)
            # The driver starts exactly the binary with exactly these arguments: a small wrapper
            # that keeps the app's exit status for the test.
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": sys.executable,
                "args": [os.path.join(HERE, "exit_status.py"), self.status_file, self.binary]}}}}
            started = self.driver.request("POST", "/session", caps, timeout=START_TIMEOUT)
            self.session = started["sessionId"]
            self.wait_for("document.readyState === 'complete'")
        except BaseException:
            # A start that fails leaves no driver, bus or app behind.
            self._stop_driver()
            raise

    def _path(self, suffix):
        return f"/session/{self.session}{suffix}"

    def quit(self):
        """Ends the session (the driver closes the window); returns the app's exit status."""
        if self.session is not None:
            try:
                self.driver.request("DELETE", self._path(""))
            except BaseException:
                self._stop_driver()
                raise
            finally:
                self.session = None
        return self._stop()

    def wait_exit(self, timeout=15):
        """Waits for the app to end by itself (a menu's Exit); returns its exit status."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.status_file):
            if time.monotonic() > deadline:
                raise HarnessError("the app did not end")
            time.sleep(0.05)
        self.session = None
        return self._stop()

    def _stop(self):
        deadline = time.monotonic() + 15
        while not os.path.exists(self.status_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        status = None
        if os.path.exists(self.status_file):
            with open(self.status_file) as f:
                status = int(f.read().strip() or "-1")
        self._stop_driver()
        return status

    def _stop_driver(self):
        """Ends the driver's process group (driver, session bus, app) and waits for it."""
        group = self.driver_proc.pid
        if self.driver_proc.poll() is None:
            os.killpg(group, signal.SIGTERM)
            try:
                self.driver_proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(group, signal.SIGKILL)
                self.driver_proc.wait()
        # The bus daemons, the driver and the app may outlive the group's leader.
        deadline = time.monotonic() + 10
        while group_members(group) and time.monotonic() < deadline:
            time.sleep(0.05)
        if group_members(group):
            os.killpg(group, signal.SIGKILL)
        self.driver_log.close()

    def session_bus(self):
        """The address of the app's session bus (dbus-run-session's), for a test that stands in
        for a desktop service there or talks to the app over it."""
        for pid in group_members(self.driver_proc.pid):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            except OSError:
                continue
            if b"DBUS_SESSION_BUS_ADDRESS" in env:
                return env[b"DBUS_SESSION_BUS_ADDRESS"].decode()
        raise HarnessError("the app's session bus is not found")

    def driver_output(self):
        with open(self.driver_log_path, "rb") as f:
            return f.read().decode(errors="replace")

    # ---- the page ----

    def title(self):
        return self.driver.request("GET", self._path("/title"))

    def window_rect(self):
        return self.driver.request("GET", self._path("/window/rect"))

    def run_js(self, body, *args):
        return self.driver.request("POST", self._path("/execute/sync"),
                                   {"script": body, "args": list(args)})

    def run_js_async(self, body, *args):
        """`body` ends by calling done(value)."""
        script = "const done = arguments[arguments.length - 1];\n" + body
        return self.driver.request("POST", self._path("/execute/async"),
                                   {"script": script, "args": list(args)})

    def call(self, cmd, args=None):
        """A call through the page bridge: {"ok": value} or {"error": text}."""
        return self.run_js_async(
            "window.webkit.messageHandlers.invoke.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v}), e => done({error: String(e && e.message || e)}));",
            cmd, args if args is not None else {})

    def wait_for(self, expression, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.run_js(f"return ({expression});")
            except HarnessError:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise HarnessError(f"timed out waiting for {expression}")
            time.sleep(0.1)

    def wait_page_ready(self, timeout=15):
        """The page's script has mounted its interface into the division "app", and the view has
        drawn it (a screenshot of the desktop taken at once shows the page, not an empty view)."""
        ready = self.wait_for("document.getElementById('app') && "
                              "document.getElementById('app').childElementCount > 0", timeout)
        self.wait_frames()
        return ready

    def wait_frames(self):
        """Two frames have been drawn since the call: the view shows what the page holds now."""
        self.run_js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def wait_print_service(self, timeout=15):
        """The print endpoint accepts connections (the page has called init_server)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", 48378), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise HarnessError("the print endpoint does not answer")
                time.sleep(0.05)

    def press(self, selector):
        """Clicks the first element that matches `selector` the way a person does: WebDriver moves
        the pointer there and presses the button, so the page sees a real user gesture (which the
        clipboard asks for; a script's element.click() is none)."""
        found = self.driver.request("POST", self._path("/element"),
                                    {"using": "css selector", "value": selector})
        element = next(iter(found.values()))
        self.driver.request("POST", self._path(f"/element/{element}/click"), {})

    def listen(self, event):
        """Subscribes the page to `event`; what arrives is kept in the page (see events())."""
        result = self.run_js_async("""
            const event = arguments[0];
            window.__e2eEvents = window.__e2eEvents || {};
            window.__e2eEvents[event] = [];
            const previous = window.__vlmDispatchEvent;
            const id = 900000 + Object.keys(window.__e2eEvents).length;
            const handlers = window.__e2eHandlers = window.__e2eHandlers || {};
            handlers[id] = (e) => window.__e2eEvents[e.event].push(e);
            if (!window.__e2eHooked) {
              window.__e2eHooked = true;
              Object.defineProperty(window, '__vlmDispatchEvent', {configurable: true, value:
                (hid, e) => handlers[hid] ? handlers[hid](e) : (previous && previous(hid, e))});
            }
            window.webkit.messageHandlers.invoke.postMessage(
                {cmd: 'plugin:event|listen', args: {event, target: {kind: 'Any'}, handler: id}})
              .then(v => done({ok: v}), e => done({error: String(e)}));""", event)
        if "error" in result:
            raise HarnessError(f"listen {event}: {result['error']}")
        return result["ok"]

    def events(self, event):
        return self.run_js("return (window.__e2eEvents || {})[arguments[0]] || [];", event)

    def screenshot(self, name):
        os.makedirs(self.screenshots, exist_ok=True)
        # The view may still show an older frame right after a change.
        self.wait_frames()
        png = base64.b64decode(self.driver.request("GET", self._path("/screenshot")))
        path = os.path.join(self.screenshots, f"{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        self.screen_shot(name + "-screen")
        return path

    def screen_shot(self, name):
        """The whole virtual screen (menus and message boxes included)."""
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, f"{name}.png")
        subprocess.run(["import", "-display", self.display.name, "-window", "root", path],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    # ---- the desktop ----

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *map(str, args)], env={**os.environ,
                             "DISPLAY": self.display.name}, capture_output=True, text=True,
                             timeout=20)
        return out.stdout.strip()

    def windows(self, title):
        """The ids of the visible top-level windows with this title (no waiting)."""
        return self.xdotool("search", "--onlyvisible", "--name", f"^{title}$").split()

    def wait_window(self, title, exclude=(), timeout=15):
        """The id of a visible window with this title that is not in `exclude`, once there is one."""
        deadline = time.monotonic() + timeout
        while True:
            fresh = [w for w in self.windows(title) if w not in exclude]
            if fresh:
                return fresh[0]
            if time.monotonic() > deadline:
                raise HarnessError(f"no window {title!r}")
            time.sleep(0.05)

    def wait_window_gone(self, title, wid, timeout=15):
        deadline = time.monotonic() + timeout
        while wid in self.windows(title):
            if time.monotonic() > deadline:
                raise HarnessError(f"window {wid} is still shown")
            time.sleep(0.05)

    def focus_window(self, wid, timeout=15):
        """Gives the window the keyboard and waits until the X server says it has it. There is no
        window manager: nothing else moves the focus, but a window that was only just mapped may
        refuse it for a moment."""
        deadline = time.monotonic() + timeout
        while True:
            self.xdotool("windowfocus", "--sync", wid)
            if self.xdotool("getwindowfocus") == wid:
                return
            if time.monotonic() > deadline:
                raise HarnessError(f"window {wid} does not take the keyboard")
            time.sleep(0.05)

    def clipboard(self):
        """What the X clipboard holds, read as another program would paste it."""
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                             env={**os.environ, "DISPLAY": self.display.name},
                             capture_output=True, timeout=20)
        if out.returncode != 0:
            raise HarnessError(f"xclip: {out.stderr.decode(errors='replace').strip()}")
        return out.stdout.decode("utf-8")

    def window_geometry(self, title=PRODUCT_NAME):
        """(x, y, width, height) of the top-level window with this title."""
        wid = self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
        values = dict(line.split("=") for line in
                      self.xdotool("getwindowgeometry", "--shell", wid).splitlines())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def log_text(self):
        path = os.path.join(self.state_dir, "com.vellomar.printserver", "logs",
                            f"{PRODUCT_NAME}.log")
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()


def main(namespace):
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("-k", default="")
    options = parser.parse_args()
    tests = [(n, f) for n, f in namespace.items()
             if n.startswith("test_") and callable(f) and options.k in n]
    lock = hold_e2e_lock()  # the app binds port 48378
    display = Display()
    failures = 0
    try:
        for name, test in tests:
            profile = tempfile.mkdtemp(prefix="vlm-e2e-")
            apps = []

            def start():
                apps.append(App(options.app, profile, options.screenshots, display))
                return apps[-1]

            def restart():
                status = apps[-1].quit()
                if status != 0:
                    raise HarnessError(f"the app ended with status {status} before the restart")
                return start()

            began = time.monotonic()
            try:
                app = start()
                params = inspect.signature(test).parameters
                test(app, restart) if len(params) > 1 else test(app)
                print(f"PASS {name} ({time.monotonic() - began:.1f} s)")
            except Exception:
                failures += 1
                print(f"FAIL {name}")
                traceback.print_exc()
                if apps:
                    try:
                        if apps[-1].session:
                            apps[-1].screenshot(f"FAILED-{name}")
                    except Exception:
                        pass
                    print("---- driver log (app output) ----")
                    print(apps[-1].driver_output())
            finally:
                for a in apps:
                    try:
                        if a.driver_proc.poll() is None:
                            a.quit()
                    except Exception:
                        pass
                shutil.rmtree(profile, ignore_errors=True)
    finally:
        display.close()
        lock.close()
    print(f"{len(tests) - failures} of {len(tests)} passed")
    sys.exit(1 if failures or not tests else 0)
