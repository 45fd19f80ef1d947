#!/usr/bin/env python3
"""Prints a badge on a CUPS-PDF queue through the Windows program and checks the pages.

    cups_pdf_print_check.py EMULATOR PROBE OUTPUT_DIR

EMULATOR runs the Windows program PROBE (vlm-windows-print-probe) under Wine. The queue's name and
the folder where CUPS-PDF writes its files come from VLM_CUPS_PDF_QUEUE and VLM_CUPS_PDF_DIR
(scripts/checks/wine sets them); without them the check is skipped (status 77), except in CI,
where it fails. The queue's papers are read from the PPD that the scheduler serves for it (at
CUPS_SERVER). Each printed page is turned into an image with pdftoppm (one pixel per point) and
kept in OUTPUT_DIR as a PNG for a person to look at. Needs the standard library only.
"""

import glob
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support_programs"))
from check_tally import Check  # noqa: E402
from png_file import rgba_png  # noqa: E402

DPI = 72  # one pixel per PostScript point
BADGE = (244, 394)  # 62 x 100 mm at 100 dpi
FRAME = 6  # the badge's black frame, in badge pixels
RED, BLUE, GREEN = (220, 30, 30), (40, 90, 200), (120, 200, 120)
BLACK, WHITE = (0, 0, 0), (255, 255, 255)
# Two squares in the green half, as fractions of the badge: one fully transparent, which prints
# white, and one black at alpha 128, which prints grey (126) once flattened onto white.
CLEAR_SQUARE = (0.6, 0.4, 0.9, 0.55)
HALF_SQUARE = (0.6, 0.65, 0.9, 0.8)
GREY = (126, 126, 126)
# Windows' numbers of the standard papers (DMPAPER_LETTER, DMPAPER_A4, DMPAPER_A5).
STANDARD_PAPER_IDS = {"Letter": 1, "A4": 9, "A5": 11}


def inside(square, x, y):
    left, top, right, bottom = square
    return left <= x < right and top <= y < bottom


def badge_pixel(x, y):
    """Red, green, blue and alpha of one badge pixel."""
    width, height = BADGE
    if min(x, y, width - 1 - x, height - 1 - y) < FRAME:
        return BLACK + (255,)
    if y < height * 15 // 100:
        return RED + (255,)  # the top band shows which way up the badge is
    if x < width // 2:
        return BLUE + (255,)  # and the left half which side is left
    if inside(CLEAR_SQUARE, x / width, y / height):
        return (200, 0, 200, 0)
    if inside(HALF_SQUARE, x / width, y / height):
        return BLACK + (128,)
    return GREEN + (255,)


def write_png(path, width, height, pixel):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))
    with open(path, "wb") as out:
        out.write(rgba_png(width, height, raw))


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.socket_path)


def queue_ppd(queue):
    """The PPD text that the scheduler serves for the queue."""
    server = os.environ.get("CUPS_SERVER", "/run/cups/cups.sock")
    if server.startswith("/"):
        connection = UnixHTTPConnection(server)
    else:
        host, _, port = server.partition(":")
        connection = http.client.HTTPConnection(host, int(port or 631))
    connection.request("GET", f"/printers/{queue}.ppd")
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200:
        raise SystemExit(f"the scheduler has no PPD for {queue}: HTTP {answer.status}")
    return body.decode("latin-1")


class Paper:
    """One PageSize choice of a PPD: its keyword, name, size and imageable area, in points."""

    def __init__(self, keyword, name, size, area):
        self.keyword, self.name, self.size, self.area = keyword, name, size, area


def ppd_papers(ppd):
    def table(key):
        return {m.group(1): m.group(2) for m in re.finditer(
            rf'^\*{key} ([^/:\s]+)(?:/[^:]*)?:\s*"([^"]*)"', ppd, re.M)}

    dimensions, areas = table("PaperDimension"), table("ImageableArea")
    papers = []
    for m in re.finditer(r'^\*PageSize ([^/:\s]+)(?:/([^:]*))?:', ppd, re.M):
        keyword = m.group(1)
        size = tuple(float(v) for v in dimensions[keyword].split())
        area = tuple(float(v) for v in areas[keyword].split())
        papers.append(Paper(keyword, (m.group(2) or keyword).strip(), size, area))
    default = re.search(r"^\*DefaultPageSize:\s*(\S+)", ppd, re.M).group(1)
    return papers, default


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6", fields[0]
    width, height = int(fields[1]), int(fields[2])
    return width, height, fields[4][:width * height * 3]


class Page:
    def __init__(self, path):
        self.width, self.height, self.pixels = read_ppm(path)

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def ink_box(self):
        """The smallest rectangle holding every pixel that is not white: left, top, right, bottom."""
        xs, ys = [], []
        for y in range(self.height):
            row = self.pixels[y * self.width * 3:(y + 1) * self.width * 3]
            if row.strip(b"\xff"):
                ys.append(y)
                xs.append((len(row) - len(row.lstrip(b"\xff"))) // 3)
                xs.append((len(row.rstrip(b"\xff")) - 1) // 3)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if ys else None


def near(colour, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def fit_box(paper, landscape, whole_paper):
    """Where a fitted badge lands, in points from the top left: centred in the imageable area,
    or on the whole paper."""
    width, height = paper.size
    left, bottom, right, top = (0, 0, width, height) if whole_paper else paper.area
    if landscape:  # the page turns, and its printable area with it
        width, height = height, width
        left, bottom, right, top = bottom, left, top, right
    area_w, area_h = right - left, top - bottom
    scale = min(area_w / BADGE[0], area_h / BADGE[1])
    w, h = BADGE[0] * scale, BADGE[1] * scale
    x, y = left + (area_w - w) / 2, (height - top) + (area_h - h) / 2
    return (width, height), (x, y, x + w, y + h)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_probe(emulator, probe, queue, image, settings=None):
    command = [emulator, probe, queue, windows_path(image)]
    if settings is not None:
        command.append(json.dumps(settings))
    done = subprocess.run(command, capture_output=True, text=True, timeout=240)
    lines = done.stdout.splitlines()
    if len(lines) < 3:
        raise SystemExit(f"the probe answered {done.returncode}:\n{done.stdout}\n{done.stderr}")
    return json.loads(lines[0]), json.loads(lines[1]), lines[2]


def pdfs(folder):
    return set(glob.glob(os.path.join(folder, "*.pdf")))


def wait_for_pdf(folder, known, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        new = sorted(pdfs(folder) - known)
        if new:
            time.sleep(0.5)  # CUPS-PDF writes the file in one go, then sets its mode
            return new
        time.sleep(0.2)
    return []


def page_image(pdf, output_dir, name):
    base = os.path.join(output_dir, name)
    for form in ([], ["-png"]):
        subprocess.run(["pdftoppm", "-r", str(DPI), "-singlefile", *form, pdf, base], check=True)
    page = Page(base + ".ppm")
    os.remove(base + ".ppm")
    return page, base + ".png"


def check_page(check, what, page, paper, landscape, whole_paper):
    (width, height), expected = fit_box(paper, landscape, whole_paper)
    check.expect(what + ": the page is the paper",
                 abs(page.width - width) <= 1 and abs(page.height - height) <= 1,
                 ((page.width, page.height), (width, height)))
    box = page.ink_box()
    if not check.expect(what + ": the badge placed to fit, centred",
                        box is not None and all(abs(a - b) <= 3 for a, b in zip(box, expected)),
                        (box, [round(v, 1) for v in expected])):
        return
    left, top, right, bottom = box
    mid_x, mid_y = (left + right) // 2, (top + bottom) // 2
    samples = {
        "frame, left": ((left + 2, mid_y), BLACK),
        "frame, right": ((right - 3, mid_y), BLACK),
        "frame, top": ((mid_x, top + 2), BLACK),
        "frame, bottom": ((mid_x, bottom - 3), BLACK),
        "top band": ((mid_x, top + (bottom - top) * 9 // 100), RED),
        "left half": ((left + (right - left) // 4, mid_y), BLUE),
        "right half": ((left + (right - left) * 3 // 4, top + (bottom - top) * 30 // 100), GREEN),
    }
    for square, colour, name in ((CLEAR_SQUARE, WHITE, "transparent square"),
                                 (HALF_SQUARE, GREY, "half-transparent square")):
        centre = ((square[0] + square[2]) / 2, (square[1] + square[3]) / 2)
        samples[name] = ((int(left + (right - left) * centre[0]),
                          int(top + (bottom - top) * centre[1])), colour)
    for name, ((x, y), colour) in samples.items():
        got = page.at(x, y)
        check.expect(f"{what}: {name} colour at {x},{y}", near(got, colour), got)


def print_and_check(check, run, pdf_dir, output_dir, what, name, settings, paper,
                    landscape=False, whole_paper=False):
    known = pdfs(pdf_dir)
    printers, sizes, outcome = run(settings)
    check.expect(what + ": printed", outcome == "printed", outcome)
    new = wait_for_pdf(pdf_dir, known)
    if check.expect(what + ": one PDF", len(new) == 1, new or os.listdir(pdf_dir)):
        page, png = page_image(new[0], output_dir, name)
        print(f"{what}: page image {png}")
        check_page(check, what, page, paper, landscape, whole_paper)
    return printers, sizes


def main():
    emulator, probe, output_dir = sys.argv[1:4]
    queue = os.environ.get("VLM_CUPS_PDF_QUEUE")
    pdf_dir = os.environ.get("VLM_CUPS_PDF_DIR")
    if not queue or not pdf_dir:
        message = "no CUPS-PDF queue: VLM_CUPS_PDF_QUEUE and VLM_CUPS_PDF_DIR are not set"
        if os.environ.get("CI") == "true":
            print(message + " (CI must run this check: scripts/checks/wine sets them)")
            return 1
        print(message + "; skipped")
        return 77
    os.makedirs(output_dir, exist_ok=True)
    papers, default_keyword = ppd_papers(queue_ppd(queue))
    by_keyword = {p.keyword: p for p in papers}
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        badge = os.path.join(scratch, "badge.png")
        write_png(badge, *BADGE, badge_pixel)

        def run(settings):
            return run_probe(emulator, probe, queue, badge, settings)

        printers, sizes = print_and_check(check, run, pdf_dir, output_dir, "default paper",
                                          "cups-pdf-default", None, by_keyword[default_keyword])

        # get_all_printers: the queue, its name as id, name and system name, and a driver.
        mine = [p for p in printers if p.get("id") == queue]
        check.expect("the printer list holds the queue once", len(mine) == 1, printers)
        if mine:
            check.expect("the queue's name", mine[0].get("name") == queue and
                         mine[0].get("system_name") == queue, mine[0])
            check.expect("the queue's driver", bool(mine[0].get("driver_name")), mine[0])

        # get_printer_media_sizes: the PPD's papers, in its order, with its default marked.
        check.expect("the queue's papers", [s["name"] for s in sizes] == [p.name for p in papers],
                     ([s["name"] for s in sizes], [p.name for p in papers]))
        check.expect("display names", all(s["display_name"] == s["name"] for s in sizes), sizes)
        defaults = [s["name"] for s in sizes if s["is_default"]]
        check.expect("the PPD's default paper is marked",
                     defaults == [by_keyword[default_keyword].name], defaults)
        ids = [s.get("paper_id") for s in sizes]
        check.expect("every paper has a number", all(isinstance(i, int) for i in ids), ids)
        by_name = {s["name"]: s for s in sizes}
        for keyword, number in STANDARD_PAPER_IDS.items():
            record = by_name.get(by_keyword[keyword].name, {})
            check.expect(f"{keyword} has Windows' number {number}",
                         record.get("paper_id") == number, record)

        a5 = by_name.get(by_keyword["A5"].name)
        if a5 is not None:
            for orientation in ("portrait", "landscape"):
                settings = {"orientation": orientation, "quality": "high", "scale": "fit",
                            "media_size": a5["name"], "paper_id": a5["paper_id"]}
                print_and_check(check, run, pdf_dir, output_dir, f"A5 {orientation}",
                                f"cups-pdf-a5-{orientation}", settings, by_keyword["A5"],
                                landscape=orientation == "landscape")

        # A paper that the driver numbers DMPAPER_USER (Wine numbers the PPD's own papers from
        # 256 on): the page is then the DEVMODE's paper size, measured from the paper's corner,
        # so the badge is centred on the whole paper, not in its printable area.
        user = next((s for s in sizes if s.get("paper_id") == 256), None)
        if user is not None:
            paper = next(p for p in papers if p.name == user["name"])
            for orientation in ("portrait", "landscape"):
                settings = {"orientation": orientation, "quality": "", "scale": "fit",
                            "media_size": user["name"], "paper_id": 256}
                print_and_check(check, run, pdf_dir, output_dir,
                                f"{paper.keyword} {orientation} (user paper)",
                                f"cups-pdf-user-paper-{orientation}", settings, paper,
                                landscape=orientation == "landscape", whole_paper=True)

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
