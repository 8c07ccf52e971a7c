"""The web page in headless Chromium in the test machine, over WebHID on the kernel's hidraw.

Chromium lists a HID device to a page without a chooser when an enterprise
policy allows the page's origin that device: the guest's overlay takes the
policy file, so the host's /etc is never changed. The page is served on
http://localhost, a secure context, from the web build. Chromium hears of
a device plugged in or pulled out through udev's events, so the guest runs
systemd-udevd before it plugs in a gadget. The browser starts once per
machine (20-40 s under TCG); each run has its device plugged in alone and
the page loaded afresh, and the button clicked as a user does.
"""
import functools
import http.server
import json
import os
import subprocess
import threading
import time

import cdp
from cases import UpdateAll
from wine_env import TimedOutput

ORIGIN = "http://localhost:8000"
POLICY = "/etc/chromium/policies/managed/usbvm.json"
# The first start of Chromium reads its whole install through 9p under TCG.
BROWSER_START_TIMEOUT = 240
# A whole update under TCG takes about 60 s; a report the kernel holds ends within its 5 s.
RUN_TIMEOUT = 240
END_STATES = ("success", "failed", "unsupported")
# How late the page's "Timed out writing to device." may come after its
# 250 ms. Under TCG Chromium keeps both of the guest's CPUs busy all through
# a run, and the page's timers fire 20-250 ms late (measured: the README),
# where the native program keeps 100 ms. Half a second still tells the
# page's own 250 ms from the first report's 3 s and the kernel's 5 s; the
# page's timeouts themselves are kept to the ms in the fast tier on the host
# (on a virtual clock, and two in real time).
WEB_TIMER_LATE = 0.5

# Before the page's own scripts: every change of #output as it comes, with
# its time, so the checks see the text as a reader of the desktop programs'
# streams does (and the dots' times give each report's write).
RECORD_OUTPUT = """
window.__usbvm = {chunks: [], rewritten: false, origin: performance.timeOrigin};
document.addEventListener('DOMContentLoaded', () => {
  const output = document.querySelector('#output');
  let shown = output.textContent;
  new MutationObserver(() => {
    const now = performance.now(), text = output.textContent;
    if (!text.startsWith(shown)) window.__usbvm.rewritten = true;
    else if (text.length > shown.length) window.__usbvm.chunks.push([now, text.slice(shown.length)]);
    shown = text;
  }).observe(output, {childList: true, characterData: true, subtree: true});
});
"""
# Resolves once #status shows an end state: one call for the whole run, as
# polling the page would take the renderer's CPU from the run it watches.
END_STATE = """new Promise(resolve => {
  const status = document.querySelector('#status');
  const check = () => END_STATES.includes(status.dataset.state) &&
      resolve({state: status.dataset.state, reason: status.dataset.reason || null, text: status.textContent});
  new MutationObserver(check).observe(status, {attributes: true, childList: true, subtree: true});
  check();
})""".replace("END_STATES", json.dumps(END_STATES))
READY = "document.querySelector('#status').dataset.state === 'ready' && !document.querySelector('#connect').disabled"
DEVICES = """navigator.hid.getDevices().then(list => list.filter(d => d.vendorId === %d && d.productId === %d)
  .map(d => ({opened: d.opened, name: d.productName})))"""


# The priority of the page's renderer, the browser's process, the device end
# and udevd (its workers too, which it starts later) in the guest, above the
# threads of Chromium's that draw (nice -8).
AHEAD = -10


class Ahead:
    """Keeps every thread of the processes given at nice AHEAD, those they start later too, until stopped.

    Under TCG Chromium keeps the guest's two CPUs busy all through a run,
    most of it drawing the page (its compositors, which it runs at nice -8).
    The page's worker timer, the write's reply and the report on its way to
    the device end each wait for a CPU then: writes came back to the page
    after up to 300 ms, the 250 ms pause took up to 1 s, and the writing
    phase 85-93 s (69-71 s with these ahead). The page's JavaScript, the
    browser's HID threads and the device end come first here, as on a real
    computer, where drawing the page takes a few ms; and udevd, whose event
    of a removal is how the page hears of it (it waits 500 ms for that after
    a failed write).
    """

    def __init__(self, pids):
        self.pids = list(pids)
        self.stopped = threading.Event()
        self.apply()
        self.thread = threading.Thread(target=self.keep, daemon=True)
        self.thread.start()

    def apply(self):
        for pid in self.pids:
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except FileNotFoundError:
                continue
            for tid in tids:
                try:
                    if os.getpriority(os.PRIO_PROCESS, int(tid)) != AHEAD:
                        os.setpriority(os.PRIO_PROCESS, int(tid), AHEAD)
                except ProcessLookupError:
                    pass

    def keep(self):
        while not self.stopped.wait(1.0):
            self.apply()

    def stop(self):
        self.stopped.set()
        self.thread.join()


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def worker_renderers():
    """The processes with a dedicated worker's thread: Chromium's renderers that run a page's worker."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().startswith("DedicatedWorker"):
                        found.add(int(pid))
                        break
        except OSError:
            continue
    return found


def page_renderer(earlier, deadline):
    """The renderer that runs the page: the one whose timer worker started after EARLIER was taken.

    Each page has a browser context of its own, so a renderer of its own."""
    while True:
        new = worker_renderers() - earlier
        if len(new) == 1:
            return new.pop()
        assert time.monotonic() < deadline, f"not one new renderer runs a page's timer worker, but {len(new)}"
        time.sleep(0.5)


class PageOutput(TimedOutput):
    """The text of #output as it came, at CLOCK_MONOTONIC times (as the device end logs); both streams are in it,
    in the order written."""

    def __init__(self, seen):  # noqa: super's __init__ starts a process; this one only holds what the page saw
        # The page's times are the wall clock's (timeOrigin + now), which the guest never sets.
        wall = time.time() - time.monotonic()
        self._lock = threading.Lock()
        chunks = [((seen["origin"] + when) / 1000 - wall, text.encode()) for when, text in seen["chunks"]]
        self._chunks = {"out": chunks, "err": []}


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map, **{".wasm": "application/wasm"})

    def log_message(self, format, *args):
        pass


def serve(directory):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8000),
                                             functools.partial(QuietHandler, directory=directory))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def allow_devices(devices):
    """The policy that lets the page's origin use the case's devices without a chooser."""
    ids = sorted({(d.plan.vid, d.plan.pid) for d in devices})
    os.makedirs(os.path.dirname(POLICY), exist_ok=True)
    with open(POLICY, "w") as f:
        json.dump({"WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": v, "product_id": p} for v, p in ids],
                                                  "urls": [ORIGIN]}]}, f)


def run_web(job, case, devices, texts, guest):
    """Each run of the case in one Chromium; GUEST is guest.py's module (its log and checks)."""
    log = guest.log
    allow_devices(devices)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["/usr/lib/systemd/systemd-udevd", "--daemon"], check=True)
    udevd = [int(pid) for pid in filter(str.isdigit, os.listdir("/proc")) if comm(pid) == "systemd-udevd"]
    server = serve(job.web_page)
    start = time.monotonic()
    summary = []
    with cdp.Browser(log_path=os.path.join(job.out, "chromium.log"), timeout=BROWSER_START_TIMEOUT) as browser:
        log(f"{browser.version['product']} up after {time.monotonic() - start:.1f} s")
        browser.timeout = 60
        for number, run in enumerate(case.runs, 1):
            if isinstance(run, UpdateAll):
                import guest_web_many
                summary.append(f"run {number}: " + guest_web_many.run_update_all(job, browser, devices, run, number,
                                                                                 texts, guest, udevd))
                continue
            dev = next(d for d in devices if d.plan is case.device_of(run))
            dev.plug_alone(devices)
            dev.expected_taken = guest.expected_taken(run)
            summary.append(f"run {number}: " + run_page(job, browser, dev, run, number, texts, guest, udevd))
            guest.settle_failure(dev, run.failure)
    server.shutdown()
    return summary


def run_page(job, browser, dev, run, number, texts, guest, udevd):
    log = guest.log
    earlier = worker_renderers()
    page = browser.new_page()
    try:
        page.add_script(RECORD_OUTPUT)
        page.navigate(ORIGIN + "/")
        listed = DEVICES % (dev.plan.vid, dev.plan.pid)
        deadline = time.monotonic() + 60
        while not page.evaluate(listed):
            assert time.monotonic() < deadline, "navigator.hid.getDevices() does not list the device within 60 s"
            time.sleep(0.5)
        # The button works once the page has compiled its WebAssembly.
        page.wait_for(READY, timeout=60, interval=0.5)
        ahead = Ahead([browser.process.pid, page_renderer(earlier, deadline), dev.process.pid, *udevd])
        try:
            page.click("#connect")
            try:
                end = page.evaluate(END_STATE, timeout=RUN_TIMEOUT)
            except cdp.BrowserError as error:
                shown = page.evaluate("[document.querySelector('#status').dataset.state, "
                                      "document.querySelector('#status').textContent, "
                                      "document.querySelector('#output').textContent.slice(-200)]", timeout=30)
                raise AssertionError(f"no end state within {RUN_TIMEOUT} s ({error}); #status and #output: {shown}")
        finally:
            ahead.stop()
        seen = page.evaluate("window.__usbvm")
        after = page.evaluate(listed)
    finally:
        with open(os.path.join(job.out, f"run{number}.console.txt"), "w") as f:
            f.writelines(f"{kind}: {text}\n" for kind, text in page.console + [("exception", e)
                                                                              for e in page.exceptions])
        page.close()
    output = PageOutput(seen)
    text = output.text("out")
    with open(os.path.join(job.out, f"run{number}.output.txt"), "wb") as f:
        f.write(text)
    log(f"run {number}: #status {end}; #output ends {text[-120:]!r}")
    assert not seen["rewritten"], "#output changed what it had already shown"
    assert all(not d["opened"] for d in after), "the page left the device open"
    head = lambda dots: (texts.banner + texts.detected + texts.writing + "." * dots).encode()  # noqa: E731
    log("writes (from one dot to the next, less the pause): " + write_times(output, head))
    failure = run.failure
    if failure is None:
        assert text == head(213) + texts.success_end.encode(), "#output differs"
        assert end["state"] == "success", f"#status is {end}, not success"
        phase = guest.writing_phase(output, head, 213, b"\n")
        log(phase)
        return f"updated; {phase}"
    assert text == head(failure.dots) + failure.message.encode() + texts.stop.encode(), \
        f"#output {text[len(head(0)):]!r}, not {failure.dots} dots, {failure.message!r} and {texts.stop!r}"
    assert (end["state"], end["reason"]) == ("failed", run.reason), \
        f"#status is {end}, not failed for {run.reason}"
    if failure.timeout is not None:
        # The page's pause runs on a timer that may fire late; its timeout counts from the write.
        began = dev.find(rf"report {failure.dots} begun")
        assert began, f"report {failure.dots} never began"
        dot = output.arrival("out", head(failure.dots))
        log(f"block {failure.dots}: its first packet came {began[0][0] - dot:.3f} s after its dot")
        guest.check_timeout(output, head, failure, began=began[0][0], within=WEB_TIMER_LATE)
        return f"timed out at block {failure.dots} after {failure.timeout} s, #status {run.reason}"
    dot = output.arrival("out", head(failure.dots))
    waited = output.arrival("out", b"\n", start=len(head(failure.dots))) - dot - 0.25
    low, high = failure.message_after
    assert low <= waited <= high, f"the message came {waited:.2f} s after the write began, not {low}-{high} s"
    return f"{failure.message.strip()!r} at block {failure.dots}, {waited:.2f} s after its write began"


def write_times(output, head):
    """How long each report's write took as the page saw it: the time between its dot and the next, less the pause."""
    dots = []
    for n in range(1, 214):
        when = output.arrival("out", head(n))
        if when is None:
            break
        dots.append(when)
    took = sorted((b - a - 0.25, n) for n, (a, b) in enumerate(zip(dots, dots[1:]), 1))
    if not took:
        return "none"
    slow = ", ".join(f"report {n} {t * 1000:.0f} ms" for t, n in reversed(took[-3:]))
    return (f"{len(took)} writes, median {took[len(took) // 2][0] * 1000:.0f} ms; the slowest: {slow}")

