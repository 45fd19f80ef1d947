"""The window's menu bar: "View Logs" tells the page, Exit ends the application with status 0."""

import time

from harness import PRODUCT_NAME, App, main

# Where the menu bar's titles are, from the window's top left corner (GTK's default theme).
PRODUCT_MENU = (40, 12)
LOGS_MENU = (180, 12)


def open_menu(app: App, where):
    """Opens a menu of the menu bar and waits for its popup (a window of its own, titled like the
    main window); the menu has the keyboard then."""
    x, y, _, _ = app.window_geometry()
    shown = app.windows(PRODUCT_NAME)
    app.xdotool("mousemove", x + where[0], y + where[1], "click", "1")
    return app.wait_window(PRODUCT_NAME, exclude=shown)


def test_view_logs_from_the_window_menu(app: App):
    app.wait_page_ready()
    app.listen("view-logs")
    app.listen("export-logs")
    open_menu(app, LOGS_MENU)
    app.screen_shot("menu-logs-open")
    app.xdotool("key", "Down", "Return")
    app.wait_for("(window.__e2eEvents['view-logs'] || []).length === 1")
    assert app.events("view-logs")[0]["payload"] is None
    assert app.events("export-logs") == []
    assert "✓ Application: User opened log viewer from application menu" in app.log_text()


def test_about_box_does_not_block_and_closes_with_escape(app: App):
    app.wait_page_ready()
    open_menu(app, PRODUCT_MENU)
    app.xdotool("key", "Down", "Return")
    box = app.xdotool("search", "--sync", "--onlyvisible", "--name", "^About Vellomar - Print Server$")
    assert box, "no About box"
    app.screen_shot("about-box")
    # The window goes on answering the page while the box is open.
    assert app.call("get_app_version") == {"ok": "1.0.2"}
    app.focus_window(box.split()[0])
    app.xdotool("key", "Escape")
    for _ in range(50):
        if not app.xdotool("search", "--onlyvisible", "--name", "^About Vellomar - Print Server$"):
            break
        time.sleep(0.1)
    else:
        raise AssertionError("Escape did not close the About box")


def test_exit_ends_with_status_zero(app: App):
    app.wait_page_ready()
    open_menu(app, PRODUCT_MENU)
    app.screen_shot("menu-product-open")
    # The last item of the product menu is "Exit".
    app.xdotool("key", "Up", "Return")
    assert app.wait_exit() == 0


if __name__ == "__main__":
    main(globals())
