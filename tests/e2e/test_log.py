"""The log of the real program under the standard streams a launcher may give it, and a second start
on the same profile."""

import http.client
import os
import subprocess
import time

from harness import App, main

INVALID_REQUEST = "⚠ Print server: Received invalid print request format: "


def log_path(app: App):
    return os.path.join(app.state_dir, "com.vellomar.printserver", "logs",
                        "Vellomar - Print Server.log")


def wait_log(app: App, text, timeout=15):
    deadline = time.monotonic() + timeout
    while text not in app.log_text():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {text!r} in the log")
        time.sleep(0.05)


def test_standard_output_nobody_reads(app: App, restart):
    # A launcher that captures the output and never reads it: the pipe is full after a few
    # hundred lines, and the service and the window must go on.
    app = restart(stdio="unread-pipe")
    app.wait_print_service()
    requests = 2000
    connection = http.client.HTTPConnection("127.0.0.1", 48378, timeout=20)
    for i in range(requests):
        connection.request("POST", "/", body=f'{{"image": {i}}}',
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        assert answer.status == 400, (i, answer.status)
    connection.close()
    assert app.title() == "Vellomar - Print Server"
    app.wait_page_ready()
    lines = [line for line in app.log_text().splitlines() if INVALID_REQUEST in line]
    assert len(lines) == requests, len(lines)


def test_closed_standard_streams_draw_the_page(app: App, restart):
    app = restart(stdio="closed")
    app.wait_page_ready()
    assert app.title() == "Vellomar - Print Server"
    app.screenshot("log-closed-standard-streams")
    # What the X server shows, not the view's own rendering: a window whose drawing never
    # reached it is one grey area.
    screen = app.screen_shot("log-closed-standard-streams-x")
    colours = subprocess.run(["convert", screen, "-format", "%k", "info:"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert int(colours) > 100, f"the screen shows {colours} colours"
    # And the log still reaches its file.
    app.wait_print_service()
    wait_log(app, "✓ Print server: ")


def test_second_start_keeps_the_running_ones_log(app: App, start):
    app.wait_print_service()
    # A long run's log: over the size limit that a start applies to a file nobody writes.
    with open(log_path(app), "a", encoding="utf-8") as f:
        for i in range(500):
            f.write(f"[2025-01-01][00:00:00][filler][INFO] line {i} {'.' * 80}\n")
    filler = app.log_text()
    assert len(filler.encode()) > 40_000

    second = start()  # the same profile; the port is the first one's
    second.wait_page_ready()
    wait_log(app, "⚠ Print server: Port 48378 is already in use.")
    export = os.path.join(app.profile, "exported.log")
    assert app.call("write_exported_log", {"path": export, "content": "x"}) == {"ok": None}
    text = app.log_text()
    assert text.startswith(filler), "the second start emptied the file"
    assert f"✓ Application: Log file exported successfully to: {export}" in text[len(filler):]
    assert second.quit() == 0


if __name__ == "__main__":
    main(globals())
