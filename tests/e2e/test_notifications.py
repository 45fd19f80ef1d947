"""Desktop notifications against a notification service of the test's own: names with markup
characters reach it escaped where it reads markup, and a service that never answers does not hold
the end of the program."""

import json
import os
import time

from desktop_services import Services
from harness import App, main
from test_page import APP_ID, select_printer

ODD_NAME = "Front & Back <QL-62>"


def notify(app: App, title, body):
    assert app.call("plugin:notification|notify",
                    {"options": {"title": title, "body": body}}) == {"ok": None}


def test_a_printer_name_reaches_the_service_escaped(app: App, restart):
    folder = os.path.join(app.config_dir, APP_ID)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "virtual-printers.json"), "w") as f:
        json.dump({"printers": [{"name": ODD_NAME, "papers": [
            {"id": 259, "name": "62x100mm", "width": 620, "length": 1000}]}]}, f)
    app = restart()
    service = Services(app, "--notifications", "answer", "--caps", "body,body-markup")
    try:
        select_printer(app, ODD_NAME)
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        args = service.wait_call("Notify")["args"]
        assert (args[3], args[4]) == ("Printer selected",
                                      "Selected printer: Front &amp; Back &lt;QL-62&gt;"), args
    finally:
        service.close()


def test_the_title_is_escaped_only_for_a_service_that_reads_markup(app: App):
    cases = [
        # the service's capabilities, what it gets as (title, body)
        ("body,body-markup", ("A &amp; B", "&lt;b&gt;x&lt;/b&gt; &amp; y")),
        ("body", ("A & B", "<b>x</b> & y")),
    ]
    for caps, expected in cases:
        service = Services(app, "--notifications", "answer", "--caps", caps)
        try:
            notify(app, "A & B", "<b>x</b> & y")
            args = service.wait_call("Notify")["args"]
            assert (args[3], args[4]) == expected, (caps, args)
        finally:
            service.close()


def test_closing_ends_the_program_while_the_service_never_answers(app: App):
    service = Services(app, "--notifications", "never")
    try:
        app.wait_page_ready()
        for i in range(3):
            notify(app, f"Test print {i}", "waiting")
        # The first notification's first call is out, and is never answered; two more wait
        # behind it.
        service.wait(lambda r: r.get("service") == "notifications")
        began = time.time()
        status = app.quit()
        took = os.path.getmtime(app.status_file) - began
        print(f"closing the window to the end of the program: {took:.2f} s")
        assert status == 0, status
    finally:
        service.close()


if __name__ == "__main__":
    main(globals())
