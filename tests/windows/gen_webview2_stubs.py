#!/usr/bin/env python3
"""Writes stub classes for WebView2 interfaces, read from the SDK's own WebView2.h at build time.

    gen_webview2_stubs.py WebView2.h OUT.h ICoreWebView2 ICoreWebView2Controller ...

For each named interface, `Stub<Interface>` implements it whole: IUnknown with a reference count
(QueryInterface answers IUnknown, the interface itself and every interface it continues, as the
runtime's objects do), and every other method, inherited ones
included, answering E_NOTIMPL. The tests' fakes derive from these and override what the shell
uses, so their layouts are the header's, whatever the SDK version.
"""
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("[0-9a-fA-F-]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n    \};',
    re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?(\w+)\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0;',
                    re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def main():
    header, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(header, encoding="utf-8", errors="replace").read()
    interfaces = {}
    for name, base, body in INTERFACE.findall(text):
        methods = []
        for result, method, params in METHOD.findall(body):
            params = " ".join(COMMENT.sub("", params).split())
            methods.append((result, method, params))
        interfaces[name] = (base, methods)

    lines = [
        "// Made by tests/windows/gen_webview2_stubs.py from the SDK's WebView2.h: do not edit.",
        "#pragma once",
        "#include <atomic>",
        "#include <WebView2.h>",
        "#pragma GCC diagnostic push",
        '#pragma GCC diagnostic ignored "-Wunused-parameter"',
    ]
    for name in names:
        if name not in interfaces:
            sys.exit(f"{name} is not in {header}")
        chain = []
        current = name
        while current in interfaces:
            chain.append(current)
            current = interfaces[current][0]
        lines += [
            f"class Stub{name} : public {name} {{",
            " public:",
            f"  virtual ~Stub{name}() = default;",
            "  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {",
            "    if (!out) return E_POINTER;",
            "    if (IsEqualIID(riid, IID_IUnknown)"
            + "".join(f" || IsEqualIID(riid, IID_{c})" for c in chain) + ") {",
            f"      *out = static_cast<{name}*>(this);",
            "      AddRef();",
            "      return S_OK;",
            "    }",
            "    *out = nullptr;",
            "    return E_NOINTERFACE;",
            "  }",
            "  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }",
            "  ULONG STDMETHODCALLTYPE Release() override {",
            "    const ULONG left = --refs_;",
            "    if (left == 0) delete this;",
            "    return left;",
            "  }",
        ]
        for interface in reversed(chain):
            for result, method, params in interfaces[interface][1]:
                lines.append(f"  {result} STDMETHODCALLTYPE {method}({params}) override "
                             "{ return E_NOTIMPL; }")
        lines += [" private:", "  std::atomic<ULONG> refs_{1};", "};", ""]
    lines.append("#pragma GCC diagnostic pop")
    text = "\n".join(lines) + "\n"
    try:
        if open(out).read() == text:
            return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
