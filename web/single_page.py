#!/usr/bin/env python3
"""Makes the page as one self-contained HTML file, for opening from the disk
(file://), where the browser refuses to load a page's module scripts and
its worker from their files: the style, the scripts, the timer worker (as
a blob: URL), the .wasm (base64) and the udev rule (a data: URL) inside it,
and a Content-Security-Policy that allows exactly those inline parts.

Usage: single_page.py PAGE_DIR OUTPUT.html CATALOGUES.js

CATALOGUES.js: the page's words in every language of its menu
(catalogues.py writes it), carried in the setup script.
"""
import base64
import hashlib
import os
import re
import sys

# The page's modules, each after those it imports.
MODULES = ["i18n.js", "words.js", "webhid_link.js", "runner.js", "console.js", "timers.js", "record.js", "many.js", "page.js"]
IMPORT = re.compile(r"^import [^;]*;\n", re.M)
EXPORT = re.compile(r"^export ", re.M)
CSP = re.compile(r'<meta http-equiv="Content-Security-Policy" content="[^"]*">')
RULE = "70-zrm-updater.rules"
ICON = "favicon.svg"
# What the folder's page fetches ahead from its files: the one file holds them.
PRELOADS = re.compile(r'<link rel="(?:preload|modulepreload)" href="[^"]*"[^>]*>\n')
# The comment above them.
PRELOAD_NOTE = re.compile(r"<!-- Fetched at once.*?-->\n", re.S)


def read(page, name, mode="r"):
    with open(os.path.join(page, name), mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def replace_once(text, old, new):
    if text.count(old) != 1:
        sys.exit(f"single_page: the page should hold {old!r} once, it holds it {text.count(old)} times")
    return text.replace(old, new)


def sha256(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii") + "'"


def bundle(page):
    parts = []
    for name in MODULES:
        source = EXPORT.sub("", IMPORT.sub("", read(page, name)))
        if re.search(r"^\s*(import|export)\b|import\.meta", source, re.M):
            sys.exit(f"single_page: {name} has an import or export this bundler does not read")
        parts.append(f"// ---- {name}\n{source}")
    return '(() => {\n"use strict";\n' + "\n".join(parts) + "})();\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    page, output, catalogues = sys.argv[1:]
    html = read(page, "index.html")
    wasm = base64.b64encode(read(page, "updater.wasm", "rb")).decode("ascii")
    worker = read(page, "timer_worker.js")
    with open(catalogues, encoding="utf-8") as f:
        words = f.read()
    setup = words + (f"globalThis.ZRM_WASM_BASE64 = \"{wasm}\";\n"
                     f"globalThis.ZRM_TIMER_WORKER_URL = URL.createObjectURL(new Blob([{worker!r}], "
                     "{ type: \"text/javascript\" }));\n")
    # The scripts' texts hold no "</script" (a line of them would end the element early).
    scripts = [setup + read(page, "updater.js"), bundle(page)]
    style = read(page, "style.css")
    for text in scripts + [style]:
        if "</script" in text.lower() or "</style" in text.lower():
            sys.exit("single_page: a script or the style holds an end tag")

    html = replace_once(html, '<link rel="stylesheet" href="style.css">', f"<style>\n{style}</style>")
    html = replace_once(html, '<script src="updater.js" async></script>\n', "")
    if not PRELOADS.search(html) or not PRELOAD_NOTE.search(html):
        sys.exit("single_page: the page should have its preloads and their comment")
    html = PRELOAD_NOTE.sub("", PRELOADS.sub("", html))
    icon = base64.b64encode(read(page, ICON, "rb")).decode("ascii")
    html = replace_once(html, f'href="{ICON}"', f'href="data:image/svg+xml;base64,{icon}"')
    html = replace_once(html, '<script type="module" src="page.js"></script>\n', "")
    html = replace_once(html, "</body>", "".join(f"<script>\n{s}</script>\n" for s in scripts) + "</body>")
    rule = base64.b64encode(read(page, RULE, "rb")).decode("ascii")
    html = replace_once(html, f'href="{RULE}" download', f'href="data:text/plain;base64,{rule}" download="{RULE}"')
    policy = ("default-src 'none'; script-src " + " ".join(sha256("\n" + s) for s in scripts) + " 'wasm-unsafe-eval'; "
              f"style-src {sha256(chr(10) + style)}; worker-src blob:; img-src data:; object-src 'none'; base-uri 'none'; "
              "form-action 'none'")
    if len(CSP.findall(html)) != 1:
        sys.exit("single_page: the page should have one Content-Security-Policy")
    html = CSP.sub(f'<meta http-equiv="Content-Security-Policy" content="{policy}">', html)
    # The offer to save this one file makes no sense inside it.
    html = re.sub(r"<p id=\"single-offer\"[^>]*>.*?</p>\n", "", html, flags=re.S)
    partial = output + ".partial"
    with open(partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(html)
    os.replace(partial, output)


if __name__ == "__main__":
    main()
