#!/usr/bin/env python3
"""tests/web/axe.py against small pages of known faults, in headless Chromium.

Each page is served with a Content-Security-Policy that allows no script
but the page's own files, as the updater's page is; each is audited in the
view its row names, and what axe finds must be exactly the rules the row
expects, each on the node it names. A page with no fault must give none: a
rule that fires on the fixtures' frame (no title, no main landmark) would
show there. The page's own world must never hold axe, and the browser must
log no refused script.

Usage: axe_selftest.py   (axe-core as tests/web/axe.py finds it; chromium)
Exit status 77: no Chromium.
"""
import functools
import http.server
import os
import sys
import threading
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import axe  # noqa: E402
import cdp  # noqa: E402

CSP = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:"
PIXEL = "data:image/gif;base64,R0lGODlhAQABAAAAACw="


def page(body, style=""):
    return (f'<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Fixture</title>'
            f'<style>body {{ color: #000; background: #fff; }} {style}</style>'
            f'<script src="own.js"></script></head><body><main><h1>Fixture</h1>{body}</main></body></html>')


# A script of the page's own (the policy lets it run): it wraps a global
# that axe uses, as a page that records its timers does.
OWN_SCRIPT = "window.setTimeout = () => { throw new Error('the page\\'s own setTimeout'); };\n"

PAGES = {
    "clean": page('<p>Plain text, dark on light.</p><img src="%s" alt="a dot">' % PIXEL),
    "image-alt": page('<p>Text.</p><img id="logo" src="%s">' % PIXEL),
    "contrast": page('<p id="faint" style="color: #999; background: #aaa">Faint text.</p>'),
    # An empty box labelled without a role: the label is not for a pre.
    "label-on-pre": page('<pre id="output" aria-label="The output"></pre>'),
    # Dark text on a dark ground, only where dark is asked for.
    "dark-only": page('<p><a id="more" href="#x">More</a></p>',
                      "@media (prefers-color-scheme: dark) { body { background: #111; color: #eee; } a { color: #333; } }"),
    # A picture only narrow screens show.
    "narrow-only": page('<img id="small" src="%s">' % PIXEL,
                        "#small { display: none; } @media (max-width: 600px) { #small { display: inline; } }"),
    "forced-only": page('<img id="contrast-theme" src="%s">' % PIXEL,
                        "#contrast-theme { display: none; }"
                        " @media (forced-colors: active) { #contrast-theme { display: inline; } }"),
}

# name, page, view (width, height, scheme, forced colours), {rule: selector of its node}
CASES = [
    ("no fault", "clean", (1280, 800, "light", False), {}),
    ("no fault, narrow and dark", "clean", (390, 844, "dark", False), {}),
    ("no fault, forced colours", "clean", (1280, 800, "light", True), {}),
    ("an image without alt", "image-alt", (1280, 800, "light", False), {"image-alt": "#logo"}),
    ("low contrast", "contrast", (1280, 800, "light", False), {"color-contrast": "#faint"}),
    ("aria-label on a pre with no role", "label-on-pre", (1280, 800, "light", False),
     {"aria-prohibited-attr": "#output"}),
    ("a link faint only in dark: light", "dark-only", (1280, 800, "light", False), {}),
    ("a link faint only in dark: dark", "dark-only", (1280, 800, "dark", False), {"color-contrast": "#more"}),
    ("a fault only narrow screens show: wide", "narrow-only", (1280, 800, "light", False), {}),
    ("a fault only narrow screens show: 390 px", "narrow-only", (390, 844, "light", False),
     {"image-alt": "#small"}),
    ("a fault only forced colours show: off", "forced-only", (1280, 800, "dark", False), {}),
    ("a fault only forced colours show: on", "forced-only", (1280, 800, "dark", True),
     {"image-alt": "#contrast-theme"}),
]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.lstrip("/").split("?")[0]
        if name == "own.js":
            body, kind = OWN_SCRIPT.encode(), "text/javascript"
        elif name in PAGES:
            body, kind = PAGES[name].encode(), "text/html; charset=utf-8"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Security-Policy", CSP)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def run_case(page, origin, case):
    """The problems found in one row, none when it holds."""
    name, fixture, (width, height, scheme, forced), expected = case
    problems = []
    page.log.clear()
    page.navigate(f"{origin}/{fixture}")
    axe.set_viewport(page, width, height)
    axe.set_scheme(page, scheme)
    axe.set_forced_colors(page, forced)
    seen = page.evaluate("[innerWidth, matchMedia('(prefers-color-scheme: dark)').matches,"
                         " matchMedia('(forced-colors: active)').matches]")
    if seen != [width, scheme == "dark", forced]:
        problems.append(f"the view is {seen}, not {[width, scheme == 'dark', forced]}")
    found = axe.violations(page)
    lines = axe.describe(found)
    rules = {v["id"]: v for v in found}
    if set(rules) != set(expected):
        problems.append(f"axe found {sorted(rules)}, not {sorted(expected)}:\n      " + "\n      ".join(lines))
    for rule, selector in expected.items():
        if rule in rules:
            targets = [node["target"] for node in rules[rule]["nodes"]]
            if targets != [[selector]]:
                problems.append(f"{rule} is on {targets}, not on [{selector!r}]")
            line = next(line for line in lines if line.startswith(rule + " "))
            if selector not in line or rules[rule]["impact"] not in line:
                problems.append(f"the line for {rule} names neither its node {selector} nor its impact: {line!r}")
    # A second audit of the same document sees the same (axe's own state is
    # per audit, not left in the page).
    again = sorted(v["id"] for v in axe.violations(page))
    if again != sorted(rules):
        problems.append(f"a second audit found {again}, the first {sorted(rules)}")
    if "own setTimeout" not in page.evaluate("String(window.setTimeout)"):
        problems.append("the page's own script did not run: the audit did not meet its wrapped timer")
    if page.evaluate("typeof window.axe") != "undefined":
        problems.append("the page's own world holds axe")
    refused = [entry for entry in page.log if "Content Security Policy" in entry[2]]
    if refused:
        problems.append(f"the browser refused something under the page's policy: {refused}")
    if page.exceptions:
        problems.append(f"the page threw: {page.exceptions}")
    return problems


def main():
    if not cdp.find_chromium():
        print("the axe self-test cannot run: missing chromium (or set CHROMIUM)")
        sys.exit(77)
    try:
        axe.source()
    except axe.AxeMissing as error:
        sys.exit(f"FAIL: {error}")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{server.server_address[1]}"
    passed = failed = 0
    try:
        with cdp.Browser() as browser:
            page = browser.new_page()
            for case in CASES:
                try:
                    problems = run_case(page, origin, case)
                except (cdp.BrowserError, RuntimeError):
                    problems = [traceback.format_exc()]
                if problems:
                    failed += 1
                    print(f"FAIL {case[0]}\n  " + "\n  ".join(problems), flush=True)
                else:
                    passed += 1
                    print(f"PASS {case[0]}", flush=True)
            # Where axe is not, an audit says how to install it rather than
            # finding nothing.
            os.environ[axe.ENVIRONMENT] = os.path.join(HERE, "no-such-axe.min.js")
            try:
                axe.violations(page)
                problems = ["an audit without axe-core did not fail"]
            except axe.AxeMissing as error:
                problems = [] if "--install" in str(error) else [f"the failure does not say how to install: {error}"]
            print(f"{'FAIL' if problems else 'PASS'} axe-core missing" + "".join("\n  " + p for p in problems))
            failed, passed = failed + bool(problems), passed + (not problems)
    finally:
        server.shutdown()
    print(f"axe self-test: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
