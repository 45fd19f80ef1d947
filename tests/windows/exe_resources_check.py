#!/usr/bin/env python3
"""Reads the built vlm-print-server.exe and checks what Windows sees of it.

    exe_resources_check.py EXE ICONS_DIR

GUI subsystem, imports of system DLLs only (the web view's WebView2Loader.dll, which the program
loads at run time from its own folder, stands beside it: an x64 DLL with the loader's entry point),
and exactly these resources, all in language 1033: the
version block field by field, the icon group 32512 with its six images (the 256-pixel one the PNG
file of ICONS_DIR, the others bitmaps with a mask, the 128-pixel one with the pixels of the
application icon), and the manifest asking for the common controls version 6 and declaring
per-monitor dpi awareness (v2, with the older per-monitor form for Windows before 10), and nothing
else.
Needs python3-pefile.
"""

import os
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "gen"))
from embed import read_png_rgba  # noqa: E402  (the build's own PNG reader)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support_programs"))
from check_tally import Check  # noqa: E402

SYSTEM_DLLS = {
    "advapi32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll",
    "ole32.dll", "oleaut32.dll", "shell32.dll", "user32.dll", "winspool.drv", "ws2_32.dll",
    "windowscodecs.dll", "comctl32.dll", "comdlg32.dll", "shlwapi.dll", "bcrypt.dll", "crypt32.dll",
    "ntdll.dll", "version.dll", "uxtheme.dll",
}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [(1, 256), (2, 128), (3, 64), (4, 48), (5, 32), (6, 16)]


def dib_rgba(data):
    """A 32-bit icon bitmap (header, bottom-up BGRA rows, mask): width, height, top-down RGBA."""
    size, width, height2, planes, bits = struct.unpack("<IiiHH", data[:16])
    assert (size, planes, bits) == (40, 1, 32), (size, planes, bits)
    height = height2 // 2
    rows = [data[40 + y * width * 4:40 + (y + 1) * width * 4] for y in range(height)]
    out = bytearray()
    for row in reversed(rows):
        for x in range(width):
            b, g, r, a = row[x * 4:x * 4 + 4]
            out += bytes((r, g, b, a))
    mask_stride = ((width + 31) // 32) * 4
    return width, height, bytes(out), len(data) == 40 + width * height * 4 + mask_stride * height


def resources(pe):
    """(type, name, language) -> bytes, for every resource of the file."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                entry = lang.data.struct
                found[(kind.id, name.id, lang.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def main():
    exe, icons = sys.argv[1:3]
    pe = pefile.PE(exe)
    check = Check()

    check.expect("GUI subsystem", pe.OPTIONAL_HEADER.Subsystem == 2, pe.OPTIONAL_HEADER.Subsystem)
    dlls = sorted(e.dll.decode().lower() for e in pe.DIRECTORY_ENTRY_IMPORT)
    check.expect("statically linked: only system DLLs", set(dlls) <= SYSTEM_DLLS, dlls)
    loader_path = os.path.join(os.path.dirname(exe), "WebView2Loader.dll")
    check.expect("WebView2Loader.dll beside the program", os.path.isfile(loader_path), loader_path)
    if os.path.isfile(loader_path):
        loader = pefile.PE(loader_path)
        exports = [e.name.decode() for e in loader.DIRECTORY_ENTRY_EXPORT.symbols if e.name]
        check.expect("the loader is an x64 DLL", loader.FILE_HEADER.Machine == 0x8664 and
                     loader.is_dll(), hex(loader.FILE_HEADER.Machine))
        check.expect("the loader has its entry point",
                     "CreateCoreWebView2EnvironmentWithOptions" in exports, exports)

    found = resources(pe)
    expected_keys = ({(RT_ICON, i, 1033) for i, _ in ICON_SIZES} |
                     {(RT_GROUP_ICON, 32512, 1033), (RT_VERSION, 1, 1033),
                      (RT_MANIFEST, 1, 1033)})
    check.expect("exactly these resources", set(found) == expected_keys, sorted(found))

    # The version block.
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    fixed = pe.VS_FIXEDFILEINFO[0]
    fixed_fields = {
        "file version": ((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0x00020000)),
        "product version": ((fixed.ProductVersionMS, fixed.ProductVersionLS),
                            (0x00010000, 0x00020000)),
        "file flags mask": (fixed.FileFlagsMask, 0x3F),
        "file flags": (fixed.FileFlags, 0),
        "file OS": (fixed.FileOS, 0x40004),
        "file type": (fixed.FileType, 1),
        "file subtype": (fixed.FileSubtype, 0),
        "file date": ((fixed.FileDateMS, fixed.FileDateLS), (0, 0)),
    }
    for name, (got, want) in fixed_fields.items():
        check.expect("version: " + name, got == want, got)
    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode()] = {k.decode(): v.decode()
                                                 for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                translations += [(key.decode(), value if isinstance(value, str) else value.decode())
                                 for key, value in var.entry.items()]
    check.expect("version: one string table, 000004b0", list(tables) == ["000004b0"],
                 list(tables))
    check.expect("version: the strings, and no others", tables.get("000004b0") == {
        "CompanyName": "vellomar",
        "FileDescription": "Vellomar - Print Server",
        "FileVersion": "1.0.2",
        "ProductName": "Vellomar - Print Server",
        "ProductVersion": "1.0.2",
    }, tables)
    check.expect("version: translation 0x0000, 0x04B0",
                 translations == [("Translation", "0x0000 0x04b0")], translations)

    # The icon group and its images.
    group = found.get((RT_GROUP_ICON, 32512, 1033), b"\0" * 6)
    reserved, kind, count = struct.unpack("<HHH", group[:6])
    check.expect("icon group: header", (reserved, kind, count) == (0, 1, 6), (reserved, kind, count))
    for n in range(count):
        w, h, colours, _, planes, bits, size, image_id = struct.unpack(
            "<BBBBHHIH", group[6 + n * 14:20 + n * 14])
        want_id, pixels = ICON_SIZES[n] if n < len(ICON_SIZES) else (None, None)
        listed = 0 if pixels == 256 else pixels
        check.expect(f"icon group entry {n + 1}",
                     (image_id, w, h, colours, planes, bits) == (want_id, listed, listed, 0, 1, 32),
                     (image_id, w, h, colours, planes, bits))
        image = found.get((RT_ICON, image_id, 1033), b"")
        check.expect(f"icon {image_id}: size in the group", size == len(image), (size, len(image)))
        source = open(os.path.join(icons, f"icon-{pixels}.png"), "rb").read()
        if pixels == 256:
            check.expect("icon 1: the 256-pixel PNG file itself", image == source, len(image))
            continue
        width, height, rgba, with_mask = dib_rgba(image)
        check.expect(f"icon {image_id}: {pixels}-pixel bitmap with mask",
                     (width, height, with_mask) == (pixels, pixels, True), (width, height))
        if pixels == 128:
            _, _, app_icon = read_png_rgba(os.path.join(icons, "icon-128.png"))
            check.expect("icon 2: the application icon's pixels", rgba == app_icon)

    # The manifest: the common controls 6, the dpi awareness and nothing else.
    manifest = found.get((RT_MANIFEST, 1, 1033), b"<none/>")
    root = ET.fromstring(manifest)
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    children = [child.tag for child in root]
    check.expect("manifest: one dependency and the application's settings, nothing else",
                 children == [ns + "dependency", v3 + "application"], children)
    settings = root.findall(f"{v3}application/{v3}windowsSettings/*")
    check.expect("manifest: per-monitor dpi awareness v2, per-monitor before Windows 10",
                 [(s.tag, s.text) for s in settings] == [
                     ("{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware",
                      "true/pm"),
                     ("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness",
                      "PerMonitorV2"),
                 ], [(s.tag, s.text) for s in settings])
    identities = root.findall(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
    check.expect("manifest: common controls 6", [i.attrib for i in identities] == [{
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "processorArchitecture": "*",
        "publicKeyToken": "6595b64144ccf1df",
        "language": "*",
    }], [i.attrib for i in identities])

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
