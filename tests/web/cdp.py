"""A headless Chromium driven over the DevTools protocol, standard library only.

The browser speaks the protocol over a pipe (--remote-debugging-pipe): it
reads commands on its fd 3 and writes replies and events on its fd 4, each
message one JSON text ended by a NUL byte. No port is opened, so tests that
run side by side cannot meet each other's browser.

    with cdp.Browser() as browser:
        page = browser.new_page()            # a fresh context: no shared storage
        page.add_script(open("fake_hid.js").read())
        page.navigate("http://127.0.0.1:8000/")
        page.click("#connect")               # real mouse events: a user gesture
        page.wait_for("document.querySelector('#status').dataset.state == 'success'")
        page.screenshot("after.png")
        print(page.console, page.exceptions)

The browser is the one named by the environment variable CHROMIUM, else the
first of chromium, chromium-browser, google-chrome, google-chrome-stable and
microsoft-edge on PATH.
"""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

BROWSER_NAMES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge")
# Quiet and self-contained: no first-run dialogs, no network traffic of the
# browser's own (updates, sync, field trials), no GPU process to fail in a
# container or a guest.
FLAGS = (
    "--headless",
    "--remote-debugging-pipe",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--metrics-recording-only",
    "--password-store=basic",
    "--use-mock-keychain",
)


class BrowserError(Exception):
    """The browser is missing, did not start, went away or refused a command."""


def find_chromium():
    """The browser to run, or None when there is none."""
    named = os.environ.get("CHROMIUM")
    if named:
        return shutil.which(named) or (named if os.access(named, os.X_OK) else None)
    for name in BROWSER_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One Chromium process; pages opened in it are Page objects."""

    def __init__(self, executable=None, args=(), window_size=(1024, 768), log_path=None, timeout=60):
        self.executable = executable or find_chromium()
        self.args = list(args)
        self.window_size = window_size
        self.log_path = log_path
        self.timeout = timeout
        self.process = None
        self.profile = None
        self._to_browser = None
        self._from_browser = None
        self._reader = None
        self._lock = threading.Condition()
        # A message longer than the pipe's atomic size could interleave with
        # another thread's: one writer at a time.
        self._write_lock = threading.Lock()
        self._next_id = 0
        self._replies = {}
        self._events = []  # (session id or None, method, params), in arrival order
        self._listeners = []
        self._closed = False
        self._log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if not self.executable:
            raise BrowserError("no Chromium found: install chromium or set CHROMIUM to the browser's path")
        self.profile = tempfile.mkdtemp(prefix="cdp-profile-")
        command = [self.executable, *FLAGS, f"--user-data-dir={self.profile}",
                   f"--window-size={self.window_size[0]},{self.window_size[1]}"]
        # The sandbox needs an unprivileged user; as root Chromium refuses to
        # start with it.
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command += self.args
        command.append("about:blank")

        # The browser reads fd 3 and writes fd 4. Our ends stay behind (not
        # inheritable); the child's ends are first lifted above 4 so that
        # moving them onto 3 and 4 cannot overwrite one with the other.
        child_in, self._to_browser = os.pipe()
        self._from_browser, child_out = os.pipe()
        high_in = _dup_above(child_in, 10)
        high_out = _dup_above(child_out, 10)
        os.close(child_in)
        os.close(child_out)

        def onto_3_and_4():
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self._log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._log,
                                            stderr=self._log, close_fds=False, preexec_fn=onto_3_and_4,
                                            start_new_session=True)
        finally:
            os.close(high_in)
            os.close(high_out)
        self._reader = threading.Thread(target=self._read, name="cdp-reader", daemon=True)
        self._reader.start()
        # The first reply tells that the browser is up.
        self.version = self.send("Browser.getVersion", timeout=self.timeout)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except BrowserError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._reader.join(timeout=5)
        if self._log not in (None, subprocess.DEVNULL):
            self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.process = None

    # The protocol.

    def send(self, method, params=None, session=None, timeout=None):
        """Sends a command and returns its result; a protocol error raises."""
        with self._lock:
            if self._closed:
                raise BrowserError(f"{method}: the browser has gone away{self._exit_note()}")
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        try:
            with self._write_lock:
                while data:
                    data = data[os.write(self._to_browser, data):]
        except OSError as error:
            raise BrowserError(f"{method}: cannot write to the browser: {error}") from None
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._lock:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                if self._closed:
                    raise BrowserError(f"{method}: the browser has gone away{self._exit_note()}")
                if left <= 0:
                    raise BrowserError(f"{method}: no reply within {timeout or self.timeout} s")
                self._lock.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error'].get('message')} {reply['error'].get('data', '')}".strip())
        return reply.get("result", {})

    def event_mark(self):
        """A position in the stream of events, for wait_event's since."""
        with self._lock:
            return len(self._events)

    def events_since(self, mark):
        """The events (session, method, params) received since MARK."""
        with self._lock:
            return list(self._events[mark:])

    def wait_event(self, method, session=None, since=0, predicate=None, timeout=None):
        """The params of the first event METHOD (of SESSION) after SINCE."""
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._lock:
            index = since
            while True:
                while index < len(self._events):
                    where, name, params = self._events[index]
                    index += 1
                    if name == method and where == session and (predicate is None or predicate(params)):
                        return params
                left = deadline - time.monotonic()
                if self._closed:
                    raise BrowserError(f"waiting for {method}: the browser has gone away{self._exit_note()}")
                if left <= 0:
                    raise BrowserError(f"no {method} within {timeout or self.timeout} s")
                self._lock.wait(left)

    def listen(self, callback):
        """Calls callback(session, method, params) for each event (on the reader thread)."""
        self._listeners.append(callback)

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            for raw in messages:
                message = json.loads(raw)
                with self._lock:
                    if "id" in message:
                        self._replies[message["id"]] = message
                    else:
                        event = (message.get("sessionId"), message.get("method"), message.get("params", {}))
                        self._events.append(event)
                    self._lock.notify_all()
                if "id" not in message:
                    for callback in list(self._listeners):
                        callback(*event)
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def _exit_note(self):
        status = self.process.poll() if self.process else None
        return f" (it ended with status {status})" if status is not None else ""

    # Pages.

    def new_page(self, url="about:blank", background=False, beside=None, own_context=True):
        """Opens a tab and attaches to it. The tab gets a context of its own
        (cookies, storage and device grants not shared with other pages, and
        a window of its own), unless it opens beside another Page: then it
        is a second tab of that page's window. With background it opens
        behind the tab in front there, as a tab the user has not switched
        to: hidden, its timers slowed. With own_context False it opens in
        the browser's default profile (the one its policies and
        --user-data-dir are for)."""
        params = {"url": "about:blank", "background": background}
        owned = None
        if beside is not None:
            if beside.context:
                params["browserContextId"] = beside.context
        elif own_context:
            owned = self.send("Target.createBrowserContext", {"disposeOnDetach": True})["browserContextId"]
            params["browserContextId"] = owned
        target = self.send("Target.createTarget", params)["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session, params.get("browserContextId"), owned)
        page._enable()
        if url != "about:blank":
            page.navigate(url)
        return page


class Page:
    """One tab, attached through a flat session."""

    def __init__(self, browser, target, session, context, owned_context=None):
        self.browser = browser
        self.target = target
        self.session = session
        self.context = context
        self._owned_context = owned_context
        self.console = []  # (type, text) of each console call, in order
        self.exceptions = []  # text of each uncaught exception or rejection
        # (level, source, text, url) of each entry of the browser's own log:
        # what it reports itself, such as a load the Content-Security-Policy
        # refused or a file not found, which no console call of the page shows.
        self.log = []
        browser.listen(self._on_event)

    def _on_event(self, session, method, params):
        if session != self.session:
            return
        if method == "Runtime.consoleAPICalled":
            text = " ".join(_remote_text(arg) for arg in params.get("args", []))
            self.console.append((params.get("type"), text))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            self.log.append((entry.get("level"), entry.get("source"), entry.get("text", ""), entry.get("url", "")))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            exception = details.get("exception") or {}
            self.exceptions.append(exception.get("description") or details.get("text", "exception"))

    def _enable(self):
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Log.enable")

    def send(self, method, params=None, timeout=None):
        return self.browser.send(method, params, session=self.session, timeout=timeout)

    def add_script(self, source):
        """Runs SOURCE in every document this page loads from now on, before its own scripts."""
        return self.send("Page.addScriptToEvaluateOnNewDocument", {"source": source})["identifier"]

    def navigate(self, url, timeout=None):
        """Loads URL and returns once its load event has fired."""
        mark = self.browser.event_mark()
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"cannot load {url}: {result['errorText']}")
        self.browser.wait_event("Page.loadEventFired", self.session, since=mark, timeout=timeout)

    def evaluate(self, expression, await_promise=True, timeout=None):
        """The value of a JavaScript expression (awaited if a promise), as JSON gives it back."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": await_promise,
                                                "returnByValue": True, "userGesture": False}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            exception = details.get("exception") or {}
            raise BrowserError(f"{expression[:80]!r} threw: {exception.get('description') or details.get('text')}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30, interval=0.05):
        """Polls until EXPRESSION is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(f"still false after {timeout} s: {expression}")
            time.sleep(interval)

    def click(self, selector):
        """Clicks the middle of the element SELECTOR as a mouse would: the
        page sees trusted events and a user gesture (as a chooser needs)."""
        box = self.evaluate(f"""(() => {{
            const element = document.querySelector({json.dumps(selector)});
            if (!element) return null;
            element.scrollIntoView({{block: 'center', inline: 'center'}});
            const r = element.getBoundingClientRect();
            return {{x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height}};
        }})()""")
        if not box:
            raise BrowserError(f"no element {selector} to click")
        if box["w"] == 0 or box["h"] == 0:
            raise BrowserError(f"{selector} is not shown, it cannot be clicked")
        where = {"x": box["x"], "y": box["y"]}
        self.send("Input.dispatchMouseEvent", {"type": "mouseMoved", **where})
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "button": "left", "clickCount": 1, **where})

    def screenshot(self, path, full_page=True, selector=None):
        """Writes a PNG of the page (all of it with full_page), or of the
        element SELECTOR only."""
        params = {"format": "png"}
        if selector:
            box = self.evaluate(f"""(() => {{
                const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
                return {{x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height}};
            }})()""")
            params["captureBeyondViewport"] = True
            params["clip"] = {**box, "scale": 1}
        elif full_page:
            params["captureBeyondViewport"] = True
            metrics = self.send("Page.getLayoutMetrics")
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
        data = self.send("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def bring_to_front(self):
        self.send("Page.bringToFront")

    def close(self):
        try:
            self.browser.send("Target.closeTarget", {"targetId": self.target})
            if self._owned_context:
                self.browser.send("Target.disposeBrowserContext", {"browserContextId": self._owned_context})
        except BrowserError:
            pass
        self.browser._listeners.remove(self._on_event)


def _dup_above(fd, lowest):
    # Close-on-exec, so only the copies made on 3 and 4 reach the browser.
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest)


def _remote_text(arg):
    if "value" in arg:
        return str(arg["value"])
    return arg.get("description") or arg.get("unserializableValue") or arg.get("type", "")
