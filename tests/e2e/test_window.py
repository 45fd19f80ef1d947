"""The window, the page bridge and the gate, seen from the page."""

import json
import time
import urllib.error
import urllib.request

from harness import App, main


def test_title_size_and_page(app: App):
    assert app.title() == "Vellomar - Print Server", app.title()
    rect = app.window_rect()
    assert (rect["width"], rect["height"]) == (800, 600), rect
    app.wait_page_ready()
    app.screenshot("window")


def test_commands_and_gate(app: App):
    assert app.call("get_app_version") == {"ok": "1.0.2"}
    assert app.call("no_such_command") == {"error": "command no_such_command not found"}
    # Granted plug-in operations answer; one outside the grant table is refused.
    assert app.call("plugin:notification|is_permission_granted") == {"ok": True}
    assert app.call("plugin:notification|request_permission") == {"ok": "granted"}
    refused = app.call("plugin:window|close", {})
    assert "not allowed" in refused.get("error", ""), refused
    refused = app.call("plugin:log|log", {"level": 3, "message": "x"})
    assert "not allowed" in refused.get("error", ""), refused
    # A command's error reaches the page as the call's error.
    failed = app.call("set_selected_printer", {})
    assert failed == {"error": "invalid args `id` for command `set_selected_printer`: "
                               "command set_selected_printer missing required key id"}, failed
    # The window is still there: a refused call leaves nothing behind.
    assert app.title() == "Vellomar - Print Server"


def test_print_endpoint_after_page_load(app: App):
    # The page called init_server when it loaded.
    app.wait_print_service()
    # A request without an image is refused by the service with its JSON answer.
    status, body = post_print_request(b"{}")
    assert status == 400, status
    answer = json.loads(body)
    assert answer["success"] is False and answer["message"], answer


def post_print_request(body):
    request = urllib.request.Request("http://127.0.0.1:48378/", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=5) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_warn_records_reach_page_as_log_events(app: App):
    app.wait_print_service()
    app.listen("log://log")
    # A Warn line of the core, logged on the main thread by a command...
    assert app.call("get_printer_media_sizes", {"printerId": ""}) == {"ok": "[]"}
    # ...and one logged on a thread of the print service.
    status, _ = post_print_request(b"not json")
    assert status == 400, status
    app.wait_for("(window.__e2eEvents['log://log'] || []).filter(e => e.payload.level === 4)"
                 ".length >= 2")
    events = app.events("log://log")
    warns = [e["payload"]["message"] for e in events if e["payload"]["level"] == 4]
    assert any(m.endswith("[vlm_print_server::print::windows][WARN] ⚠ get_printer_media_sizes called "
                          "with empty printer_id") for m in warns), warns
    assert any("[vlm_print_server::server][WARN] ⚠ Print server: Received invalid print request"
               in m for m in warns), warns
    # The page gets exactly the line the log file has.
    log = app.log_text()
    assert all(m in log for m in warns), (warns, log)


def test_local_storage_survives_restart(app: App, restart):
    app.run_js("localStorage.setItem('e2e-key', 'kept');")
    # WebKit writes localStorage to disk a moment after the change.
    time.sleep(2)
    app = restart()
    assert app.run_js("return localStorage.getItem('e2e-key');") == "kept"


if __name__ == "__main__":
    main(globals())
