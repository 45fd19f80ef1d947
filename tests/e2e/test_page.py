"""The page in the real window: first start, printer choice, settings drawer, test print, theme,
empty printer list and the log viewer. Each test starts from a fresh profile."""

import json
import os
import shutil
import struct
import time
import zlib

from harness import PRODUCT_NAME, App, main
from test_menus import LOGS_MENU, open_menu

LABEL = "Label Printer QL-62"
OFFICE = "Office Printer"
APP_ID = "com.vellomar.printserver"

# The page's calls to the shell, recorded so that a test can see the notifications and message
# boxes that the page asked for (the desktop shows them outside the web view).
RECORD_CALLS = """
const channel = window.webkit.messageHandlers.invoke;
if (!window.__e2eCalls) {
  window.__e2eCalls = [];
  // The handler's script object lives only while something holds it: once collected, the page
  // would get a fresh one without the recording wrapper.
  window.__e2eChannel = channel;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => { window.__e2eCalls.push(message); return post(message); };
}
return true;
"""


def record_calls(app: App):
    assert app.run_js(RECORD_CALLS)


def calls(app: App, cmd):
    return [c["args"] for c in app.run_js("return window.__e2eCalls || [];") if c["cmd"] == cmd]


def text(app: App, selector):
    return app.run_js("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;",
                      selector)


def click(app: App, selector):
    assert app.run_js("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                      selector), selector


def rows(app: App):
    return app.run_js("""
        return [...document.querySelectorAll('tbody tr')].map(r => ({
          name: r.querySelector('.name').textContent,
          check: !!r.querySelector('.fa-check'),
          hint: r.querySelector('.helper-text') ? r.querySelector('.helper-text').textContent : null,
          button: r.querySelector('button').textContent.trim(),
          disabled: r.querySelector('button').disabled}));""")


def wait_for_printers(app: App):
    app.wait_for("document.querySelectorAll('tbody tr').length > 0 && "
                 "!document.querySelector('.printer-list-header button').disabled")


def select_printer(app: App, name):
    wait_for_printers(app)
    assert app.run_js("""
        const row = [...document.querySelectorAll('tbody tr')]
          .find(r => r.querySelector('.name').textContent === arguments[0]);
        if (!row) return false;
        row.querySelector('button').click();
        return true;""", name)
    app.wait_for(f"localStorage.getItem('selected_printer') === {json.dumps(name)}")


def open_drawer(app: App):
    click(app, 'button[aria-label="Open settings"]')
    app.wait_for("document.querySelector('.settings-panel') !== null")
    # The panel slides in over .3 s.
    time.sleep(0.5)


def media_options(app: App):
    return app.run_js("""
        const s = document.getElementById('mediaSize');
        return s ? {value: s.value, options: [...s.options].map(o => [o.value, o.textContent])} : null;""")


def install_printers(app: App, printers):
    """Gives the profile a virtual printer description; the next start lists these printers."""
    folder = os.path.join(app.config_dir, APP_ID)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "virtual-printers.json"), "w", encoding="utf-8") as f:
        json.dump({"printers": printers}, f, ensure_ascii=False)


def restart_after_storage_sync(restart):
    # WebKit writes localStorage to disk a moment after the change; a restart at once would
    # find the old values.
    time.sleep(2)
    return restart()


def test_first_start(app: App):
    # Empty storage: the page hands the core its defaults at load.
    app.wait_for("document.querySelector('footer').textContent.trim() === 'v1.0.2'")
    settings = app.call("get_printer_settings")
    assert settings == {"ok": {"orientation": "landscape", "quality": "high", "scale": "fit",
                               "media_size": "62x100mm"}}, settings
    app.wait_for("/^IP Address: \\d+\\.\\d+\\.\\d+\\.\\d+$/.test(document.querySelector('h1').textContent)")
    wait_for_printers(app)
    assert [r["name"] for r in rows(app)] == [LABEL, OFFICE], rows(app)
    assert [r["button"] for r in rows(app)] == ["Select", "Select"]
    assert app.call("get_selected_printer") == {"ok": None}
    assert app.run_js("return localStorage.getItem('app_theme');") is None
    app.screenshot("main-screen")
    # A failed call rejects with an Error that carries the core's text, as the page's unit tests'
    # fake shell does.
    failure = app.run_js_async(
        "window.webkit.messageHandlers.invoke.postMessage({cmd: 'set_printer_settings', args: {settings: 5}})"
        ".then(v => done({ok: v}), e => done({error: e instanceof Error, message: e.message, text: String(e)}));")
    assert failure["error"] is True and failure["message"] and failure["text"] == "Error: " + failure["message"], \
        failure


def test_select_label_printer(app: App, restart):
    record_calls(app)
    select_printer(app, LABEL)
    assert rows(app)[0] == {"name": LABEL, "check": True, "hint": "Configure and test in settings",
                            "button": "Selected", "disabled": True}, rows(app)
    assert calls(app, "plugin:notification|notify") == [
        {"options": {"title": "Printer selected", "body": f"Selected printer: {LABEL}"}}]
    assert app.call("get_selected_printer") == {"ok": LABEL}

    app = restart_after_storage_sync(restart)
    wait_for_printers(app)
    assert rows(app)[0]["button"] == "Selected", rows(app)
    # The page sent its stored choice to the fresh core.
    for _ in range(50):
        if app.call("get_selected_printer") == {"ok": LABEL}:
            break
        time.sleep(0.1)
    assert app.call("get_selected_printer") == {"ok": LABEL}
    open_drawer(app)
    app.wait_for("document.getElementById('mediaSize') !== null")
    media = media_options(app)
    assert media["value"] == "62x100mm", media
    defaults = [value for value, shown in media["options"] if shown.endswith(" (default)")]
    assert defaults == ["62x100mm"], media
    app.screenshot("drawer-light")


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (2, 6), header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows_out, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows_out.append(bytes(line))
        previous = line
    return width, height, channels, rows_out


def dark_box(path):
    """The bounding box (left, top, right, bottom) of the page's dark pixels."""
    width, height, channels, pixels = read_png(path)
    left, top, right, bottom = width, height, -1, -1
    for y, line in enumerate(pixels):
        for x in range(width):
            r, g, b = line[x * channels:x * channels + 3]
            if r + g + b < 200:
                left, right = min(left, x), max(right, x)
                top, bottom = min(top, y), max(bottom, y)
    return width, height, (left, top, right, bottom)


def test_test_print(app: App):
    record_calls(app)
    select_printer(app, LABEL)
    open_drawer(app)
    app.wait_for("!document.querySelector('.test-print button').disabled")
    click(app, ".test-print button")
    app.wait_for("(window.__e2eCalls || []).some(c => c.cmd === 'plugin:notification|notify' && "
                 "c.args.options.title.startsWith('Test print'))", timeout=30)
    app.wait_for("document.querySelector('.test-print button').textContent.trim() === 'Test print'")
    assert calls(app, "plugin:notification|notify")[-1] == {
        "options": {"title": "Test print sent", "body": f"Test page sent to {LABEL}"}}, calls(app, "plugin:notification|notify")
    printed = os.path.join(app.data_dir, APP_ID, "printed")
    pages = []
    for _ in range(50):
        pages = [os.path.join(d, f) for d, _, files in os.walk(printed) for f in files if f.endswith(".png")]
        if pages:
            break
        time.sleep(0.1)
    assert len(pages) == 1, pages
    # Kept beside the screenshots, for a person to look at.
    os.makedirs(app.screenshots, exist_ok=True)
    shutil.copy(pages[0], os.path.join(app.screenshots, "test-print-page.png"))
    width, height, (left, top, right, bottom) = dark_box(pages[0])
    # Landscape 62 x 100 mm at 300 dpi: the page is wider than high.
    assert width > height, (width, height)
    # Fit: the 400 x 200 pass scaled uniformly and centred; its frame (x 10-390, y 10-190) is
    # the outermost dark drawing.
    frame_w, frame_h = right - left, bottom - top
    assert abs(frame_w / frame_h - 380 / 180) < 0.05, (left, top, right, bottom)
    scale = frame_w / 380
    assert abs((left + right) / 2 - width / 2) <= 3 and abs((top + bottom) / 2 - height / 2) <= 3, \
        (width, height, left, top, right, bottom)
    assert min(width / 400, height / 200) * 0.9 < scale <= min(width / 400, height / 200), scale
    with open(pages[0][:-4] + ".json") as f:
        record = json.load(f)
    assert record["printer"] == LABEL, record


def test_no_printers(app: App, restart):
    install_printers(app, [])
    app = restart()
    app.wait_for("!document.querySelector('.printer-list-header button').disabled")
    assert text(app, ".empty-state h3") == "No printers found"
    assert text(app, ".empty-state p") == \
        "Click the refresh button or make sure your computer is connected to a printer."


def test_theme_survives_restart(app: App, restart):
    select_printer(app, LABEL)
    open_drawer(app)
    assert app.run_js("return document.documentElement.getAttribute('data-theme');") == "light"
    click(app, ".theme-switch input")
    app.wait_for("document.documentElement.classList.contains('dark')")
    assert app.run_js("return localStorage.getItem('app_theme');") == "dark"
    app.wait_for("document.getElementById('mediaSize') !== null")
    app.screenshot("drawer-dark")
    app = restart_after_storage_sync(restart)
    app.wait_for("document.documentElement.getAttribute('data-theme') === 'dark'")
    assert app.run_js("return document.documentElement.classList.contains('dark');")


NON_LATIN = "Łódź Принтер"

# For each character of the text: whether it is drawn in the family's face, which is so when the
# width does not change with the fallback font behind the family.
FACE_OF_EACH_CHARACTER = """
const [text, family, weight] = arguments;
const measure = (ch, fallback) => {
  const span = document.createElement('span');
  span.style.cssText = `font: ${weight} 40px ${family}, ${fallback}; position: absolute; white-space: pre`;
  span.textContent = ch;
  document.body.appendChild(span);
  return span;
};
const spans = [...text].filter(ch => ch !== ' ').map(ch => [ch, measure(ch, 'monospace'), measure(ch, 'serif')]);
// The faces that the text needs are loaded first, as drawing it would load them.
document.fonts.load(`${weight} 40px ${family}`, text).then(() => {
  const result = spans.map(([ch, a, b]) => [ch, a.getBoundingClientRect().width === b.getBoundingClientRect().width]);
  spans.forEach(([, a, b]) => { a.remove(); b.remove(); });
  done(result);
});
"""

# A character that only this subset of the font packages covers, for each subset.
SUBSET_MARKS = {"latin": "A", "latin-ext": "Ł", "cyrillic": "П", "cyrillic-ext": "Ѣ", "greek": "Σ",
                "greek-ext": "ἀ", "vietnamese": "Ạ"}


def subset_of(unicode_range):
    """The subset whose mark the range covers ("U+0400-045F" or "U+1F??" forms)."""
    def covers(code):
        for part in unicode_range.upper().replace("U+", "").replace(" ", "").split(","):
            if "?" in part:
                low, high = part.replace("?", "0"), part.replace("?", "F")
            else:
                low, _, high = part.partition("-")
            if int(low, 16) <= code <= int(high or low, 16):
                return True
        return False
    found = [name for name, mark in SUBSET_MARKS.items() if covers(ord(mark))]
    assert len(found) == 1, (unicode_range, found)
    return found[0]


INTER_FACES = """
return [...document.fonts].filter(f => f.family.replace(/["']/g, '') === 'Inter')
  .map(f => ({weight: f.weight, range: f.unicodeRange, status: f.status}));
"""


def test_non_latin_printer_name(app: App, restart):
    install_printers(app, [{"name": NON_LATIN, "papers": [{"id": 259, "name": "62x100mm", "width": 620,
                                                           "length": 1000}]}, {"name": OFFICE}])
    app = restart()
    wait_for_printers(app)
    assert [r["name"] for r in rows(app)] == [NON_LATIN, OFFICE], rows(app)
    app.run_js_async("document.fonts.ready.then(() => done(true));")
    # The bold name loads the Latin extended and Cyrillic faces; the subsets that nothing on the
    # page needs stay unloaded.
    faces = {(f["weight"], subset_of(f["range"])): f["status"] for f in app.run_js(INTER_FACES)}
    assert len(faces) == 14, faces
    assert faces[("700", "latin-ext")] == faces[("700", "cyrillic")] == "loaded", faces
    unused = [key for key in faces if key[1] in ("cyrillic-ext", "greek", "greek-ext", "vietnamese")]
    assert unused and all(faces[key] == "unloaded" for key in unused), faces
    for family in ("Inter", "Figtree"):
        faces = app.run_js_async(FACE_OF_EACH_CHARACTER, "Łódź" if family == "Figtree" else NON_LATIN,
                                 family, 700)
        assert all(same for _, same in faces), (family, faces)
    select_printer(app, NON_LATIN)
    app.screenshot("non-latin-printer-light")

    # The dark theme: the table's head cells in the page's white, as its body text.
    open_drawer(app)
    click(app, ".theme-switch input")
    app.wait_for("document.documentElement.classList.contains('dark')")
    app.run_js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
    app.wait_for("document.querySelector('.settings-panel') === null")
    colours = app.run_js("""
        return {head: [...document.querySelectorAll('thead th')].map(th => getComputedStyle(th).color),
                name: getComputedStyle(document.querySelector('tbody .name')).color};""")
    assert colours == {"head": ["rgb(255, 255, 255)"] * 2, "name": "rgb(255, 255, 255)"}, colours
    app.screenshot("non-latin-printer-dark")


def focused(app: App):
    """What has the keyboard: its label and whether it is inside the settings drawer."""
    return app.run_js("""
        const e = document.activeElement;
        const panel = document.querySelector('.settings-panel');
        return {label: e.getAttribute('aria-label') || e.id || e.textContent.trim() || e.tagName,
                inDrawer: !!panel && panel.contains(e)};""")


def test_drawer_with_keyboard_only(app: App):
    select_printer(app, LABEL)
    app.focus_window(app.windows(PRODUCT_NAME)[0])
    # The first Tab of the page reaches the gear button, the header being the first thing on it.
    app.run_js("document.activeElement && document.activeElement.blur();")
    app.xdotool("key", "Tab")
    assert focused(app) == {"label": "Open settings", "inDrawer": False}, focused(app)
    app.xdotool("key", "Return")
    app.wait_for("document.querySelector('.settings-panel[role=\"dialog\"][aria-modal=\"true\"]') !== null")
    app.wait_for("document.querySelector('.settings-panel').contains(document.activeElement)")
    app.wait_for("document.getElementById('mediaSize') !== null")
    # Tab goes round the drawer's own controls and never reaches the page behind it.
    seen = [focused(app)["label"]]
    for _ in range(8):
        app.xdotool("key", "Tab")
        seen.append(focused(app)["label"])
        assert focused(app)["inDrawer"], seen
    assert seen == ["Close", "Dark theme", "orientation", "quality", "scale", "mediaSize", "Test print",
                    "Close", "Dark theme"], seen
    app.xdotool("key", "shift+Tab", "shift+Tab")
    assert focused(app)["label"] == "Test print", focused(app)
    app.xdotool("key", "Tab", "Tab")
    # The theme switch's checkbox is invisible: its track shows the focus ring.
    ring = app.run_js("const s = getComputedStyle(document.querySelector('.theme-track'));"
                      "return [s.outlineStyle, s.outlineWidth];")
    assert ring == ["solid", "2px"], ring
    app.screenshot("drawer-focus-ring")
    # Escape twice during the slide-out: it closes once, and the gear has the keyboard again.
    app.xdotool("key", "Escape", "Escape")
    app.wait_for("document.querySelector('.settings-panel') === null")
    assert focused(app) == {"label": "Open settings", "inDrawer": False}, focused(app)
    app.xdotool("key", "Return")
    app.wait_for("document.querySelector('.settings-panel') !== null")
    time.sleep(0.8)
    assert app.run_js("return document.querySelector('.settings-panel') !== null;")


def log_area(app: App):
    return app.run_js("const t = document.querySelector('textarea.log-content'); return t ? t.value : null;")


def close_message_box(app: App, box):
    app.focus_window(box)
    app.xdotool("key", "Return")  # its one button, "OK", has the keyboard
    app.wait_window_gone(PRODUCT_NAME, box)


def test_log_viewer(app: App):
    wait_for_printers(app)
    record_calls(app)
    main_window = app.windows(PRODUCT_NAME)
    assert len(main_window) == 1, main_window
    # "Logs" is the menu bar's second menu; "View logs" its first item.
    open_menu(app, LOGS_MENU)
    app.xdotool("key", "Down", "Return")
    app.wait_for("document.querySelector('.log-viewer-container') !== null")
    assert text(app, ".log-viewer-header h1") == "Application logs"
    app.wait_for("document.querySelector('textarea.log-content') && "
                 "document.querySelector('textarea.log-content').value.includes('[vlm_print_server')")
    log = log_area(app)
    assert "Web server started" in log or "Print server" in log, log[-2000:]
    assert app.run_js("return [...document.querySelectorAll('.log-viewer-footer button')]"
                      ".map(b => b.textContent.trim());") == [
        "Open log folder", "Copy to clipboard", "Refresh", "Export logs..."]
    app.screenshot("log-viewer")

    # Refresh reads the file again: a line the core logged since shows up.
    app.call("set_printer_settings", {"settings": {"orientation": "portrait", "quality": "low", "scale": "none",
                                                   "media_size": None}})
    app.press(".log-viewer-footer button:nth-child(3)")
    app.wait_for("document.querySelector('textarea.log-content') && "
                 "document.querySelector('textarea.log-content').value.includes('Orientation: portrait')")
    shown = log_area(app)
    assert len(shown) > len(log) and shown.startswith(log), (len(log), len(shown))

    # Copy to clipboard: another program pastes the text the viewer shows, and a message box says so.
    app.press(".log-viewer-footer button:nth-child(2)")
    app.wait_for("(window.__e2eCalls || []).some(c => c.cmd === 'plugin:dialog|message')")
    assert calls(app, "plugin:dialog|message") == [{"message": "Logs copied to clipboard"}], \
        calls(app, "plugin:dialog|message")
    box = app.wait_window(PRODUCT_NAME, exclude=main_window)
    assert app.clipboard() == shown
    app.screen_shot("log-viewer-copied")
    close_message_box(app, box)

    # Export: the file is read afresh, so a line logged after the last read is in the export.
    app.call("set_printer_settings", {"settings": {"orientation": "landscape", "quality": "high", "scale": "fit",
                                                   "media_size": "102x152mm"}})
    app.press(".log-viewer-footer button:nth-child(4)")
    dialog = app.wait_window("Save File")
    assert calls(app, "plugin:dialog|save") == [{"options": {
        "defaultPath": "vlm-print-server-logs.log",
        "filters": [{"name": "Log files", "extensions": ["log", "txt"]}]}}], calls(app, "plugin:dialog|save")
    app.screen_shot("log-export-dialog")
    target = os.path.join(app.data_dir, "exported logs.txt")
    app.focus_window(dialog)
    app.xdotool("key", "ctrl+a")
    app.xdotool("type", "--delay", "20", target)
    app.xdotool("key", "Return")
    app.wait_window_gone("Save File", dialog)
    app.wait_for("(window.__e2eCalls || []).filter(c => c.cmd === 'plugin:dialog|message').length === 2")
    assert calls(app, "plugin:dialog|message")[-1] == {"message": f"Logs exported successfully to:\n{target}"}, \
        calls(app, "plugin:dialog|message")
    box = app.wait_window(PRODUCT_NAME, exclude=main_window)
    with open(target, encoding="utf-8") as f:
        exported = f.read()
    # The whole log as it was at the export: the core's line about the export comes after it.
    after = app.log_text()
    assert after.startswith(exported), (len(exported), len(after))
    assert exported.startswith(shown) and "102x152mm" in exported[len(shown):], exported[-2000:]
    assert f"✓ Application: Log file exported successfully to: {target}" in after[len(exported):], after[-2000:]
    assert "102x152mm" not in log_area(app)  # the viewer's text is left as it was
    close_message_box(app, box)


if __name__ == "__main__":
    main(globals())
