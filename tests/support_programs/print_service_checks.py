#!/usr/bin/env python3
"""Checks a built vlm-print-service from outside, over loopback HTTP.

    print_service_checks.py [--printed-pages DIR] -- COMMAND...

COMMAND starts the service (the Linux program, or Wine and the Windows one); the checks add
"--port 0 --address 127.0.0.1", read the port from the service's log line and talk to it.
With --printed-pages, the folder where the service's pages land is checked for a printed page.
Needs the standard library only.
"""

import argparse
import base64
import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

from check_tally import Check
from png_file import rgba_png

LISTENING = re.compile(r"listening on port (\d+)")
CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
    ("Access-Control-Allow-Headers", "Content-Type"),
]


def png(width, height, rgba=(0x33, 0x66, 0xCC, 0xFF)):
    """A plain PNG image of one colour."""
    return rgba_png(width, height, (b"\x00" + bytes(rgba) * width) * height)


def lower_descriptor_limit():
    """Starts the service with a soft descriptor limit below its hard one (Linux)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))


class Service:
    def __init__(self, command):
        # Under Wine the process is the loader, whose limits say nothing of the program's.
        self.native = sys.platform.startswith("linux") and os.path.basename(command[0]) != "wine"
        self.process = subprocess.Popen(
            command + ["--port", "0", "--address", "127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=lower_descriptor_limit if self.native else None)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        deadline = time.monotonic() + 90
        while self.port is None:
            line = self.next_line(deadline)
            if line is None:
                raise SystemExit("the service did not start listening:\n" + "\n".join(self.log))
            found = LISTENING.search(line)
            if found:
                self.port = int(found.group(1))

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, deadline):
        try:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if line is not None:
            self.log.append(line)
        return line

    def wait_for_line(self, text, seconds=60):
        """Waits for a log line that contains text; gives it or None."""
        for line in self.log:
            if text in line:
                return line
        deadline = time.monotonic() + seconds
        while True:
            line = self.next_line(deadline)
            if line is None or text in line:
                return line

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def stop(self):
        self.process.kill()
        self.process.wait()


class Checks(Check):
    def __init__(self, service):
        super().__init__()
        self.service = service

    def request(self, method, path, body=None, headers=None, connection=None):
        conn = connection or self.service.connect()
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        data = answer.read()
        if connection is None:
            conn.close()
        return answer, data

    def expect_cors(self, what, answer):
        got = [(name, answer.getheader(name)) for name, _ in CORS]
        self.expect(what + ": CORS headers", got == CORS, got)

    def expect_print_answer(self, what, answer, data, status, message_start):
        self.expect(what + ": status", answer.status == status, (answer.status, data[:300]))
        self.expect_cors(what, answer)
        try:
            body = json.loads(data)
        except ValueError:
            self.expect(what + ": JSON body", False, data[:300])
            return None
        self.expect(what + ": members in order", list(body) == ["success", "message", "job_id"],
                    body)
        self.expect(what + ": success", body.get("success") is (status == 200), body)
        self.expect(what + ": message", str(body.get("message")).startswith(message_start), body)
        if status == 200:
            self.expect(what + ": job id", re.fullmatch(r"\d+", str(body.get("job_id"))), body)
            self.expect(what + ": content type",
                        answer.getheader("Content-Type") == "application/json",
                        answer.getheader("Content-Type"))
        else:
            self.expect(what + ": no job id", body.get("job_id", 0) is None, body)
            self.expect(what + ": no content type", answer.getheader("Content-Type") is None,
                        answer.getheader("Content-Type"))
        return body

    def routes(self):
        for method, path in [("GET", "/"), ("HEAD", "/"), ("POST", "/print"), ("POST", "//")]:
            answer, data = self.request(method, path, body=b"" if method == "POST" else None)
            what = f"{method} {path}"
            self.expect(what + ": 404", answer.status == 404, answer.status)
            if method != "HEAD":
                self.expect(what + ": body", data == b"Endpoint not found", data)
            self.expect_cors(what, answer)
            self.expect(what + ": no content type", answer.getheader("Content-Type") is None,
                        answer.getheader("Content-Type"))
        answer, data = self.request("OPTIONS", "/anything")
        self.expect("OPTIONS: 200, empty", (answer.status, data) == (200, b""), answer.status)
        self.expect_cors("OPTIONS", answer)

    def bad_requests(self):
        answer, data = self.request("POST", "/?id=7", body=b"")
        self.expect_print_answer("empty body", answer, data, 400,
                                 "Invalid request format: Missing 'img' parameter")
        answer, data = self.request("POST", "/", body=b'{"img": "x"}',
                                    headers={"Content-Type": "application/json"})
        self.expect_print_answer("JSON naming img", answer, data, 400,
                                 "Invalid request format: Missing 'img' parameter")
        answer, data = self.request("POST", "/", body=b'{"image": "a=b="}')
        self.expect_print_answer("bad base64", answer, data, 500,
                                 "Print failed: Failed to decode base64: Invalid symbol 61, offset 1.")

    def failed_job(self):
        # Decodes, but is no image: the job fails at the imaging step.
        body = json.dumps({"image": base64.b64encode(b"no image at all").decode()})
        answer, data = self.request("POST", "/", body=body.encode())
        self.expect_print_answer("job that fails", answer, data, 500, "Print failed: ")

    def printed_jobs(self):
        badge = base64.b64encode(png(62, 100)).decode()
        answer, data = self.request("POST", "/", body=json.dumps({"image": badge}).encode(),
                                    headers={"Content-Type": "application/json"})
        self.expect_print_answer("printed job", answer, data, 200, "Print job sent to ")
        self.expect("printed job: log line",
                    self.service.wait_for_line("Print job completed successfully") is not None,
                    "\n".join(self.service.log[-20:]))
        form = "img=" + urllib.parse.quote("data:image/png;base64," + badge, safe="")
        answer, data = self.request(
            "POST", "/", body=form.encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.expect_print_answer("form post with a data URL", answer, data, 200,
                                 "Print job sent to ")

    def descriptor_limit(self):
        # Started with a soft limit below the hard one: the service raises it to the hard one, so
        # that many connections at once do not run it out of descriptors.
        if not self.service.native:
            return
        with open(f"/proc/{self.service.process.pid}/limits") as limits:
            row = next(line for line in limits if line.startswith("Max open files"))
        soft, hard = row.split()[3:5]
        self.expect("descriptor limit raised to the hard one", soft == hard, row.strip())

    def keep_alive(self):
        conn = self.service.connect()
        first, _ = self.request("OPTIONS", "/", connection=conn)
        sock = conn.sock
        second, data = self.request("GET", "/", connection=conn)
        self.expect("keep-alive: one connection, two answers",
                    sock is not None and conn.sock is sock and (first.status, second.status)
                    == (200, 404), (first.status, second.status, data))
        conn.close()

    def large_body(self):
        # About 24 MB of image text; decodes, but is no image: it must all arrive to be read.
        noise = os.urandom(18 * 1024 * 1024)
        body = json.dumps({"image": base64.b64encode(noise).decode(), "copies": 1}).encode()
        answer, data = self.request("POST", "/", body=body,
                                    headers={"Content-Type": "application/json"})
        self.expect_print_answer("large body", answer, data, 500, "Print failed: ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--printed-pages")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if args.printed_pages:
        shutil.rmtree(args.printed_pages, ignore_errors=True)
        os.makedirs(args.printed_pages)
    service = Service(args.command)
    checks = Checks(service)
    try:
        for check in (checks.descriptor_limit, checks.routes, checks.bad_requests,
                      checks.keep_alive, checks.failed_job, checks.printed_jobs,
                      checks.large_body):
            try:
                check()
            except (OSError, http.client.HTTPException) as e:
                checks.expect(check.__name__, False, repr(e))
    finally:
        service.stop()
    if args.printed_pages:
        pages = [n for _, _, names in os.walk(args.printed_pages) for n in names
                 if n.endswith(".png")]
        checks.expect("printed pages", len(pages) == 2, pages)
    return checks.finish(lambda: print("service log:\n" + "\n".join(service.log[-40:])))


if __name__ == "__main__":
    sys.exit(main())
