"""Started by WebKitWebDriver in place of the app: runs the app with the driver's environment and
writes its exit status to a file (the driver keeps the status to itself). Usage:
exit_status.py [--stdio=MODE] STATUS_FILE APP [ARGS...]
MODE: "inherit" (default: the app writes where this program does), "unread-pipe" (the app's
standard output is a pipe that stays open here and is never read) or "closed" (the app starts
with standard output and error closed, as `1>&- 2>&-` starts it)."""

import os
import signal
import subprocess
import sys

args = sys.argv[1:]
stdio = args.pop(0).split("=", 1)[1] if args[0].startswith("--stdio=") else "inherit"
status_file, app = args[0], args[1:]
popen_options = {}
if stdio == "unread-pipe":
    unread, popen_options["stdout"] = os.pipe()  # `unread` stays open for as long as the app runs
elif stdio == "closed":
    popen_options["preexec_fn"] = lambda: (os.close(1), os.close(2))
elif stdio != "inherit":
    sys.exit(f"exit_status.py: unknown --stdio mode {stdio}")
child = subprocess.Popen(app, **popen_options)
if "stdout" in popen_options:
    os.close(popen_options["stdout"])
# The driver ends the browser with a signal: pass it on and still record the status.
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(sig, lambda s, _f: child.send_signal(s))
while True:
    try:
        code = child.wait()
        break
    except InterruptedError:
        continue
tmp = status_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(code))
os.replace(tmp, status_file)
sys.exit(code if code >= 0 else 128 - code)
