"""The tray icon: a StatusNotifierItem where the desktop has a host for one, its menu read and
clicked over D-Bus as a desktop panel does; the XEmbed icon in an XEmbed tray where there is no
such host; and the window menu's Hide where no tray icon shows at all."""

import os
import subprocess
import time

from desktop_services import Services
from harness import PRODUCT_NAME, App, main
from test_menus import PRODUCT_MENU, open_menu

TRAY_MENU = [f"Open {PRODUCT_NAME}", "About", "View Logs", "Export Logs...", "Quit"]


def hide_from_the_window_menu(app: App):
    open_menu(app, PRODUCT_MENU)
    # About, then Hide (the separator between them is skipped).
    app.xdotool("key", "Down", "Down", "Return")


def test_the_item_registers_and_its_open_brings_the_hidden_window_back(app: App):
    app.wait_page_ready()
    desktop = Services(app, "--watcher")
    try:
        item = desktop.wait_call("RegisterStatusNotifierItem")["item"]
        menu = desktop.item_menu(item)
        # dbusmenu labels mark access keys GTK's way; these texts have none.
        assert [label for _, label in menu["items"]] == TRAY_MENU, menu

        window = app.wait_window(PRODUCT_NAME)
        hide_from_the_window_menu(app)
        # The panel can bring it back: Hide takes the window off the screen.
        app.wait_window_gone(PRODUCT_NAME, window)
        app.screen_shot("tray-window-hidden")
        desktop.click(menu, menu["items"][0][0])
        app.wait_window(PRODUCT_NAME)
        app.wait_frames()
        app.screen_shot("tray-window-opened")
        assert app.call("get_app_version") == {"ok": "1.0.2"}
    finally:
        desktop.close()


def test_hide_with_no_tray_host_leaves_the_window_reachable(app: App):
    # No StatusNotifierWatcher and no XEmbed tray on this display: no tray icon shows.
    app.wait_page_ready()
    window = app.wait_window(PRODUCT_NAME)
    hide_from_the_window_menu(app)
    # The menu's item has run once the main loop has answered a later call.
    assert app.call("get_app_version") == {"ok": "1.0.2"}
    time.sleep(0.5)
    assert window in app.windows(PRODUCT_NAME), "Hide unmapped the window with no tray to open it"
    app.wait_frames()
    app.screen_shot("hide-without-tray")


def geometry(app: App, wid):
    values = dict(line.split("=") for line in
                  app.xdotool("getwindowgeometry", "--shell", wid).splitlines())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def test_with_only_an_xembed_tray_the_icon_shows_and_its_left_click_opens_the_window(app: App):
    # No StatusNotifierItem host, but an XEmbed tray on the display (trayer, a panel's tray): the
    # indicator falls back to the XEmbed icon.
    app.wait_page_ready()
    window = app.wait_window(PRODUCT_NAME)
    env = {**os.environ, "DISPLAY": app.display.name}
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                             "request", "--heighttype", "pixel", "--height", "32"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        panel = app.wait_window("panel")
        # The panel is as wide as its icons: it grows when ours is embedded.
        deadline = time.monotonic() + 15
        while geometry(app, panel)[2] < 16:
            assert time.monotonic() < deadline, "the icon was not embedded in the tray"
            time.sleep(0.1)
        hide_from_the_window_menu(app)
        app.wait_window_gone(PRODUCT_NAME, window)
        app.screen_shot("xembed-tray-window-hidden")
        x, y, width, height = geometry(app, panel)
        app.xdotool("mousemove", x + width // 2, y + height // 2, "click", "1")
        app.wait_window(PRODUCT_NAME)
        # A left click also opens the tray menu, at the pointer.
        app.screen_shot("xembed-tray-clicked")
        app.xdotool("key", "Escape")
        assert app.call("get_app_version") == {"ok": "1.0.2"}
    finally:
        tray.terminate()
        tray.wait(10)


if __name__ == "__main__":
    main(globals())
