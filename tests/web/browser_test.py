#!/usr/bin/env python3
"""The page in a real browser: headless Chromium drives the built page.

Usage: browser_test.py PAGE_DIR [--out DIR] [--only NAME...] [--jobs N]

A server of the test's own (127.0.0.1, a free port) serves PAGE_DIR (the
build's page folder). Each case opens the page in a fresh browser context
with the stand-in HID device (fake_hid.js) put in before the page's own
scripts, clicks the button as a mouse does (the chooser wants a user
gesture), and reads what the page shows: the output box to the byte, the
progress bar, the end state and its reason. What the node tier cannot see
is the point here: a real click, the DOM and its rendering, the browser's
event loop and the page's timer worker, the warning before leaving.

One browser serves every case; each case has a context (and window) of its
own, so they run side by side. Screenshots of the page after a success and
after a failure are kept in --out (default: PAGE_DIR/../browser-test).
"""
import argparse
import concurrent.futures
import datetime
import functools
import http.server
import io
import json
import os
import re
import shutil
import sys
import threading
import types
import time
import traceback
from dataclasses import dataclass, field

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import axe  # noqa: E402  (axe-core itself, from the build tree, only when it looks)
import cdp  # noqa: E402

FAKE_HID = os.path.join(HERE, "fake_hid.js")
# A host name that is not localhost: a page served under it over http is not
# a secure context, as a page on a LAN address or a plain-http host is not.
NOT_SECURE_HOST = "not-secure.test"

BLOCKS = 213
DETECTED = "ZRM362/374/386/398 device detected\n"
WRITING = "Writing firmware"
NOT_FOUND = ("No ZRM362/374/398 device found!\n"
             "Please connect ZRM362/374/386/398 using USB Micro cable\n\n"
             "Only in case of erased firmware, please insert a pin into the backup\n"
             "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n"
             "Please close this window and try again\n")
# After the message of a stop, as the desktop programs print it.
STOP = "error writing to ZRM362/374/386/398\n\n"
TIMED_OUT = "Timed out writing to device.\n"
REFUSED = {"name": "NotAllowedError", "message": "Failed to write the report."}


# Report 1 is taken this long after it is sent, unless a case says otherwise:
# every case that writes meets a device that takes its time at least once.
FIRST_TAKE_MS = 300


# Put in after the stand-in: records, in the page's clock, when the output
# shows its first dot, when the button was clicked, each state #status
# takes and each text of the bar; every timer the page's own thread starts;
# and the screen wake locks it takes.
RECORDER = r"""(() => {
  const record = window.__record = {firstDot: null, timers: [], wakeLocks: [], clickedAt: null, states: [],
                                    progressTexts: [], announced: [], lastSaid: '', writingSaid: [], opening: [],
                                    shifts: []};
  // What moves as the page loads (and later, without input before it).
  try {
    new PerformanceObserver(list => {
      for (const entry of list.getEntries())
        if (!entry.hadRecentInput) record.shifts.push([entry.startTime, entry.value]);
    }).observe({type: 'layout-shift', buffered: true});
  } catch (error) {}
  document.addEventListener('click', (event) => {
    if (event.target && event.target.id === 'connect') record.clickedAt = performance.now();
  }, true);
  if (navigator.wakeLock) {
    const request = navigator.wakeLock.request.bind(navigator.wakeLock);
    navigator.wakeLock.request = async (type) => {
      const lock = await request(type);
      const status = document.querySelector('#status');
      const entry = {type, during: status && status.dataset.state, released: false};
      record.wakeLocks.push(entry);
      lock.addEventListener('release', () => { entry.released = true; });
      return lock;
    };
  }
  const setTimeoutOwn = window.setTimeout;
  window.setTimeout = function (callback, ms, ...rest) {
    record.timers.push(Number(ms) || 0);
    return setTimeoutOwn.call(this, callback, ms, ...rest);
  };
  new MutationObserver(() => {
    const output = document.querySelector('#output');
    if (record.firstDot === null && output && output.textContent.includes('Writing firmware.'))
      record.firstDot = performance.now();
    const status = document.querySelector('#status');
    const state = status && status.dataset.state;
    if (state && (record.states.length === 0 || record.states[record.states.length - 1][0] !== state))
      record.states.push([state, performance.now()]);
    const bar = document.querySelector('#progress-text');
    const text = bar && bar.textContent;
    if (text && record.progressTexts[record.progressTexts.length - 1] !== text) record.progressTexts.push(text);
    const said = document.querySelector('#progress-announce');
    const words = said && said.textContent;
    if (words && words !== record.lastSaid) record.announced.push(words.split(',')[0]);
    record.lastSaid = words;
    // When the status first says it writes, and that it opens, in each run.
    const statusText = document.querySelector('#status-text');
    const line = statusText && statusText.textContent;
    if (line && line.startsWith('Writing the firmware') && record.writingSaid.length <= record.opening.length
        && record.lastLine !== line)
      record.writingSaid.push(performance.now());
    if (line && line.startsWith('Opening the device') && record.lastLine !== line) record.opening.push(performance.now());
    record.lastLine = line;
  }).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
})();"""


def build_version(page_dir):
    """The project's version as the page's build tree has it, or None."""
    try:
        with open(os.path.join(page_dir, os.pardir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_PROJECT_VERSION:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


# ---- the server


# Under this folder the same files are served with .wasm as a host that
# does not know the type serves it.
UNTYPED = "/untyped"
# Under this one the page's files and, beside them, stand-ins for the
# Windows and the x86-64 Linux download (not the ARM ones), as a host that
# put those there serves them.
WITH_DOWNLOADS = "/with-downloads"
# Under these a host that lost the .wasm (404), and one that answers for it
# with a page of its own (200, text/html), as a site that sends every unknown
# path to its front page does.
NO_WASM = "/no-wasm"
HTML_WASM = "/html-wasm"


def download_names(version):
    """The downloads the page links to for a browser without WebHID."""
    prefix = f"ZRM362_374_386_398_Updater-{version}"
    return [f"{prefix}.zip"] + [f"{prefix}-linux-{arch}.tar.gz" for arch in ("x86_64", "arm64", "armhf")]


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript", ".mjs": "text/javascript"}

    downloads = ()

    def translate_path(self, path):
        for folder in (UNTYPED, WITH_DOWNLOADS, NO_WASM, HTML_WASM):
            if path.startswith(folder + "/"):
                path = path[len(folder):]
        return super().translate_path(path)

    def send_head(self):
        name = self.path.rsplit("/", 1)[-1]
        if self.path.startswith(NO_WASM + "/") and name == "updater.wasm":
            self.send_error(404)
            return None
        if self.path.startswith(HTML_WASM + "/") and name == "updater.wasm":
            body = b"<!DOCTYPE html>\n<title>Welcome</title><p>The front page of the site.</p>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return io.BytesIO(body)
        if self.path.startswith(WITH_DOWNLOADS + "/") and name in self.downloads:
            body = b"stand-in download\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return io.BytesIO(body)
        return super().send_head()

    def guess_type(self, path):
        if self.path.startswith(UNTYPED + "/") and path.endswith(".wasm"):
            return "application/octet-stream"
        return super().guess_type(path)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def serve(directory, downloads=()):
    handler = type("PageHandler", (Handler,), {"downloads": tuple(downloads)})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=directory))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# ---- the cases


@dataclass
class Case:
    name: str
    device: dict = field(default_factory=dict)  # how the stand-in behaves: fake_hid.js's configure()
    state: str = "success"                      # #status's data-state at the end
    reason: str = None                          # and its data-reason
    output: str = None                          # #output's text at the end, exactly
    reports: int = None                         # reports the device took
    before: str = None                          # a script of the case's own, put in before the page's
    secure: bool = True                         # served as http://127.0.0.1 (a secure context)
    folder: str = ""                            # the page's folder on the server (UNTYPED: .wasm untyped)
    from_disk: bool = False                     # the one-file page, opened as a file:// URL
    screenshot: str = None                      # the PNG's name in --out
    click: bool = True                          # the case presses the button
    fake: bool = True                           # the stand-in device is put in (else the browser's own WebHID)
    # What the case does while the page writes: "leave" (a reload, which the
    # page must ask about first, and only then), "background" (the page opens
    # in a tab behind another and its pause must run in a worker).
    during: str = None
    # The run ended when the last report sent was not taken in this long
    # (ms): the end comes no sooner.
    timeout_ms: int = None
    # The words of #unsupported-why, for a browser that cannot update.
    why: str = None
    # An entry of the browser's own log that the case provokes (a check of
    # the check): its text holds this, and it is the only error.
    provoked_error: str = None
    # What the case does once the page is ready, instead of one click:
    # scenario(ctx), ctx as run_case makes it. It ends in the case's state.
    scenario: object = None
    # The system the browser says it runs on ("Windows"; None: as it is, Linux).
    system: str = None
    # Where axe-core looks at the page, at 1280 and 390 px, light and dark:
    # "start" before the click, "end" after it (and "writing" in a scenario).
    axe: tuple = ("end",)
    # Screenshots of the end at both widths, named after the case.
    end_shots: bool = True
    # At the end: 320 px, 390 x 844 and forced colours looked at.
    layout: bool = False
    # For a browser that cannot update: words the notice holds, and
    # how many download links it shows.
    what: tuple = ()
    downloads: int = None
    # Words the notice (all of it, as shown) must not hold; its heading.
    not_what: tuple = ()
    heading: str = "This browser cannot update the device"
    # A host that does not serve the .wasm well: words the status says (and
    # the loads and log entries of it are expected).
    broken_wasm: tuple = ()
    # The page loaded at this width and height (CSS px), on a slow link and
    # CPU where slow is set; its layout shift on load is then checked.
    viewport: tuple = None
    slow: bool = False
    # After the end, the button pressed again with the stand-in set up anew:
    # (configure() settings, end state, reason, output).
    again: tuple = None


def make_cases(version):
    """The cases, for a build of the firmware VERSION."""
    banner = f"ZRM362_374_386_398_Updater with firmware version {version}\n\n"
    success_end = (f"\nZRM362/374/386/398 firmware version {version} updated succesfully\n\n"
                   "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n")

    def written(dots):
        return banner + DETECTED + WRITING + "." * dots

    return [
        Case("success", output=written(BLOCKS) + success_end, reports=BLOCKS, screenshot="success.png",
             layout=True),
        Case("keyboard only to a success", output=written(BLOCKS) + success_end, reports=BLOCKS,
             scenario=keyboard_only, axe=(), end_shots=False),
        # A reload mid-run, accepted: the firmware is incomplete until a success.
        Case("reload during a run, then incomplete", scenario=reload_during_a_run, state="failed", reason="timeout",
             output=written(2) + TIMED_OUT + STOP, axe=("start",), end_shots=False),
        # Asked before a reload while it writes, in a first and a second run;
        # not on an idle page nor on a finished one. Report 12 never taken.
        Case("leaving asks first while writing, only then", device={"reports": {12: {"never": True}}},
             state="ready", during="leave"),
        Case("in a background tab", device={"reports": {12: {"never": True}}}, state="failed", reason="timeout",
             output=written(12) + TIMED_OUT + STOP, reports=11, during="background", timeout_ms=250),
        # Not a failure: back at the start. On Windows, without the udev rule's paragraph.
        Case("chooser cancelled", device={"chooser": "cancel"}, state="ready", reason="no-device",
             output=banner + NOT_FOUND + "\n", reports=0, system="Windows"),
        Case("report 7 not taken", device={"reports": {7: {"never": True}}}, state="failed", reason="timeout",
             output=written(7) + TIMED_OUT + STOP, reports=6, timeout_ms=250, axe=("start", "end"), layout=True),
        Case("two devices allowed, one updated alone",
             device={"granted": True, "reports": {3: {"never": True}},
                     "others": [{"vendorId": 0x16C0, "productId": 0x0478, "productName": "ZRM362/374/386/398 (second)"}]},
             scenario=two_devices_one_alone, state="failed", reason="several", axe=("start", "end"), end_shots=False),
        # Four devices, the second of them (C) stopping at report 7.
        Case("several devices, update all",
             device={"granted": True, "takeMs": 0,
                     "others": [{"vendorId": 0x16C0, "productId": 0x0478, "productName": "ZRM362/374/386/398 (B)"},
                                {"vendorId": 0x16C0, "productId": 0x0478, "productName": "ZRM362/374/386/398 (C)",
                                 "neverAt": 7},
                                {"vendorId": 0x16C0, "productId": 0x0478, "productName": "ZRM362/374/386/398 (D)"}]},
             scenario=several_devices, state="failed", reason="several", axe=("start",), end_shots=False),
        # Two devices, the page reloaded once one is updated and while the other (B, slower) writes.
        Case("reload during update all, one device done",
             device={"granted": True, "takeMs": 0,
                     "others": [{"vendorId": 0x16C0, "productId": 0x0478, "productName": "ZRM362/374/386/398 (B)",
                                 "takeMs": 150}]},
             scenario=reload_during_update_all, state="failed", reason="several", axe=(), end_shots=False),
        Case("the record copied and saved", device={"reports": {2: {"never": True}}}, scenario=record_copied_and_saved,
             state="failed", reason="timeout", output=written(2) + TIMED_OUT + STOP, axe=(), end_shots=False),
        Case("two tabs", device={"reports": {6: {"never": True}}}, scenario=two_tabs, state="failed", reason="timeout",
             output=written(6) + TIMED_OUT + STOP, axe=(), end_shots=False),
        # Taken, but 200 ms after its 250 ms: too late, whatever the pause before it.
        Case("report 7 taken too late", device={"reports": {7: {"takeMs": 450}}}, state="failed", reason="timeout",
             output=written(7) + TIMED_OUT + STOP, timeout_ms=250),
        Case("refused write", device={"reports": {3: {"reject": REFUSED}}}, state="failed", reason="write-failed",
             output=written(3) + "err NotAllowedError: Failed to write the report.\n" + STOP, reports=2,
             screenshot="failed.png",
             again=({"reports": {1: {"takeMs": 1500}, 2: {"never": True}}}, "failed", "timeout",
                    written(2) + TIMED_OUT + STOP)),
        Case("unplugged during report 5", device={"reports": {5: {"disconnect": True}}}, state="failed",
             reason="disconnected", output=written(5) + "Device disconnected.\n" + STOP, reports=4),
        Case("the device cannot be opened",
             device={"open": {"name": "NotAllowedError", "message": "Failed to open the device."}},
             state="failed", reason="open-failed", reports=0),
        # Allowed before (or by policy): no chooser. The first report has its
        # 3 s, the second its 250 ms.
        Case("a device granted before", device={"granted": True, "reports": {1: {"takeMs": 2000}, 2: {"never": True}}},
             state="failed", reason="timeout", output=written(2) + TIMED_OUT + STOP, reports=1, timeout_ms=250),
        # The device takes 1.5 s to open: "Opening the device" meanwhile, "Writing" only after.
        Case("the device opens slowly", device={"openMs": 1500, "reports": {2: {"never": True}}}, state="failed",
             reason="timeout", output=written(2) + TIMED_OUT + STOP, reports=1, timeout_ms=250, axe=(),
             end_shots=False),
        # On a phone's screen, the network slow: nothing moves as the page loads.
        # (On Windows: on Linux the script shows the udev rule's paragraph,
        # which "Before you start" holds on a wide screen.)
        Case("nothing moves as the page loads", click=False, state="ready", viewport=(412, 823), slow=True,
             axe=(), end_shots=False, system="Windows"),
        # A host that serves the .wasm as application/octet-stream: the
        # browser will not compile it as it streams in, the page loads it all
        # the same.
        Case("wasm served untyped", folder=UNTYPED, device={"reports": {2: {"never": True}}}, state="failed",
             reason="timeout", output=written(2) + TIMED_OUT + STOP, reports=1, timeout_ms=250),
        # A host without the .wasm, and one that serves a page of its own for
        # it: each its own plain words and what the host should check, the
        # raw error only in the technical record.
        Case("the wasm is missing", folder=NO_WASM, click=False, state="failed", reason="load-failed",
             broken_wasm=("could not be fetched", "served beside index.html"), axe=("end",)),
        Case("the wasm is served as a web page", folder=HTML_WASM, click=False, state="failed", reason="load-failed",
             broken_wasm=("not as a WebAssembly file", "application/wasm"), axe=(), end_shots=False),
        # The page in one file (scripts, worker and .wasm inside), from the disk.
        Case("the one-file page from the disk", from_disk=True, device={"reports": {2: {"never": True}}},
             state="failed", reason="timeout", output=written(2) + TIMED_OUT + STOP, reports=1, during="background",
             timeout_ms=250),
        # The browser's own WebHID taken away, as in a browser without it.
        # The downloads beside the page: the notice links them.
        # On each system only its own words: the udev rule on Linux alone, the
        # downloads for it alone, and on a Mac that the page is the way.
        *[Case(f"no WebHID on {system}", before="delete Navigator.prototype.hid;", fake=False, state="unsupported",
               click=False, reason="no-webhid", why="This browser does not offer WebHID", folder=WITH_DOWNLOADS,
               system=system, what=what, not_what=not_what, downloads=downloads, end_shots=system == "Linux",
               axe=("end",) if system == "Linux" else ())
          for system, what, not_what, downloads in (
              ("Linux", ("Chrome", "Edge"), ("Android", "iPhone", "Mac"), 1),
              ("Windows", ("Chrome", "Edge"), ("Linux", "udev", "Android", "Mac"), 1),
              ("macOS", ("On a Mac this page is the way", "Chrome", "Edge", "no updater program for macOS"),
               ("Linux", "udev", "Windows"), 0),
              ("Chrome OS", ("Chrome",), ("Linux", "udev", "Windows"), 0),
              ("Android", ("Android", "computer"), ("udev", "Linux (", "for Windows"), 0))],
        Case("not a secure context", secure=False, fake=False, state="unsupported", click=False,
             reason="not-secure", why="secure address", what=("HTTPS", "localhost"), downloads=0,
             heading="This page's address is not secure", not_what=("Another browser",),
             screenshot="unsupported.png"),
        Case("not a secure context on Windows", secure=False, fake=False, state="unsupported", click=False,
             reason="not-secure", why="secure address", what=("HTTPS",), downloads=0, system="Windows",
             heading="This page's address is not secure",
             not_what=("udev", "Linux"), axe=(), end_shots=False),
        # A check of the checks: a style the page's Content-Security-Policy
        # refuses is an error of the browser's own log, seen as one.
        Case("a refusal of the page's policy is seen", click=False, state="ready",
             before="addEventListener('load', () => document.head.append(Object.assign("
                    "document.createElement('style'), {textContent: 'h1 {}'})));",
             provoked_error="Content Security Policy"),
    ]


# ---- how each end reads, and what it looks like

# reason: (its heading, the button's words next, whether it is a failure
# whose steps end in handing on the record).
STOPPED = "\u2717 Update stopped: the device needs the update again"
ENDS = {
    "success": ("\u2713 Update complete", "Update another device", False),
    "timeout": (STOPPED, "Update again", True),
    "write-failed": (STOPPED, "Update again", True),
    "disconnected": (STOPPED, "Update again", True),
    "open-failed": ("! The device could not be opened", "Try again", True),
    "no-device": ("i No device chosen", "Connect the device and update", False),
}


# The most words an end's heading, line and steps may have together.
END_WORDS = 60


def end_words(seen):
    """The words of the end shown: its heading (without the icon), line and steps."""
    text = " ".join([(seen["title"] or "")[1:], seen["text"], *seen["steps"]])
    return len(text.split())


def check_end_words(seen, reason, check):
    """An end as a short guide: at most END_WORDS words, its heading, 2 to 5 numbered steps for a failure (the last
    on the record), 2 or 3 of its own for no device chosen, and the button named for what it does next."""
    if reason not in ENDS:
        return
    words = end_words(seen)
    check(words <= END_WORDS, f"the end {reason} has {words} words in its heading, line and steps, more than "
          f"{END_WORDS}: {seen['title']!r} {seen['text']!r} {seen['steps']}")
    title, button, failure = ENDS[reason]
    check(seen["title"] == title, f"the end's heading is {seen['title']!r}, expected {title!r}")
    check(seen["button_text"] == button, f"the button says {seen['button_text']!r} after the end, expected {button!r}")
    if failure:
        check(2 <= len(seen["steps"]) <= 5 and "Copy" in seen["steps"][-1] and "Save as file" in seen["steps"][-1],
              f"the failure's steps do not end in handing on the record: {seen['steps']}")
        check(seen["kind"] in ("bad", "warn"), f"a failure looks like {seen['kind']!r}")
    if reason == "no-device":
        check(seen["state"] == "ready" and 2 <= len(seen["steps"]) <= 3
              and any("programming mode" in step for step in seen["steps"])
              and any("cable" in step for step in seen["steps"]) and any("list" in step for step in seen["steps"]),
              f"no device chosen has not its own 2 or 3 steps (programming mode, cable, the list): {seen['steps']}")
        check("Before you start" not in seen["status"],
              f"no device chosen points to \"Before you start\", folded on a small screen: {seen['status']!r}")


def check_button_on_first_screen(ctx, moment, selector="#connect"):
    """The end's button on the first screen, the page at its top, at 1280 x 800 and 390 x 844."""
    page = ctx.page
    for width, height in VIEWS:
        view(page, width, height)
        bottom = page.evaluate("(() => { scrollTo(0, 0); const b = document.querySelector(%s);"
                               " return b.getClientRects().length ? b.getBoundingClientRect().bottom : null; })()"
                               % json.dumps(selector))
        ctx.check(bottom is not None and bottom <= height,
                  f"at {width} x {height} the button {selector} ends at {bottom} px at {moment}: not on the first screen")
    view(page)


# The systems as the browser names them: its user agent's words, navigator.platform, whether it is a phone.
SYSTEMS = {
    "Windows": ("Windows NT 10.0; Win64; x64", "Win32", False),
    "macOS": ("Macintosh; Intel Mac OS X 10_15_7", "MacIntel", False),
    "Linux": ("X11; Linux x86_64", "Linux x86_64", False),
    "Chrome OS": ("X11; CrOS x86_64 14541.0.0", "Linux x86_64", False),
    "Android": ("Linux; Android 14; Pixel 8", "Linux armv8l", True),
}


def emulate_system(page, system):
    """The browser says it runs on SYSTEM (a key of SYSTEMS), in its user agent and its client hints."""
    version = page.browser.version
    words, platform, mobile = SYSTEMS[system]
    agent = version["userAgent"].replace("X11; Linux x86_64", words)
    if mobile:
        agent = agent.replace(" Safari/", " Mobile Safari/")
    major = version["product"].split("/")[1].split(".")[0]
    brands = [{"brand": "Chromium", "version": major}, {"brand": "Not.A/Brand", "version": "99"}]
    page.send("Emulation.setUserAgentOverride", {
        "userAgent": agent, "platform": platform,
        "userAgentMetadata": {"brands": brands, "fullVersionList": brands, "platform": system,
                              "platformVersion": "10.0.0", "architecture": "x86", "model": "", "mobile": mobile}})


VIEWS = ((1280, 800), (390, 844))
SCHEMES = ("light", "dark")


def view(page, width=None, height=None, scheme=None, forced=False):
    """The page at WIDTH x HEIGHT CSS px in SCHEME (or forced colours); nothing given: as the window is."""
    # Back to the window's own size by setting it (clearing the override can leave the last one).
    width, height = (width, height) if width else page.browser.window_size
    axe.set_viewport(page, width, height)
    axe.set_scheme(page, scheme or "light")
    axe.set_forced_colors(page, forced)


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def end_screenshots(page, out_dir, name):
    """The page as it ends, at both widths, light."""
    for width, height in VIEWS:
        view(page, width, height)
        page.screenshot(os.path.join(out_dir, f"end-{slug(name)}-{width}.png"))
    view(page)


# Set by --no-axe, for a quick look at other things while the page is reworked.
SKIP_AXE = False


def accessibility(ctx, moment):
    """axe-core over the page as it is now, at both widths in both schemes: no violation."""
    if SKIP_AXE:
        return
    page = ctx.page
    for width, height in VIEWS:
        for scheme in SCHEMES:
            view(page, width, height, scheme)
            found = axe.violations(page)
            ctx.check(not found, f"axe at {moment}, {width} px, {scheme}:\n    " +
                      "\n    ".join(axe.describe(found)))
    view(page)


# Where the lines of an element's text break: [the text before, the text after] at each wrap (not at a line
# break of the text itself) that is not at a space or before a progress dot.
SPLIT_WORDS = """((selector) => {
  const box = document.querySelector(selector);
  const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  const chars = [];
  for (let node = walk.nextNode(); node; node = walk.nextNode())
    for (let i = 0; i < node.length; i++) {
      const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
      const rect = r.getClientRects()[0];
      chars.push([node.data[i], rect ? rect.top : null]);
    }
  const text = chars.map(c => c[0]).join('');
  const splits = [];
  for (let i = 1; i < chars.length; i++) {
    const [c, top] = chars[i], [before, topBefore] = chars[i - 1];
    if (top === null || topBefore === null || top <= topBefore + 1) continue;
    if (/\\s/.test(before) || /\\s/.test(c) || c === '.') continue;
    splits.push([text.slice(Math.max(0, i - 12), i), text.slice(i, i + 12)]);
  }
  return splits;
})"""


def check_layout(ctx, moment):
    """Nothing scrolls sideways at 320 CSS px (400 % zoom of 1280), the title breaks only after a slash or a space
    and the record box inside no word; at 390 x 844 the button is on the first screen; in forced colours the button
    keeps its border and the status its bar."""
    page, check = ctx.page, ctx.check
    view(page, 320, 640)
    wide = page.evaluate("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    check(wide[0] <= wide[1], f"at 320 px the page is {wide[0]} px wide at {moment}: it scrolls sideways")
    title = page.evaluate(SPLIT_WORDS + "('h1')")
    check(all(before.endswith("/") for before, _ in title),
          f"at 320 px the title breaks inside a model number at {moment}: {title}")
    box = page.evaluate(SPLIT_WORDS + "('#output')")
    check(not box, f"at 320 px the record box splits words at {moment}: {box}")
    if page.evaluate(f"{STATE} == 'ready'"):
        view(page, 390, 844)
        bottom = page.evaluate("(() => { scrollTo(0, 0); const b = document.querySelector('#connect');"
                               " return b.hidden ? 0 : b.getBoundingClientRect().bottom; })()")
        check(bottom <= 844, f"at 390 x 844 the button ends at {bottom:.0f} px at {moment}: below the first screen")
    view(page, 1280, 800, forced=True)
    looks = page.evaluate("""(() => {
        const b = getComputedStyle(document.querySelector('#connect')), s = getComputedStyle(document.querySelector('#status'));
        return {button: [b.borderTopStyle, parseFloat(b.borderTopWidth)], bar: [s.borderLeftStyle, parseFloat(s.borderLeftWidth)]};
    })()""")
    check(looks["button"][0] != "none" and looks["button"][1] > 0,
          f"in forced colours the button has no border at {moment}: {looks['button']}")
    check(looks["bar"][0] != "none" and looks["bar"][1] > 0,
          f"in forced colours the status has no bar at {moment}: {looks['bar']}")
    view(page)
    return looks


# ---- what some cases do once the page is ready


def keyboard(page, key):
    codes = {"Tab": 9, "Enter": 13}
    params = {"key": key, "code": key, "windowsVirtualKeyCode": codes[key], "nativeVirtualKeyCode": codes[key]}
    page.send("Input.dispatchKeyEvent", {"type": "keyDown", **params, **({"text": "\r"} if key == "Enter" else {})})
    page.send("Input.dispatchKeyEvent", {"type": "keyUp", **params})


FOCUSED = "(() => { const e = document.activeElement; return e ? (e.id || e.tagName.toLowerCase()) : null; })()"


def keyboard_only(ctx):
    """From the first Tab to a success with the keyboard alone: Tab to the button, Enter; focus stays in the page
    while it writes, goes to the end's heading, and the next Tab reaches the button."""
    page, check = ctx.page, ctx.check
    page.evaluate("document.activeElement && document.activeElement.blur()")
    path = []
    for _ in range(12):
        keyboard(page, "Tab")
        path.append(page.evaluate(FOCUSED))
        if path[-1] == "connect":
            break
    else:
        raise CaseFailed(f"Tab never reached the button: {path}")
    keyboard(page, "Enter")
    page.wait_for(f"{STATE} == 'writing' && document.querySelector('#progress').value >= 3", timeout=30)
    during = page.evaluate(FOCUSED)
    check(during not in (None, "body"), f"while it writes the focus is on {during!r}")
    page.wait_for(f"{STATE} == 'success'", timeout=BLOCKS * 0.25 + 60)
    check(page.evaluate(FOCUSED) == "status-title", f"after the end the focus is on {page.evaluate(FOCUSED)!r}")
    keyboard(page, "Tab")
    check(page.evaluate(FOCUSED) == "connect", f"the Tab after the end goes to {page.evaluate(FOCUSED)!r}, not the button")
    announced = page.evaluate("window.__record.announced")
    check(announced == [f"{p} percent written" for p in range(10, 100, 10)],
          f"the progress was announced as {announced}, not at each tenth")


ROWS = """[...document.querySelectorAll('#many-rows > li')].map(li => ({name: li.querySelector('.device-name').value,
    product: li.querySelector('.device-product').textContent, state: li.dataset.state, reason: li.dataset.reason || null,
    line: li.querySelector('.device-state').textContent, output: li.querySelector('.row-output').textContent,
    steps: li.querySelector('.row-guide').hidden ? [] : [...li.querySelectorAll('.row-guide li')].map(x => x.textContent),
    button: li.querySelector('.row-start').textContent, button_disabled: li.querySelector('.row-start').disabled,
    mark: li.querySelector('.row-mark').hidden ? null : li.querySelector('.row-mark').textContent,
    bar_shown: li.querySelector('.row-progress').getClientRects().length > 0,
    progress: li.querySelector('progress').value}))"""
# The view of several devices: the one device's button, list, bar and box not shown, "Update all" shown.
SEVERAL_VIEW = """(() => {
    const shown = q => { const e = document.querySelector(q); return !!e && e.getClientRects().length > 0; };
    return {one: ['#connect', '#devices', '#progress-row', '#output'].filter(shown), all: shown('#update-all'),
            rows: shown('#many')};
})()"""


def row_click(page, index, selector=".row-start"):
    page.click(f"#many-rows > li:nth-child({index + 1}) {selector}")


def check_several_view(ctx, moment):
    seen = ctx.page.evaluate(SEVERAL_VIEW)
    ctx.check(seen == {"one": [], "all": True, "rows": True},
              f"with several devices the page is not one view of rows at {moment}: {seen}")


def check_rows_fit(ctx, moment):
    """At 390 and 320 px every row's state in full on the screen, nothing scrolled sideways."""
    page = ctx.page
    for width in (390, 320):
        view(page, width, 844)
        seen = page.evaluate("""(() => ({wide: document.documentElement.scrollWidth,
            cut: [...document.querySelectorAll('#many-rows .device-state')].filter(e => {
                const r = e.getBoundingClientRect(); return r.left < 0 || r.right > document.documentElement.clientWidth
                    || e.scrollWidth > e.clientWidth; }).map(e => e.textContent)}))()""")
        ctx.check(seen["wide"] <= width and not seen["cut"],
                  f"at {width} px {moment}: the page is {seen['wide']} px wide, states cut off: {seen['cut']}")
    view(page)


def reports_of(page):
    """The reports each device took: the stand-in's and each other's, in the order of others."""
    summary = page.evaluate("fakeHid.summary()")
    others = [sum(r["device"] == i for r in summary["otherReports"]) for i in range(len(summary["settings"]["others"]))]
    return len(summary["reports"]), others


def two_devices_one_alone(ctx):
    """Two devices allowed: one view of two rows, each named for the visit; the second row's own button writes its
    device alone; the first forgotten, the page is back to the one device's view."""
    page, check = ctx.page, ctx.check
    page.wait_for("document.querySelectorAll('#many-rows > li').length == 2", timeout=10)
    check_several_view(ctx, "the start")
    rows = page.evaluate(ROWS)
    check([r["name"] for r in rows] == ["Device 1", "Device 2"] and not any(r["bar_shown"] for r in rows),
          f"the rows are named {[r['name'] for r in rows]}, bars shown {[r['bar_shown'] for r in rows]}")
    # getDevices() lists the other device first: the stand-in is the second row.
    row_click(page, 1)
    page.wait_for("document.querySelector('#many-rows > li:nth-child(2)').dataset.state == 'failed'", timeout=30)
    check(reports_of(page) == (3, [0]), f"the second row's button wrote {reports_of(page)}, not its device alone")
    rows = page.evaluate(ROWS)
    check(rows[1]["reason"] == "timeout" and rows[1]["button"] == "Update again" and len(rows[1]["steps"]) >= 2,
          f"the stopped row shows {rows[1]}")
    page.wait_for(f"{STATE} == 'failed'", timeout=10)
    title = page.evaluate("document.querySelector('#status-title').textContent.trim()")
    check(title == "\u2717 0 of 1 updated: 1 needs the update again", f"the top status says {title!r}")
    row_click(page, 0, ".row-forget")
    page.wait_for("!document.querySelector('#connect').hidden", timeout=10)
    forgot = [c for c in page.evaluate("fakeHid.summary().calls") if c["what"] == "forget"]
    check([c.get("other") for c in forgot] == [0], f"forgotten: {forgot}, not the first device alone")
    page.click("#choose-other")
    page.wait_for("fakeHid.calls.some(c => c.what == 'requestDevice')", timeout=10)
    asked = [c for c in page.evaluate("fakeHid.summary().calls") if c["what"] == "requestDevice"]
    check(asked[0]["userActivation"] is True, "the chooser for another device was not asked in the click")
    page.evaluate("document.querySelector('#status-title').focus()")


def record_copied_and_saved(ctx):
    """After a failure the record is copied and saved: the output as the box has it, the page's version, the
    browser and its version, the time, the device's name and the end."""
    page, check, browser = ctx.page, ctx.check, ctx.browser
    page.click("#connect")
    page.wait_for(f"{STATE} == 'failed'", timeout=30)
    output = page.evaluate("document.querySelector('#output').textContent")
    browser.send("Browser.grantPermissions", {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"],
                                              "browserContextId": page.context})
    page.click("#copy")
    page.wait_for("document.querySelector('#record-note').textContent != ''", timeout=10)
    copied = page.evaluate("navigator.clipboard.readText()")
    folder = os.path.join(ctx.out_dir, "saved-record")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    browser.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder,
                                                 "browserContextId": page.context, "eventsEnabled": True})
    mark = browser.event_mark()
    page.click("#save")
    browser.wait_event("Browser.downloadProgress", since=mark, predicate=lambda p: p.get("state") == "completed",
                       timeout=15)
    saved = [os.path.join(folder, name) for name in os.listdir(folder)]
    check(len(saved) == 1 and re.fullmatch(r"zrm-updater-record-\d{8}-\d{6}\.txt", os.path.basename(saved[0])),
          f"saved: {saved}")
    with open(saved[0], encoding="utf-8") as f:
        text = f.read()
    product = browser.version["product"].split("/")
    for what, record in (("copied", copied), ("saved", text)):
        check(record.endswith("\n\n" + output),
              f"the {what} record does not end in the output as the box has it:\n{record!r}")
        wanted = (f"web page {ctx.version}", f"Browser: ", product[1].split(".")[0],
                  "Device: ZRM362/374/386/398 (stand-in)", "End: Update stopped: the device needs the update again",
                  "Time: ")
        check(all(w in record for w in wanted), f"the {what} record misses some of {wanted}:\n{record[:600]!r}")
        stamp = re.search(r"Time: (\S+)", record)
        check(stamp and abs(time.time() - datetime.datetime.fromisoformat(stamp.group(1).replace("Z", "+00:00"))
                            .timestamp()) < 300, f"the {what} record's time is {stamp and stamp.group(1)}")
    page.evaluate("document.querySelector('#status-title').focus()")


def reload_during_a_run(ctx):
    """A reload mid-run, the question accepted: the next visit says the firmware is incomplete and how to recover,
    and says so until an update has succeeded; after a success it is gone."""
    page, check, browser = ctx.page, ctx.check, ctx.browser
    page.click("#connect")
    page.wait_for(f"{STATE} == 'writing' && document.querySelector('#progress').value >= 3", timeout=30)
    mark = browser.event_mark()
    page.send("Page.reload")
    browser.wait_event("Page.javascriptDialogOpening", page.session, since=mark, timeout=5)
    page.send("Page.handleJavaScriptDialog", {"accept": True})
    browser.wait_event("Page.loadEventFired", page.session, since=mark, timeout=30)
    page.wait_for(READY, timeout=30)
    notice = page.evaluate("[document.querySelector('#incomplete').hidden, document.querySelector('#incomplete').textContent,"
                           " document.querySelector('#connect').textContent]")
    check(not notice[0] and "incomplete" in notice[1] and "interrupted" in notice[1] and notice[2] == "Update again",
          f"after a reload mid-run the page does not say the firmware is incomplete: {notice}")
    if "start" in ctx.case.axe:
        accessibility(ctx, "the incomplete notice")
    end_screenshots(page, ctx.out_dir, "incomplete")
    # Another visit, still before any success: still said.
    page.navigate(ctx.url)
    page.wait_for(READY, timeout=30)
    check(not page.evaluate("document.querySelector('#incomplete').hidden"), "a later visit forgets the incomplete run")
    page.evaluate("fakeHid.configure({granted: true, takeMs: 0})")
    page.click("#connect")
    page.wait_for(f"{STATE} == 'success'", timeout=BLOCKS * 0.25 + 60)
    check(page.evaluate("document.querySelector('#incomplete').hidden"), "the incomplete notice stays during a success")
    page.navigate(ctx.url)
    page.wait_for(READY, timeout=30)
    check(page.evaluate("document.querySelector('#incomplete').hidden"), "after a success the page still says incomplete")
    page.evaluate("fakeHid.configure({granted: true, reports: {1: {takeMs: %d}, 2: {never: true}}})" % FIRST_TAKE_MS)
    page.click("#connect")


def two_tabs(ctx):
    """While one tab writes, a second tab of the page says an update runs elsewhere and starts none; once the first
    has ended, the second may start."""
    page, check, browser = ctx.page, ctx.check, ctx.browser
    page.click("#connect")
    page.wait_for(f"{STATE} == 'writing' && document.querySelector('#progress').value >= 2", timeout=30)
    second = browser.new_page(beside=page)
    ctx.extra_pages.append(second)
    second.add_script(fake_script(ctx.fake_hid, {"granted": True}))
    second.add_script(RECORDER)
    second.navigate(ctx.url)
    second.wait_for(f"{STATE} == 'ready' && !document.querySelector('#elsewhere').hidden", timeout=30)
    said = second.evaluate("[document.querySelector('#status-text').textContent, document.querySelector('#connect').disabled]")
    check(said[0].startswith("An update runs in another tab") and said[1],
          f"a second tab's status says {said[0]!r} with the button {'disabled' if said[1] else 'enabled'}")
    second.click("#connect")
    time.sleep(0.6)
    sent = second.evaluate("fakeHid.summary().reports.length")
    check(sent == 0 and second.evaluate(STATE) == "ready",
          f"the second tab started an update while the first wrote ({sent} reports, {second.evaluate(STATE)})")
    page.bring_to_front()
    page.wait_for(f"{STATE} == 'failed'", timeout=30)
    second.wait_for("document.querySelector('#elsewhere').hidden && !document.querySelector('#connect').disabled",
                    timeout=10)




def several_devices(ctx):
    """Four devices allowed: a row each, named for the visit. "Update all" runs them at once, each with its own
    updater, the top status saying what runs and focused; the one that stops at report 7 stops alone, is announced
    and named, and its row guides; the end says 3 of 4 and "Update all" offers just it; the record holds every row;
    the row's own "Update again" writes it alone; unplugged and plugged in again, its row is marked and, with the
    box ticked, it starts by itself."""
    page, check, version = ctx.page, ctx.check, ctx.version
    page.wait_for("document.querySelectorAll('#many-rows > li').length == 4", timeout=10)
    check_several_view(ctx, "the start")
    rows = page.evaluate(ROWS)
    check([r["name"] for r in rows] == [f"Device {n}" for n in range(1, 5)],
          f"the rows are named {[r['name'] for r in rows]}")
    check(not any(r["bar_shown"] for r in rows), "a waiting row shows a bar")
    check_rows_fit(ctx, "the start")
    # The owner names the stand-in's row (the fourth: getDevices() lists the others first).
    page.evaluate("(() => { const e = document.querySelector('#many-rows > li:nth-child(4) .device-name');"
                  " e.value = 'Bench A'; e.dispatchEvent(new Event('input')); })()")
    page.evaluate("window.__record.states = []")
    page.click("#update-all")
    page.wait_for("document.querySelectorAll('#many-rows > li[data-state=writing]').length == 4", timeout=10)
    seen = page.evaluate("[document.activeElement.id, document.querySelector('#status-text').textContent,"
                         " document.querySelector('#many-add').disabled,"
                         " [...document.querySelectorAll('.row-start, .row-forget')].every(b => b.disabled)]")
    check(seen[0] == "status", f"after \"Update all\" the focus is on {seen[0]!r}, not the status")
    check(seen[1].startswith("Updating 4 devices"), f"while all write the top status says {seen[1]!r}")
    check(seen[2] and seen[3], f"controls that do nothing while writing are enabled: {seen[2:]}")
    page.wait_for("document.querySelector('#many-rows > li:nth-child(2)').dataset.state == 'failed'", timeout=30)
    said = page.evaluate("[document.querySelector('#many-announce').textContent, document.querySelector('#status').dataset.state]")
    check(said == ["Device 2: Stopped: the device did not take a part in time.", "writing"],
          f"as Device 2 stops the page announces {said[0]!r}, the top status is {said[1]!r}")
    page.wait_for(f"{STATE} == 'failed'", timeout=BLOCKS * 0.25 + 60)
    rows = {row["name"]: row for row in page.evaluate(ROWS)}
    banner = f"ZRM362_374_386_398_Updater with firmware version {version}\n\n" + DETECTED + WRITING
    expected = {
        "Device 1": ("success", None, banner + "." * BLOCKS),
        "Device 2": ("failed", "timeout", banner + "." * 7 + TIMED_OUT + STOP),
        "Device 3": ("success", None, banner + "." * BLOCKS),
        "Bench A": ("success", None, banner + "." * BLOCKS),
    }
    for name, (state, reason, output) in expected.items():
        row = rows.get(name)
        check(row and (row["state"], row["reason"]) == (state, reason) and row["output"].startswith(output),
              f"the row of {name} ended {row and (row['state'], row['reason'])} with output "
              f"{row and row['output'][-120:]!r}, expected {(state, reason)}")
    stopped = rows.get("Device 2") or {}
    check(stopped.get("steps") and stopped.get("button") == "Update again" and not stopped.get("button_disabled"),
          f"the stopped row has no guide or button of its own: {stopped}")
    summary = page.evaluate("fakeHid.summary()")
    ours = [(int(r["hex"][0:2], 16) | int(r["hex"][2:4], 16) << 8 | int(r["hex"][4:6], 16) << 16,
             sum(bytes.fromhex(r["hex"])) % 65521) for r in summary["reports"]]
    for index, name, count in ((0, "B", BLOCKS), (1, "C", 7), (2, "D", BLOCKS)):
        theirs = [(r["address"], r["sum"]) for r in summary["otherReports"] if r["device"] == index]
        check(len(theirs) == count and theirs == ours[:count],
              f"device {name} got {len(theirs)} reports{'' if theirs == ours[:len(theirs)] else ', not the same as the others'}"
              f", expected {count}")
    check(len(ours) == BLOCKS, f"the stand-in got {len(ours)} reports")
    end = page_state(page)
    check(end["title"] == "\u2717 3 of 4 updated: 1 needs the update again" and "Device 2" in end["text"],
          f"the end says {end['title']!r} {end['text']!r}")
    check(end_words(end) <= END_WORDS, f"the end of several has {end_words(end)} words")
    check(page.evaluate(FOCUSED) == "status-title", f"after the end the focus is on {page.evaluate(FOCUSED)!r}")
    offer = page.evaluate("document.querySelector('#update-all').textContent")
    check(offer == "Update the 1 device that needs it", f"after a partial run \"Update all\" says {offer!r}")
    check_button_on_first_screen(ctx, "the end of several", "#update-all")
    check_rows_fit(ctx, "the end")
    # The record: every row's output under its name, with its end.
    ctx.browser.send("Browser.grantPermissions", {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"],
                                                  "browserContextId": page.context})
    page.click("#copy")
    page.wait_for("document.querySelector('#record-note').textContent != ''", timeout=10)
    copied = page.evaluate("navigator.clipboard.readText()")
    for name, row in rows.items():
        check(f"---- {name} ({row['product']}): {row['line']}\n\n{row['output']}" in copied,
              f"the record lacks the row of {name}:\n{copied[:900]!r}")
    check("End: 3 of 4 updated" in copied, f"the record has not the end: {copied[:600]!r}")
    end_screenshots(page, ctx.out_dir, "several devices")
    accessibility(ctx, "several devices ended")
    # The stopped row's own "Update again": its device alone (it stops at its third report this time).
    page.evaluate("fakeHid.setOther(1, {neverAt: 10})")
    row_click(page, 1)
    page.wait_for("document.querySelector('#many-rows > li:nth-child(2)').dataset.state == 'failed'", timeout=30)
    check(reports_of(page) == (BLOCKS, [BLOCKS, 10, BLOCKS]),
          f"the row's \"Update again\" left the devices with {reports_of(page)}: not its device alone")
    # B unplugged and plugged in again with the box ticked, back as a new device to the browser (as Chromium
    # shows it): its row is marked each time, keeps its name, and it starts by itself (and stops at its third
    # report); the others are left alone.
    page.click("#auto-start")
    page.evaluate("fakeHid.setOther(0, {neverAt: 3}); fakeHid.unplugOther(0)")
    page.wait_for("document.querySelector('#many-rows > li:nth-child(1) .row-mark').textContent == 'Unplugged'"
                  " && !document.querySelector('#many-rows > li:nth-child(1) .row-mark').hidden", timeout=10)
    page.evaluate("fakeHid.plugOtherAsNew(0)")
    page.wait_for("document.querySelector('#many-rows > li:nth-child(1)').dataset.state == 'failed'", timeout=30)
    rows = page.evaluate(ROWS)
    check(len(rows) == 4 and rows[0]["name"] == "Device 1" and rows[0]["mark"] == "Just plugged in",
          f"the device plugged in again is in the row {rows[0]['name']!r} marked {rows[0]['mark']!r} "
          f"of {[r['name'] for r in rows]}")
    check(reports_of(page) == (BLOCKS, [BLOCKS + 3, 10, BLOCKS]),
          f"after B came back the devices have {reports_of(page)}")
    page.wait_for(f"{STATE} == 'failed'", timeout=10)
    page.evaluate("document.querySelector('#status-title').focus()")


def reload_during_update_all(ctx):
    """A reload during "Update all" of two devices once one is updated: the notice counts the one that needs the
    update again, the rows say which, and its button updates that one alone."""
    page, check, browser = ctx.page, ctx.check, ctx.browser
    page.wait_for("document.querySelectorAll('#many-rows > li').length == 2", timeout=10)
    page.click("#update-all")
    # The stand-in (the second row) is done while the slower B writes.
    page.wait_for("document.querySelector('#many-rows > li:nth-child(2)').dataset.state == 'success'",
                  timeout=BLOCKS * 0.25 + 60)
    check(page.evaluate("document.querySelector('#many-rows > li:nth-child(1)').dataset.state") == "writing",
          "B was no longer writing when the other had ended")
    mark = browser.event_mark()
    page.send("Page.reload")
    browser.wait_event("Page.javascriptDialogOpening", page.session, since=mark, timeout=5)
    page.send("Page.handleJavaScriptDialog", {"accept": True})
    browser.wait_event("Page.loadEventFired", page.session, since=mark, timeout=30)
    page.wait_for(READY + " && document.querySelectorAll('#many-rows > li').length == 2", timeout=30)
    notice = page.evaluate("[document.querySelector('#incomplete').hidden, document.querySelector('#incomplete-title').textContent,"
                           " document.querySelector('#incomplete').textContent, document.querySelector('#update-all').textContent]")
    check(not notice[0] and notice[1].endswith("1 device needs the update again") and "2 devices" in notice[2]
          and notice[3] == "Update the 1 device that needs it" and "the device's" not in notice[2],
          f"after a reload the notice says {notice}")
    rows = page.evaluate(ROWS)
    check([(r["state"], r["reason"]) for r in rows] == [("failed", "interrupted"), ("success", None)],
          f"after the reload the rows are {[(r['name'], r['state'], r['reason']) for r in rows]}")
    page.evaluate("fakeHid.setOther(0, {neverAt: 3})")
    page.click("#update-all")
    page.wait_for(f"{STATE} == 'failed'", timeout=30)
    check(reports_of(page) == (0, [3]), f"the notice's button wrote {reports_of(page)}: not the one that needed it")
    page.evaluate("document.querySelector('#status-title').focus()")


def with_first_take(settings):
    """SETTINGS with report 1 taken after FIRST_TAKE_MS, unless they say how it goes."""
    reports = dict(settings.get("reports", {}))
    reports.setdefault(1, {"takeMs": FIRST_TAKE_MS})
    return {**settings, "reports": reports}


def fake_script(fake_hid, settings):
    """fake_hid.js as the page gets it, configured with SETTINGS (see its
    fake.configure). The stand-in is made here rather than by the file's own
    browser branch, so that what it does at once (a report taken after 0 ms)
    happens at once, not after a timer of the page's thread, which the
    browser slows to 1 s in a background tab."""
    with open(fake_hid) as source:
        code = source.read()
    return f"""(() => {{
  const module = {{exports: {{}}}};
  {code}
  const timer = window.setTimeout.bind(window);
  const fake = module.exports.createFakeHid({{after: (ms, fn) => (ms > 0 ? timer(fn, ms) : queueMicrotask(fn))}});
  window.fakeHid = fake.install().configure({json.dumps(settings)});
}})();"""


STATE = "document.querySelector('#status').dataset.state"
# The page has loaded its program and may be started.
READY = f"{STATE} == 'ready' && !document.querySelector('#connect').disabled"


# Whether "Writing firmware." is drawn on one line of the output box.
SAME_LINE = """(() => {
  const box = document.querySelector('#output');
  const at = box.textContent.indexOf('Writing firmware.');
  // The top of the character at index i of the box's text, over its text nodes.
  const top = (i) => {
    const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      if (i < node.length) {
        const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
        return r.getClientRects()[0].top;
      }
      i -= node.length;
    }
    return null;
  };
  return at >= 0 && top(at) !== null && top(at) == top(at + 'Writing firmware'.length);
})()"""


def page_state(page):
    return page.evaluate("""(() => {
        const s = document.querySelector('#status'), p = document.querySelector('#progress');
        const u = document.querySelector('#unsupported');
        return {state: s.dataset.state, reason: s.dataset.reason || null, status: s.textContent,
                output: document.querySelector('#output').textContent,
                progress: p.value, max: p.max, progress_text: document.querySelector('#progress-text').textContent,
                unsupported_shown: !!u && u.getClientRects().length > 0 && getComputedStyle(u).visibility != 'hidden',
                controls_shown: ['#before', '#connect', '#progress', '#output', '#copy', '#save'].filter(
                    q => document.querySelector(q).getClientRects().length > 0),
                button_disabled: document.querySelector('#connect').disabled,
                button_text: document.querySelector('#connect').textContent,
                title: document.querySelector('#status-title').hidden ? null
                       : document.querySelector('#status-title').textContent.trim(),
                steps: [...document.querySelectorAll('#status-steps li')].map(li => li.textContent),
                text: document.querySelector('#status-text').textContent,
                kind: s.dataset.kind || null};
    })()""")


class CaseFailed(Exception):
    """A check after which the case cannot go on."""


def run_case(browser, server_port, case, out_dir, log, fake_hid, page_file, version):
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    page = browser.new_page()
    front = None
    ctx = types.SimpleNamespace(browser=browser, page=page, check=check, case=case, out_dir=out_dir, version=version,
                                fake_hid=fake_hid, extra_pages=[])
    try:
        if case.system:
            emulate_system(page, case.system)
        if case.fake:
            page.add_script(fake_script(fake_hid, with_first_take(case.device)))
        if case.before:
            page.add_script(case.before)
        page.add_script(RECORDER)
        if case.during == "background":
            page.send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False, "flatten": True})
        host = "127.0.0.1" if case.secure else NOT_SECURE_HOST
        origin = f"http://{host}:{server_port}"
        folder = case.folder
        url = f"{origin}{folder}/index.html"
        if case.from_disk:
            origin, folder = "file://", os.path.dirname(page_file)
            url = "file://" + page_file
        ctx.url = url
        page.send("Network.enable")
        if case.viewport:
            axe.set_viewport(page, *case.viewport, mobile=True)
        if case.slow:
            # DevTools' "Slow 4G", as bench/web_load.py loads the page.
            page.send("Network.emulateNetworkConditions", {"offline": False, "latency": 562.5,
                                                           "downloadThroughput": 180000, "uploadThroughput": 84375})
            page.send("Emulation.setCPUThrottlingRate", {"rate": 4})
        mark = browser.event_mark()
        page.navigate(url)
        if not case.click:
            page.wait_for("document.readyState == 'complete'", timeout=30)
            if case.broken_wasm:
                page.wait_for(f"{STATE} == 'failed'", timeout=30)
                said = page.evaluate("[document.querySelector('#status').textContent, "
                                     "document.querySelector('#output').textContent]")
                check(all(w in said[0] for w in case.broken_wasm) and "Error" not in said[0]
                      and "ASSERTIONS" not in said[0],
                      f"the status of a page without its .wasm says {said[0]!r}, not {case.broken_wasm}")
                check("Error" in said[1] or "Aborted" in said[1],
                      f"the technical record has not the raw error: {said[1]!r}")
            if case.viewport:
                page.wait_for(READY, timeout=60)
                time.sleep(1)
                shifts = page.evaluate("window.__record.shifts")
                total = sum(value for _, value in shifts)
                check(total < 0.1, f"the page moved as it loaded at {case.viewport}: layout shift {total:.3f} "
                      f"({[(round(at), round(value, 3)) for at, value in shifts]})")
                if case.slow:
                    page.send("Network.emulateNetworkConditions", {"offline": False, "latency": 0,
                                                                   "downloadThroughput": -1, "uploadThroughput": -1})
                    page.send("Emulation.setCPUThrottlingRate", {"rate": 1})
                check_layout_without_script(ctx, url)
            if case.state == "unsupported":
                # The notice has looked for the downloads beside the page.
                page.wait_for("document.querySelector('#unsupported-downloads').dataset.looked == 'yes'", timeout=10)
        else:
            page.wait_for(f"({READY}) || {STATE} == 'failed'", timeout=30)
            if not page.evaluate(READY):
                status = page.evaluate("document.querySelector('#status').textContent")
                raise CaseFailed(f"the page did not load: {status}")
            check(page.evaluate("!!document.querySelector('.linux') && "
                                "(document.querySelector('.linux').hidden == (navigator.userAgentData.platform != 'Linux'))"),
                  "the udev rule's paragraph is not shown on Linux only")
            if "start" in case.axe:
                accessibility(ctx, "start")
            if case.layout:
                check_layout(ctx, "the start")
            page.evaluate("window.__record.timers = []")
            if case.scenario:
                case.scenario(ctx)
            elif case.during == "leave":
                leave_only_while_writing(browser, page, check, case)
            else:
                page.click("#connect")
        if case.during == "background":
            # The user starts the update and turns to another tab.
            front = browser.new_page(beside=page)
            check(page.evaluate("document.visibilityState") == "hidden", "the page is not hidden behind the other tab")
        if case.state == "success" and not case.scenario:
            watch_writing(page, check)
            if "end" in case.axe:
                accessibility(ctx, "writing")
        reason_now = f" && document.querySelector('#status').dataset.reason == '{case.reason}'" if case.reason else ""
        page.wait_for(f"{STATE} == '{case.state}'{reason_now}", timeout=BLOCKS * 0.25 + 60 if case.state == "success" else 30)
        seen = page_state(page)
        check(seen["reason"] == case.reason, f"data-reason {seen['reason']!r}, expected {case.reason!r}")
        if case.output is not None:
            check(seen["output"] == case.output, f"output\n{seen['output']!r}\nexpected\n{case.output!r}")
        several = page.evaluate("!document.querySelector('#many').hidden")
        if case.state == "unsupported":
            check(seen["unsupported_shown"], "#unsupported is not shown")
            check(seen["controls_shown"] == [], f"a browser that cannot update still shows {seen['controls_shown']}")
        elif several:
            check(seen["controls_shown"] == ["#before", "#copy", "#save"],
                  f"with several devices {seen['controls_shown']} of the page are shown")
        else:
            check(not seen["unsupported_shown"], "#unsupported is shown")
            check(len(seen["controls_shown"]) == 6, f"only {seen['controls_shown']} of the page are shown")
        if case.state in ("success", "failed") and not several and case.reason not in ("several", "load-failed"):
            check(not seen["button_disabled"], "the button stays disabled after the run")
            check_bar_at_the_end(seen, check)
        ended = case.state in ("success", "failed") or (case.state == "ready" and case.reason)
        if case.click and ended and not case.scenario:
            focused = page.evaluate("document.activeElement && document.activeElement.id")
            check(focused == "status-title", f"after the end the focus is on {focused!r}, not the end's heading")
        if ended and case.state != "success":
            check_end_words(seen, case.reason, check)
        if ended and not case.scenario and case.reason in ENDS or case.state == "success" and not case.scenario:
            check(end_words(seen) <= END_WORDS, f"the end has {end_words(seen)} words, more than {END_WORDS}")
            check_button_on_first_screen(ctx, "the end")

        if case.state == "unsupported":
            why = page.evaluate("document.querySelector('#unsupported-why').textContent")
            check(case.why in why, f"#unsupported-why says {why!r}, not {case.why!r}")
            what = page.evaluate("document.querySelector('#unsupported').innerText")
            check(all(w in what for w in case.what), f"the notice says {what!r}, without all of {case.what}")
            links = page.evaluate("[...document.querySelectorAll('#unsupported a[data-download]')]"
                                  ".filter(a => a.getClientRects().length > 0).map(a => a.getAttribute('href'))")
            elsewhere = page.evaluate("!document.querySelector('#downloads-elsewhere').hidden")
            check(len(links) == case.downloads and elsewhere == (case.downloads == 0 and case.system != "Android"),
                  f"the notice links {links} (where to get them instead shown: {elsewhere}); "
                  f"{case.downloads} are beside the page for {case.system or 'Linux'}")
            shown = page.evaluate("document.querySelector('#unsupported').innerText")
            wrong = [w for w in case.not_what if w in shown]
            check(not wrong, f"on {case.system or 'Linux'} the notice says {wrong}: {shown!r}")
            check(("udev" in shown) == (case.system in (None, "Linux")),
                  f"on {case.system or 'Linux'} the notice {'lacks' if 'udev' not in shown else 'shows'} the udev rule")
            heading = page.evaluate("document.querySelector('#unsupported-title').textContent")
            check(case.heading in heading, f"the notice's heading is {heading!r}, not {case.heading!r}")
        if case.state == "success":
            check(version in seen["status"] and "{" not in seen["status"],
                  f"the end's words do not name version {version}: {seen['status']!r}")
        if case.state == "success":
            check(seen["progress"] == BLOCKS and seen["max"] == BLOCKS,
                  f"progress {seen['progress']} of {seen['max']} at the end")
            locks = page.evaluate("window.__record.wakeLocks")
            check(any(lock["type"] == "screen" and lock["during"] == "writing" for lock in locks),
                  f"no screen wake lock while writing: {locks}")
            check(all(lock["released"] for lock in locks), f"a wake lock outlives the run: {locks}")
        if case.state == "success" or case.during == "background":
            # The user turns to another tab and back after the end: no lock is taken then.
            if front is None:
                front = browser.new_page(beside=page)
                page.wait_for("document.visibilityState == 'hidden'", timeout=10)
            page.bring_to_front()
            page.wait_for("document.visibilityState == 'visible'", timeout=10)
            time.sleep(0.3)
            locks = page.evaluate("window.__record.wakeLocks")
            check(all(lock["during"] == "writing" and lock["released"] for lock in locks),
                  f"a wake lock taken or held after the run: {locks}")
            check(page.evaluate(SAME_LINE), "the box breaks the line between \"Writing\" and \"firmware...\"; "
                  "a terminal keeps them on one line and wraps the dots at its edge")
        if "end" in case.axe and (ended or case.state == "unsupported"):
            accessibility(ctx, "end")
        if case.end_shots and (ended or case.state == "unsupported"):
            end_screenshots(page, out_dir, case.name)
        if case.layout:
            check_layout(ctx, case.name)
        record = page.evaluate("window.__record")
        if case.reports is not None:
            reports = page.evaluate("fakeHid.summary().reports")
            taken = sum(r["outcome"] == "taken" for r in reports)
            check(taken == case.reports, f"the device took {taken} reports, expected {case.reports}")
            check(all(r["length"] == 1088 and r["reportId"] == 0 for r in reports),
                  "a report is not 1,088 bytes of report 0")
        if case.fake and case.click and case.during != "leave":
            check_timing(case, page.evaluate("fakeHid.summary().reports"), record, check)
            check_no_false_start(case, page.evaluate("fakeHid.summary()"), record, check)
        if case.during == "background":
            timers = [ms for ms in record["timers"] if ms >= 100]
            check(not timers, f"in a background tab the page's own thread started timers of {timers} ms "
                  "(the browser slows them to 1 s there): they belong in its worker")
            workers = [info for where, method, info in browser.events_since(0)
                       if where == page.session and method == "Target.attachedToTarget"
                       and info["targetInfo"]["type"] == "worker"]
            check(workers, "the page runs no dedicated worker")
        if case.fake and case.click and case.during != "leave" and not case.scenario:
            calls = page.evaluate("fakeHid.summary().calls")
            asked = [c for c in calls if c["what"] == "requestDevice"]
            if case.device.get("granted"):
                check(not asked, "the chooser opened for a device the page was allowed before")
            else:
                check(len(asked) == 1 and asked[0]["userActivation"] is True,
                      f"the chooser was asked for {len(asked)} times, with user activation "
                      f"{[c['userActivation'] for c in asked]}: once, in the click, is right")
                check(asked and asked[0]["filters"] == [{"vendorId": 0x16C0, "productId": 0x0478}],
                      f"the chooser's filters are {asked[0]['filters'] if asked else None}")
        # Everything from the page's own folder, all of it there. (The
        # browser's own look for /favicon.ico, at a moment of its own, is not
        # the page's.)
        network = [(method, params) for where, method, params in browser.events_since(mark) if where == page.session]
        # The notice's look for each download beside the page: not found
        # is an answer (a HEAD request, the download then not linked).
        looked_for = {origin + folder + "/" + name for name in download_names(version)}
        probes = {p["requestId"] for m, p in network if m == "Network.requestWillBeSent"
                  and p["request"]["method"] == "HEAD" and p["request"]["url"] in looked_for}
        elsewhere = sorted({p["request"]["url"] for m, p in network if m == "Network.requestWillBeSent"
                            and not p["request"]["url"].startswith((origin + folder + "/", "data:", "blob:"))
                            and p["request"]["url"] != origin + "/favicon.ico"})
        check(not elsewhere, f"the page loaded from elsewhere: {elsewhere}")
        if case.broken_wasm:
            probes |= {p["requestId"] for m, p in network if m == "Network.requestWillBeSent"
                       and p["request"]["url"].endswith("/updater.wasm")}
            looked_for.add(origin + folder + "/updater.wasm")
        missing = sorted({(p["response"]["url"], p["response"]["status"]) for m, p in network
                          if m == "Network.responseReceived" and p["response"]["status"] != 200
                          and p["requestId"] not in probes and p["response"]["url"] != origin + "/favicon.ico"})
        check(not missing, f"the page asked for what its folder does not serve well: {missing}")
        failed = [p.get("errorText") for m, p in network if m == "Network.loadingFailed" and p["requestId"] not in probes]
        check(not failed, f"loads failed: {failed}")
        errors = [text for kind, text in page.console if kind in ("error", "assert")
                  and not (case.broken_wasm and ("wasm" in text.lower() or "Aborted" in text))]
        check(not errors, f"errors on the page's console: {errors}")
        logged = [f"{source}: {text} {url}".strip() for level, source, text, url in page.log
                  if level == "error" and url != origin + "/favicon.ico" and url not in looked_for]
        if case.provoked_error:
            check(logged and all(case.provoked_error in entry for entry in logged),
                  f"the browser's log has {logged}, expected only errors with {case.provoked_error!r}")
        else:
            check(not logged, f"errors in the browser's own log: {logged}")
        check(not page.exceptions, f"uncaught exceptions: {page.exceptions}")
        if case.screenshot:
            page.screenshot(os.path.join(out_dir, case.screenshot))
            # The button, the end state, the bar and the box: the picture in docs/web.md.
            page.screenshot(os.path.join(out_dir, case.screenshot.replace(".png", "-update.png")),
                            selector="#unsupported" if case.state == "unsupported" else "#update")
        if case.again:
            settings, state, reason, output = case.again
            sent = page.evaluate(f"fakeHid.configure({json.dumps(settings)}).reports.length")
            page.evaluate("window.__record.progressTexts = []")
            page.click("#connect")
            page.wait_for(f"fakeHid.reports.length > {sent} && {STATE} != 'writing'", timeout=30)
            second = page_state(page)
            check((second["state"], second["reason"]) == (state, reason),
                  f"the second run ended {second['state']}/{second['reason']}, expected {state}/{reason}")
            check(second["output"] == output, f"the second run's output\n{second['output']!r}\nexpected\n{output!r}")
            check_bar_at_the_end(second, check)
            # The bar starts again from block 0: its first block is block 1.
            texts = [t for t in page.evaluate("window.__record.progressTexts") if not t.startswith("Block 0 ")]
            check(texts and texts[0].startswith(f"Block 1 of {BLOCKS}"),
                  f"the second run's bar showed {texts[:3]} first, not block 1")
    finally:
        for other in [front, *ctx.extra_pages]:
            if other:
                other.close()
        page.close()
    return failures


def leave_only_while_writing(browser, page, check, case):
    """A reload while the page writes brings the browser's "Leave site?"
    question, in the first run and in a second; staying keeps the run going
    in the same document. An idle page (one the user has clicked, as the
    browser asks only such pages) and a finished one reload without it."""
    page.click("h1")
    reload_without_question(browser, page, check, "an idle page")
    page.wait_for(READY, timeout=30)
    for run in ("the first run", "a second run"):
        page.evaluate(f"fakeHid.configure({json.dumps(with_first_take(case.device))})")
        page.click("#connect")
        page.wait_for(f"{STATE} == 'writing' && document.querySelector('#progress').value >= 3", timeout=30)
        page.evaluate("window.__sameDocument = true")
        mark = browser.event_mark()
        page.send("Page.reload")
        try:
            dialog = browser.wait_event("Page.javascriptDialogOpening", page.session, since=mark, timeout=5)
        except cdp.BrowserError:
            raise CaseFailed(f"a reload while writing in {run} left the page without asking") from None
        check(dialog["type"] == "beforeunload", f"a reload while writing opened a {dialog['type']} dialog")
        page.send("Page.handleJavaScriptDialog", {"accept": False})
        before = page.evaluate("document.querySelector('#progress').value")
        check(page.evaluate("window.__sameDocument === true"), f"the page was reloaded all the same in {run}")
        page.wait_for(f"document.querySelector('#progress').value > {before} + 2", timeout=10)
        page.wait_for(f"{STATE} == 'failed'", timeout=30)
    reload_without_question(browser, page, check, "a finished page")


def reload_without_question(browser, page, check, what):
    page.evaluate("window.__sameDocument = true")
    mark = browser.event_mark()
    page.send("Page.reload")
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        events = [(method, params) for where, method, params in browser.events_since(mark) if where == page.session]
        if any(method == "Page.javascriptDialogOpening" for method, _ in events):
            check(False, f"{what} asked before it was left")
            page.send("Page.handleJavaScriptDialog", {"accept": True})
            mark = browser.event_mark()
        elif any(method == "Page.loadEventFired" for method, _ in events):
            break
        time.sleep(0.05)
    else:
        raise CaseFailed(f"{what} did not reload")
    check(page.evaluate("window.__sameDocument !== true"), f"{what} was not reloaded")


def dots_written(output):
    """The dots on the line "Writing firmware" opens (not the one in the banner's version, nor a message's)."""
    match = re.search(re.escape(WRITING) + r"(\.*)", output)
    return len(match.group(1)) if match else 0


def check_bar_at_the_end(seen, check):
    """The bar and its text after an end: all blocks after a success, else the block it stopped at (the dots)."""
    dots = dots_written(seen["output"])
    if seen["state"] == "success":
        expected = (BLOCKS, f"Block {BLOCKS} of {BLOCKS}, done")
    elif dots == 0:
        expected = (0, f"Block 0 of {BLOCKS}, nothing written")
    else:
        expected = (dots, f"Stopped at block {dots} of {BLOCKS}")
    check((seen["progress"], seen["progress_text"]) == expected,
          f"after the end the bar shows {seen['progress']} and says {seen['progress_text']!r}, expected {expected}")


def check_timing(case, reports, record, check):
    """The pauses and timeouts as the device saw them, in the page's clock: 250 ms before each report (after the
    click for the first, after the one before it was taken for the others), report 1 taken after its delay, and an
    end by timeout no sooner than the timeout."""
    if not reports:
        return
    first = reports[0]
    if record["clickedAt"] is not None:
        check(first["sentAt"] - record["clickedAt"] >= 245,
              f"report 1 went out {first['sentAt'] - record['clickedAt']:.0f} ms after the click, before its pause")
    if 1 not in case.device.get("reports", {}) and first["outcome"] == "taken":
        check(first["settledAt"] - first["sentAt"] >= FIRST_TAKE_MS - 5,
              f"the stand-in took report 1 after {first['settledAt'] - first['sentAt']:.0f} ms, "
              f"not its {FIRST_TAKE_MS} ms")
    for before, report in zip(reports, reports[1:]):
        if before["settledAt"] is not None and report["sentAt"] - before["settledAt"] < 245:
            check(False, f"report {report['n']} went out {report['sentAt'] - before['settledAt']:.0f} ms after "
                  f"report {before['n']} was taken: no pause")
            break
    if case.timeout_ms:
        writing = [i for i, (state, _) in enumerate(record["states"]) if state == "writing"]
        ends = record["states"][writing[-1] + 1:] if writing else []
        last = reports[-1]
        check(ends and ends[0][1] - last["sentAt"] >= case.timeout_ms - 5,
              f"the run ended {ends[0][1] - last['sentAt'] if ends else None} ms after report {last['n']} "
              f"went out, before its {case.timeout_ms} ms")


# Where the status and what comes before it stand, the page at its top.
WHERE = """(() => { scrollTo(0, 0); const at = q => Math.round(document.querySelector(q).getBoundingClientRect().top);
    return {status: at('#status'), before: at('#before'), summary_open: document.querySelector('#before > ol')
            .getClientRects().length > 0}; })()"""


def check_layout_without_script(ctx, url):
    """What the page's script leaves in place: at a phone's and a desktop's width, the status stands where the
    page without any script draws it, "Before you start" folded or shown alike (decided by the style before the
    first paint, not by the script after it)."""
    page, check = ctx.page, ctx.check
    bare = ctx.browser.new_page()
    ctx.extra_pages.append(bare)
    bare.send("Emulation.setScriptExecutionDisabled", {"value": True})
    for width, height in ((412, 823), (1280, 800)):
        axe.set_viewport(page, width, height, mobile=width < 800)
        shown = page.evaluate(WHERE)
        axe.set_viewport(bare, width, height, mobile=width < 800)
        if width == 412:
            bare.navigate(url)
            bare.wait_for("document.readyState == 'complete'", timeout=30)
        drawn = bare.evaluate(WHERE)
        check(shown["summary_open"] == drawn["summary_open"] and abs(shown["status"] - drawn["status"]) <= 2,
              f"at {width} px the script moves the page: without it {drawn}, with it {shown}")
    view(page)


def check_no_false_start(case, summary, record, check):
    """"Writing the firmware" only once the device is open, "Opening the device" before it: the first report
    goes out no sooner than it is said, and it is said no sooner than the stand-in's open settled."""
    opens = [c["at"] for c in summary["calls"] if c["what"] == "open" and "other" not in c]
    open_ms = summary["settings"].get("openMs", 0)
    for said in record["writingSaid"]:
        before = [at for at in opens if at <= said]
        check(before and said >= before[-1] + open_ms - 5,
              f"\"Writing the firmware\" was said at {said:.0f} ms, before the device's open settled "
              f"({[round(at + open_ms) for at in opens]} ms)")
    if opens and open_ms:
        check(record["opening"] and record["opening"][0] <= opens[0] + 50,
              f"while the device opened the status did not say \"Opening the device\": {record['opening']}")


def watch_writing(page, check):
    """While a run writes: the button is disabled, the bar counts the blocks begun."""
    page.wait_for(f"{STATE} == 'writing' && document.querySelector('#progress').value >= 3", timeout=30)
    seen = page_state(page)
    check(seen["button_disabled"], "the button is not disabled while writing")
    check(seen["max"] == BLOCKS, f"#progress max is {seen['max']}")
    # The dots after "Writing firmware" (not the one in the banner's version).
    dots = dots_written(seen["output"])
    check(abs(seen["progress"] - dots) <= 1, f"the bar shows {seen['progress']} blocks with {dots} dots out")
    check(f"Block {seen['progress']} of {BLOCKS}" in seen["progress_text"] or
          f"Block {seen['progress'] - 1} of {BLOCKS}" in seen["progress_text"],
          f"#progress-text says {seen['progress_text']!r} at block {seen['progress']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page_dir")
    parser.add_argument("--out", help="where screenshots and the browser's log go")
    parser.add_argument("--only", nargs="*", help="names of the cases to run")
    parser.add_argument("--fake", default=FAKE_HID, help=argparse.SUPPRESS)
    parser.add_argument("--version", help="the firmware version the page was built with "
                        "(default: as the build tree's CMakeCache.txt has it)")
    parser.add_argument("--jobs", type=int, default=6, help="cases at once (default 6)")
    parser.add_argument("--no-axe", action="store_true", help="skip axe-core (a quick look at other things)")
    args = parser.parse_args()
    global SKIP_AXE
    SKIP_AXE = args.no_axe
    page_dir = os.path.abspath(args.page_dir)
    out_dir = os.path.abspath(args.out or os.path.join(page_dir, os.pardir, "browser-test"))
    os.makedirs(out_dir, exist_ok=True)
    if not os.path.exists(os.path.join(page_dir, "index.html")):
        sys.exit(f"no page in {page_dir}: build the web preset first")
    if not cdp.find_chromium():
        print("the browser tests cannot run: missing chromium (or set CHROMIUM)")
        sys.exit(77)
    version = args.version or build_version(page_dir)
    if not version:
        sys.exit(f"no CMakeCache.txt beside {page_dir} to read the version from: give --version")
    # The page in one file, to open from the disk.
    one_file = os.path.join(page_dir, f"ZRM362_374_386_398_Updater-{version}.html")
    cases = [c for c in make_cases(version) if not args.only or c.name in args.only]
    unknown = set(args.only or ()) - {c.name for c in cases}
    if unknown:
        sys.exit(f"no such case: {', '.join(sorted(unknown))}")

    server = serve(page_dir, download_names(version)[:2])
    port = server.server_address[1]
    lock = threading.Lock()

    def log(text):
        with lock:
            print(text, flush=True)

    started = time.monotonic()
    browser = cdp.Browser(args=[f"--host-resolver-rules=MAP {NOT_SECURE_HOST} 127.0.0.1"],
                          log_path=os.path.join(out_dir, "chromium.log"))
    failed = []
    try:
        browser.start()
        log(f"{browser.version['product']} up in {time.monotonic() - started:.1f} s")

        def one(case):
            begun = time.monotonic()
            try:
                problems = run_case(browser, port, case, out_dir, log, args.fake, one_file, version)
            except (CaseFailed, cdp.BrowserError) as error:
                problems = [str(error)]
            except Exception:
                problems = [traceback.format_exc()]
            took = time.monotonic() - begun
            if problems:
                log(f"FAIL {case.name} ({took:.1f} s)\n  " + "\n  ".join(problems))
                return case.name
            log(f"PASS {case.name} ({took:.1f} s)")
            return None

        # The longest case (a whole update, 53 s of pauses) first.
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            failed = [name for name in pool.map(one, cases) if name]
    finally:
        browser.stop()
        server.shutdown()
    print(f"{len(cases) - len(failed)} of {len(cases)} cases passed in {time.monotonic() - started:.1f} s"
          f"; screenshots in {out_dir}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
