"""The shell around the page: navigation stays on the embedded files, notifications without a
notification daemon, the save dialog, closing the window."""

import os
import time

from harness import App, main


def test_navigation_stays_on_the_embedded_files(app: App):
    app.wait_for("document.readyState === 'complete'")
    app.run_js("location.href = 'http://127.0.0.1:9/elsewhere';")
    time.sleep(1)
    assert app.run_js("return location.href;") == "app://localhost/index.html"
    # A path that is not in the table is missing, not the page.
    result = app.run_js_async(
        "fetch('/no-such-file.js').then(r => done('status ' + r.status), e => done('failed'));")
    assert result == "failed", result
    typed = app.run_js_async(
        "fetch('/index.html').then(r => done([r.status, r.headers.get('content-type'), "
        "r.headers.get('content-security-policy')]));")
    assert typed == [200, "text/html", None], typed
    # Escapes in the path are decoded before the lookup; a decoded "/.." still finds nothing.
    escaped = app.run_js_async(
        "fetch('/%69ndex.html').then(r => done([r.status, r.headers.get('content-type')]), "
        "e => done('failed'));")
    assert escaped == [200, "text/html"], escaped
    outside = app.run_js_async(
        "fetch('/%2e%2e/%2e%2e/etc/passwd').then(r => done('status ' + r.status), "
        "e => done('failed'));")
    assert outside == "failed", outside


def test_notification_without_a_daemon_is_only_logged(app: App):
    # The session bus has no notification service: the call still answers, and at once.
    began = time.monotonic()
    assert app.call("plugin:notification|notify",
                    {"options": {"title": "Test print", "body": "sent"}}) == {"ok": None}
    assert time.monotonic() - began < 5
    deadline = time.monotonic() + 30
    while "Failed to show notification" not in app.log_text():
        assert time.monotonic() < deadline, app.log_text()
        time.sleep(0.2)
    assert app.call("get_app_version") == {"ok": "1.0.2"}


def test_save_dialog_answers_the_chosen_path(app: App):
    app.run_js("""
        window.__saved = undefined;
        window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:dialog|save', args: {options: {
            defaultPath: 'vellomar-logs.log', filters: [{name: 'Log Files', extensions: ['log', 'txt']}]}}})
          .then(v => window.__saved = {ok: v}, e => window.__saved = {error: String(e)});""")
    dialog = app.xdotool("search", "--sync", "--onlyvisible", "--name", "^Save File$")
    assert dialog, "no save dialog"
    app.screen_shot("save-dialog")
    target = os.path.join(app.data_dir, "exported.log")
    app.focus_window(dialog.split()[0])
    app.xdotool("key", "ctrl+a")
    app.xdotool("type", "--delay", "20", target)
    app.xdotool("key", "Return")
    assert app.wait_for("window.__saved") == {"ok": target}


def test_closing_the_window_ends_with_status_zero(app: App):
    app.wait_for("document.readyState === 'complete'")
    assert app.quit() == 0


if __name__ == "__main__":
    main(globals())
