"""Started by WebKitWebDriver in place of the app: runs the app with the driver's environment and
writes its exit status to a file (the driver keeps the status to itself). Usage:
exit_status.py STATUS_FILE APP [ARGS...]"""

import os
import signal
import subprocess
import sys

status_file, app = sys.argv[1], sys.argv[2:]
child = subprocess.Popen(app)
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
