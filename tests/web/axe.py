#!/usr/bin/env python3
"""axe-core over a page in headless Chromium, put in over the DevTools protocol.

The page never loads axe itself. Each audit makes an isolated world in the
page's main frame (Page.createIsolatedWorld: the page's DOM, but globals of
its own) and evaluates axe's source there with Runtime.evaluate. Code the
DevTools protocol evaluates is not subject to the page's
Content-Security-Policy, so a page whose script-src allows only itself (or
only its scripts' hashes) is audited as it is served; and the page's own
scripts never see a window.axe, nor does axe see what they changed in
their globals (a wrapped setTimeout, say).

    import axe
    axe.set_viewport(page, 390, 844)
    axe.set_scheme(page, "dark")
    found = axe.violations(page)
    assert not found, "\\n".join(axe.describe(found))

The rules run are those tagged WCAG 2.0 and 2.1, levels A and AA, and
axe's best practices (TAGS).

axe-core comes from npm, pinned with its integrity hash in
tests/web/axe/package-lock.json, and is installed into the build tree:

    python3 tests/web/axe.py --install          # into build/axe (npm ci)

It is read from AXE_CORE (axe.min.js, or a folder npm installed it in) when
that is set, else from build/axe. Run on its own this audits a page:

    python3 tests/web/axe.py --url http://127.0.0.1:8000/ [--width 390 --height 844] [--scheme dark] [--forced]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PINNED = os.path.join(HERE, "axe")
INSTALL_DIR = os.path.join(ROOT, "build", "axe")
ENVIRONMENT = "AXE_CORE"
SCRIPT = os.path.join("node_modules", "axe-core", "axe.min.js")

TAGS = ("wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice")


class AxeMissing(Exception):
    """axe-core is not installed where this looks for it."""


def script_path():
    """Where axe.min.js is read from (it may not be there)."""
    named = os.environ.get(ENVIRONMENT)
    if named:
        return os.path.join(named, SCRIPT) if os.path.isdir(named) else named
    return os.path.join(INSTALL_DIR, SCRIPT)


_source = {}
_source_lock = threading.Lock()


def source():
    """axe's source, read once per path."""
    path = script_path()
    with _source_lock:
        if path not in _source:
            try:
                with open(path, encoding="utf-8") as script:
                    _source[path] = script.read()
            except OSError as error:
                raise AxeMissing(f"no axe-core at {path} ({error.strerror}): install it with "
                                 f"`python3 tests/web/axe.py --install` (scripts/test.sh does), "
                                 f"or set {ENVIRONMENT}") from None
        return _source[path]


def install(directory=INSTALL_DIR, npm="npm"):
    """Installs the pinned axe-core into DIRECTORY with npm ci: the lockfile's
    version, checked against its integrity hash, no install scripts run. The
    source tree gets nothing: package.json and its lockfile are copied there
    first. Returns npm's exit status."""
    if not shutil.which(npm):
        print(f"cannot install axe-core: no {npm} on PATH", file=sys.stderr)
        return 127
    os.makedirs(directory, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(PINNED, name), os.path.join(directory, name))
    return subprocess.call([npm, "ci", "--prefix", directory, "--ignore-scripts", "--no-audit", "--no-fund",
                            "--loglevel=error"])


class _World:
    """A JavaScript context of its own in the page's main frame."""

    def __init__(self, page, name):
        self.page = page
        frame = page.send("Page.getFrameTree")["frameTree"]["frame"]["id"]
        self.context = page.send("Page.createIsolatedWorld", {"frameId": frame, "worldName": name})[
            "executionContextId"]

    def evaluate(self, expression, timeout=None):
        result = self.page.send("Runtime.evaluate", {"expression": expression, "contextId": self.context,
                                                     "awaitPromise": True, "returnByValue": True},
                                timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            exception = details.get("exception") or {}
            raise RuntimeError(f"axe: {exception.get('description') or details.get('text')}")
        return result["result"].get("value")


RUN = """axe.run(document, {runOnly: {type: 'tag', values: %s}, resultTypes: ['violations']})
  .then(results => results.violations.map(v => ({
    id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.map(n => ({target: n.target, html: n.html, summary: n.failureSummary})),
  })))"""


def violations(page, tags=TAGS, timeout=120):
    """axe's violations for the page as it is now: a list of
    {id, impact, help, nodes: [{target, html, summary}]}, target being
    axe's selectors for the node (a list, a list in it for each shadow
    root crossed)."""
    world = _World(page, "axe")
    world.evaluate(source() + "\n;true", timeout=timeout)
    return world.evaluate(RUN % json.dumps(list(tags)), timeout=timeout)


def _selector(target):
    # A node inside shadow roots is given as the path of selectors to it.
    return " >> ".join(_selector(part) for part in target) if isinstance(target, list) else str(target)


def describe(found, most=6):
    """One line per violation: rule, impact, the nodes' selectors (the first
    MOST of them) and what the rule asks."""
    lines = []
    for violation in found:
        targets = [_selector(node["target"]) for node in violation.get("nodes", [])]
        shown = ", ".join(targets[:most]) + (f" and {len(targets) - most} more" if len(targets) > most else "")
        lines.append(f"{violation['id']} ({violation.get('impact') or 'no impact given'}): {shown or '(the page)'}"
                     f" -- {violation.get('help', '')}")
    return lines


# ---- how the page is seen

# The media features set so far, per page: setEmulatedMedia replaces them
# all at each call, so a change of one keeps the others.
_media = weakref.WeakKeyDictionary()
_media_lock = threading.Lock()


def set_viewport(page, width, height, scale=1, mobile=False):
    """The page's viewport WIDTH x HEIGHT CSS px (SCALE device pixels each)."""
    page.send("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": scale,
                                                     "mobile": mobile})
    settle(page)


def clear_viewport(page):
    page.send("Emulation.clearDeviceMetricsOverride")
    settle(page)


def _set_media(page, name, value):
    with _media_lock:
        features = _media.setdefault(page, {})
        features[name] = value
        listed = [{"name": key, "value": val} for key, val in features.items()]
    page.send("Emulation.setEmulatedMedia", {"features": listed})
    settle(page)


def set_scheme(page, scheme):
    """prefers-color-scheme: "light" or "dark"."""
    if scheme not in ("light", "dark"):
        raise ValueError(f"no colour scheme {scheme!r}: light or dark")
    _set_media(page, "prefers-color-scheme", scheme)


def set_forced_colors(page, active=True):
    """forced-colors: active (as Windows' contrast themes) or none."""
    _set_media(page, "forced-colors", "active" if active else "none")


def settle(page, most_ms=500):
    """Returns once the page has rendered twice since now (its own listeners
    of a media change have run), or after MOST_MS where it does not render
    (a tab in the background). In a world of its own, so a page that wraps
    its timers does not count these."""
    _World(page, "axe-settle").evaluate(
        f"new Promise(done => {{ requestAnimationFrame(() => requestAnimationFrame(done)); "
        f"setTimeout(done, {int(most_ms)}); }})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--install", nargs="?", const=INSTALL_DIR, metavar="DIR",
                        help=f"install the pinned axe-core into DIR (default {os.path.relpath(INSTALL_DIR)}) and stop")
    parser.add_argument("--url", help="the page to audit")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=800)
    parser.add_argument("--scheme", choices=("light", "dark"), default="light")
    parser.add_argument("--forced", action="store_true", help="forced colours")
    args = parser.parse_args()
    if args.install:
        sys.exit(install(os.path.abspath(args.install)))
    if not args.url:
        parser.error("give --install or --url")
    sys.path.insert(0, HERE)
    import cdp
    with cdp.Browser() as browser:
        page = browser.new_page()
        page.navigate(args.url)
        set_viewport(page, args.width, args.height)
        set_scheme(page, args.scheme)
        set_forced_colors(page, args.forced)
        found = violations(page)
        print(f"axe-core {axe_version(page)} at {args.width}x{args.height}, {args.scheme}"
              f"{', forced colours' if args.forced else ''}: {len(found) or 'no'} violation(s)")
        for line in describe(found):
            print("  " + line)
    sys.exit(1 if found else 0)


def axe_version(page):
    """The version of the axe-core this reads."""
    return _World(page, "axe").evaluate(source() + "\n;axe.version")


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
