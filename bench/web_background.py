#!/usr/bin/env python3
"""The web page's writing phase in a background tab, against the page in front.

Browsers slow a hidden tab's timers (Chromium runs a chain of 250 ms timers
there once a second), so a page that paused with its own thread's timers
would take four times as long behind another tab. This runs the built page
twice in headless Chromium with the stand-in device taking every report at
once: in a tab of its own in front, and in a tab opened behind another
(Target.createTarget with background: true) and clicked there. It prints
the writing phase of each (first dot to the last report taken, in the
page's clock), their ratio against the goal of 2 %, and, as a control that
the browser did slow that tab, a chain of eight 250 ms timers on the page's
own thread in each, beside the update.

Usage: python3 bench/web_background.py [PAGE_DIR]   (default build/web/page)

It takes about two minutes (two whole updates); its figures depend on the
machine, so it is not a test.
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import browser_test  # noqa: E402
import cdp  # noqa: E402

GOAL = 0.02
FLOOR_SECONDS = browser_test.BLOCKS * 0.25
# Started beside the update, so that it measures the same stretch of time.
CHAIN = """window.__chain = new Promise(done => {
  let n = 0; const start = performance.now();
  const next = () => (++n == 8 ? done(performance.now() - start) : setTimeout(next, 250));
  setTimeout(next, 250);
}), true"""


def writing_phase(browser, url, background):
    """(writing phase in s, the 8 x 250 ms timer chain in s, visibility) of one whole update."""
    front = None
    if background:
        front = browser.new_page()
        page = browser.new_page(background=True, beside=front)
    else:
        page = browser.new_page()
    try:
        page.add_script(browser_test.fake_script(browser_test.FAKE_HID, {}))
        page.add_script(browser_test.RECORDER)
        page.navigate(url)
        page.wait_for(browser_test.READY)
        visibility = page.evaluate("document.visibilityState")
        page.click("#connect")
        page.evaluate(CHAIN)
        page.wait_for(f"['success', 'failed'].includes({browser_test.STATE})", timeout=FLOOR_SECONDS * 5 + 60,
                      interval=0.5)
        state = page.evaluate(browser_test.STATE)
        if state != "success":
            output = page.evaluate("document.querySelector('#output').textContent")
            sys.exit(f"bench: the update failed in the {'background' if background else 'front'} tab: {output!r}")
        first_dot = page.evaluate("window.__record.firstDot")
        reports = page.evaluate("fakeHid.summary().reports")
        last = max(r["settledAt"] for r in reports)
        chain = page.evaluate("window.__chain") / 1000
        return (last - first_dot) / 1000, chain, visibility, len(reports)
    finally:
        page.close()
        if front:
            front.close()


def main():
    page_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "web", "page"))
    if not os.path.exists(os.path.join(page_dir, "index.html")):
        sys.exit(f"bench: no page in {page_dir}: build the web preset first")
    server = browser_test.serve(page_dir)
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    rows = []
    with cdp.Browser() as browser:
        print(f"bench: {browser.version['product']}, page {page_dir}", file=sys.stderr)
        for background in (False, True):
            started = time.monotonic()
            rows.append(writing_phase(browser, url, background))
            print(f"bench: {'background' if background else 'front'} run took {time.monotonic() - started:.1f} s",
                  file=sys.stderr)
    server.shutdown()
    (front, front_chain, front_vis, n), (back, back_chain, back_vis, m) = rows
    ratio = back / front
    print(f"{'tab':<12}{'visibility':<12}{'reports':>8}{'writing phase':>15}{'vs 213 x 250 ms':>17}"
          f"{'8 x setTimeout(250)':>21}")
    for name, (phase, chain, vis, count) in (("front", rows[0]), ("background", rows[1])):
        print(f"{name:<12}{vis:<12}{count:>8}{phase:>13.3f} s{phase / FLOOR_SECONDS:>16.4f}x{chain:>19.2f} s")
    verdict = "within" if abs(ratio - 1) <= GOAL else "OUTSIDE"
    print(f"background / front: {ratio:.4f} ({(ratio - 1) * 100:+.2f} %), {verdict} the goal of {GOAL * 100:.0f} %")
    if back_chain < 1.5 * front_chain:
        print("note: the browser did not slow the background tab's own timers; the figure shows little")
    sys.exit(0 if verdict == "within" else 1)


if __name__ == "__main__":
    main()
