#!/usr/bin/env python3
"""The web page's load time: from navigation to ready, on a slow link and a fast one.

A server of its own (127.0.0.1) serves the built page folder, plain and
with gzip (Content-Encoding: gzip where the request accepts it, as a host
configured for it does). Headless Chromium loads the multi-file page
(index.html) and the one-file page from it, each in a fresh browser
context with its cache off, and times the page from navigation to ready:
its button usable (#connect not disabled) and its updater's module
instantiated, which the page shows as #status data-state="ready". An
observer in a world of its own (not the page's) notes the moment in the
page's clock, whose zero is the navigation's start.

Each is timed unthrottled and throttled as DevTools' "Slow 4G" (562.5 ms
latency a request, 180,000 B/s down, 84,375 B/s up) with the CPU 4 times
slower, and the median of --runs runs printed. The throttled loads are on a
phone's screen (412 x 823 CSS px, as Lighthouse's mobile run): their layout
shift (the sum of the browser's layout-shift entries without input before
them, to one second after ready, as Lighthouse counts a load's) is given
too, with the largest and when it came. The floor on the slow link
is two round trips (the page, then the .wasm it asks for) and the
transfer of the gzipped .wasm at 180,000 B/s; each throttled figure is
also given as its ratio to that floor.

Usage: python3 bench/web_load.py [PAGE_DIR] [--runs N] [--only multi|one] [--verbose]
       (default build/web/page, 5 runs; about three minutes)

It needs chromium and the web preset's page. Its times depend on the
machine: it is not a test, and no figure makes it fail.
"""
import argparse
import functools
import glob
import gzip
import http.server
import io
import os
import statistics
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import cdp  # noqa: E402

SLOW_4G = {"offline": False, "latency": 562.5, "downloadThroughput": 180000, "uploadThroughput": 84375}
CPU_SLOWDOWN = 4
# A phone's screen, as Lighthouse's mobile run has it.
PHONE = {"width": 412, "height": 823, "deviceScaleFactor": 1.75, "mobile": True}
WORLD = "load-bench"

# In a world of its own from the document's start: resolves with the page's
# clock when #status says ready and #connect is enabled, both at once.
WATCH = """(() => {
  const ready = () => {
    const status = document.querySelector('#status'), button = document.querySelector('#connect');
    return !!(status && button && status.dataset.state === 'ready' && !button.disabled);
  };
  const shifts = window.__loadBenchShifts = [];
  try {
    new PerformanceObserver(list => {
      for (const entry of list.getEntries())
        if (!entry.hadRecentInput) shifts.push([entry.startTime, entry.value]);
    }).observe({type: 'layout-shift', buffered: true});
  } catch (error) {
    // No layout-shift entries in this browser: none counted.
  }
  window.__loadBenchReady = new Promise(done => {
    const observer = new MutationObserver(() => look());
    const look = () => { if (ready()) { observer.disconnect(); done(performance.now()); } };
    observer.observe(document, {subtree: true, childList: true, attributes: true});
    look();
  });
})();"""

# Once ready: when the page's own files were asked for and came in, from
# the browser's resource timing (the page's clock).
TIMINGS = """(() => {
  const nav = performance.getEntriesByType('navigation')[0];
  const files = performance.getEntriesByType('resource').map(r => ({
    name: r.name.split('/').pop(), start: r.startTime, end: r.responseEnd, size: r.transferSize,
    type: r.initiatorType}));
  return {document: nav ? nav.responseEnd : null, documentSize: nav ? nav.transferSize : 0, files};
})()"""


class Handler(http.server.SimpleHTTPRequestHandler):
    """The folder's files; gzipped when the server says so and the request accepts it."""
    protocol_version = "HTTP/1.1"  # keep-alive, as a real host
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript", ".mjs": "text/javascript",
                      ".svg": "image/svg+xml"}
    use_gzip = False
    compressed = None  # path -> gzipped bytes, made once (not timed)
    lock = threading.Lock()

    def send_head(self):
        path = self.translate_path(self.path)
        accepts = "gzip" in self.headers.get("Accept-Encoding", "")
        if not (self.use_gzip and accepts and os.path.isfile(path)):
            return super().send_head()
        with self.lock:
            body = self.compressed.get(path)
            if body is None:
                with open(path, "rb") as source:
                    body = self.compressed[path] = gzip.compress(source.read(), compresslevel=6, mtime=0)
        self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Vary", "Accept-Encoding")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return io.BytesIO(body)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def serve(directory, use_gzip):
    handler = type("LoadBenchHandler", (Handler,), {"use_gzip": use_gzip, "compressed": {}})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=directory))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def load_once(browser, url, throttled, timeout):
    """(ms from navigation to ready, the page's resource timings) of one load."""
    page = browser.new_page()  # a context of its own: nothing cached, nothing granted
    try:
        page.send("Network.enable")
        page.send("Network.setCacheDisabled", {"cacheDisabled": True})
        if throttled:
            page.send("Network.emulateNetworkConditions", SLOW_4G)
            page.send("Emulation.setCPUThrottlingRate", {"rate": CPU_SLOWDOWN})
            page.send("Emulation.setDeviceMetricsOverride", PHONE)
        page.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH, "worldName": WORLD})
        mark = browser.event_mark()
        result = page.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise cdp.BrowserError(f"cannot load {url}: {result['errorText']}")
        frame = result["frameId"]
        context = browser.wait_event(
            "Runtime.executionContextCreated", page.session, since=mark, timeout=timeout,
            predicate=lambda p: p["context"].get("name") == WORLD and p["context"].get("auxData", {}).get(
                "frameId") == frame)["context"]["id"]

        def evaluate(expression):
            reply = page.send("Runtime.evaluate", {"expression": expression, "contextId": context,
                                                   "awaitPromise": True, "returnByValue": True}, timeout=timeout)
            if "exceptionDetails" in reply:
                raise cdp.BrowserError(f"{expression[:40]!r}: {reply['exceptionDetails'].get('text')}")
            return reply["result"].get("value")

        ready = evaluate("window.__loadBenchReady")
        evaluate("new Promise(done => setTimeout(done, 1000))")
        timings = evaluate(TIMINGS)
        timings["shifts"] = evaluate("window.__loadBenchShifts")
        return ready, timings
    finally:
        page.close()


def gzipped_size(path):
    with open(path, "rb") as source:
        return len(gzip.compress(source.read(), compresslevel=6, mtime=0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page_dir", nargs="?", default=os.path.join(ROOT, "build", "web", "page"))
    parser.add_argument("--runs", type=int, default=5, help="loads of each kind, of which the median (default 5)")
    parser.add_argument("--only", choices=("multi", "one"), help="only the multi-file or the one-file page")
    parser.add_argument("--verbose", action="store_true", help="each load's time and when its files came in")
    args = parser.parse_args()
    page_dir = os.path.abspath(args.page_dir)
    index = os.path.join(page_dir, "index.html")
    singles = sorted(glob.glob(os.path.join(page_dir, "ZRM362_374_386_398_Updater-*.html")))
    if not os.path.exists(index) or not singles:
        sys.exit(f"bench: no page in {page_dir} (index.html and the one-file page): build the web preset first")
    if not cdp.find_chromium():
        sys.exit("bench: no chromium (or set CHROMIUM)")
    pages = [("multi-file", "index.html"), ("one-file", os.path.basename(singles[-1]))]
    if args.only:
        pages = pages[:1] if args.only == "multi" else pages[1:]

    wasm_gz = gzipped_size(os.path.join(page_dir, "updater.wasm"))
    round_trips = 2 * SLOW_4G["latency"] / 1000
    floor = round_trips + wasm_gz / SLOW_4G["downloadThroughput"]

    servers = {False: serve(page_dir, False), True: serve(page_dir, True)}
    rows = []
    layout = []
    try:
        with cdp.Browser() as browser:
            print(f"{browser.version['product']}; {args.runs} loads each, the median")
            for throttled in (False, True):
                for name, file in pages:
                    for use_gzip in (False, True):
                        port = servers[use_gzip].server_address[1]
                        url = f"http://127.0.0.1:{port}/{urllib.parse.quote(file)}"
                        times = []
                        shifts = []
                        for run in range(args.runs):
                            ready, timings = load_once(browser, url, throttled, timeout=120)
                            times.append(ready / 1000)
                            shifts.append(timings["shifts"])
                            if args.verbose:
                                files = ", ".join(f"{f['name']} {f['start']:.0f}-{f['end']:.0f}"
                                                  for f in timings["files"])
                                print(f"  {name} {'gzip' if use_gzip else 'plain'} "
                                      f"{'throttled' if throttled else 'fast'} #{run + 1}: ready {ready:.0f} ms; "
                                      f"document {timings['document']:.0f} ms; {files}", flush=True)
                        wasm = next((f for f in timings["files"] if f["name"] == "updater.wasm"), None)
                        # What came over the link before the page was ready (the last load's).
                        fetched = timings["documentSize"] + sum(f["size"] for f in timings["files"]
                                                                if f["end"] <= ready)
                        rows.append((name, "gzip" if use_gzip else "plain", throttled, statistics.median(times),
                                     min(times), max(times), wasm, fetched))
                        if throttled:
                            sums = [sum(v for _, v in entries) for entries in shifts]
                            largest = max((e for entries in shifts for e in entries), key=lambda e: e[1],
                                          default=None)
                            layout.append((name, "gzip" if use_gzip else "plain", statistics.median(sums), max(sums),
                                           largest))
    finally:
        for server in servers.values():
            server.shutdown()

    print()
    print(f"{'page':<11} {'served':<6} {'link and CPU':<17} {'ready (median)':>14} {'min-max':>13} "
          f"{'.wasm asked at':>14} {'fetched':>9} {'x floor':>8}")
    for name, served, throttled, median, low, high, wasm, fetched in rows:
        link = f"Slow 4G, CPU {CPU_SLOWDOWN}x" if throttled else "unthrottled"
        asked = f"{wasm['start'] / 1000:.2f} s" if wasm else "-"
        ratio = f"{median / floor:.2f}" if throttled else ""
        print(f"{name:<11} {served:<6} {link:<17} {median:>12.2f} s {low:>5.2f}-{high:<5.2f} s {asked:>14} "
              f"{fetched / 1000:>6.0f} kB {ratio:>8}")
    print()
    print(f"floor on Slow 4G: 2 round trips of {SLOW_4G['latency']:g} ms + the gzipped .wasm, {wasm_gz:,} B, "
          f"at {SLOW_4G['downloadThroughput']:,} B/s = {round_trips:.3f} + "
          f"{wasm_gz / SLOW_4G['downloadThroughput']:.3f} = {floor:.2f} s")
    for name, served, throttled, median, low, high, wasm, fetched in rows:
        if throttled and served == "gzip" and wasm:
            everything = round_trips + fetched / SLOW_4G["downloadThroughput"]
            print(f"with all that the gzipped {name} page fetched before ready, {fetched:,} B: {everything:.2f} s,"
                  f" {median / everything:.2f}x of it")
    for name, served, median, worst, largest in layout:
        where = f"; the largest {largest[1]:.3f} at {largest[0]:.0f} ms" if largest else ""
        print(f"layout shift of the {served} {name} page on Slow 4G at 412 px: {median:.3f} (median), "
              f"{worst:.3f} at most{where}")
    print("(fetched: the bytes that came over the link before ready, headers included, in the last load;"
          f" at {SLOW_4G['downloadThroughput']:,} B/s each 100 kB takes {100000 / SLOW_4G['downloadThroughput']:.2f} s."
          " The one-file page needs one round trip, not two.)")


if __name__ == "__main__":
    main()
