#!/usr/bin/env python3
"""The page in each of its languages, in headless Chromium.

Usage: languages_test.py PAGE_DIR [--only LANG...] [--no-axe]

For each language of the page's menu but English (which browser_test.py
covers), a browser of its own started in that language (--lang and
--accept-lang: its locale and its preferred languages): the
start, a whole update to its success, a stop at report 7 and the notice
of a browser without WebHID, each at 320 and 390 px (and each other end:
its words, its width, its button): the page says it in
that language (<html lang>, its words, no English of the page's own left:
none of the messages' English, no English sentence), nothing scrolls
sideways at 320 px, the button is on the first screen at 390 x 844, axe
finds nothing; the technical record is the program's output, exactly, in
English. The one-file page, opened from the disk, speaks it too. Then, in
a window whose browser prefers another language first
(one the page does not have) and this one second, the page chooses this
one; its menu changes the language at once, and a reload keeps the choice.
"""
import argparse
import concurrent.futures
import json
import os
import re
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import axe  # noqa: E402
import browser_test as bt  # noqa: E402
import cdp  # noqa: E402

# Words that stay as they are in every language: names of devices, programs,
# systems, files and the like (the English around them is what is looked for).
KEPT = re.compile(
    r"ZRM\d+(?:/\d+)*|USB Micro|Google Chrome|Microsoft Edge|Chrome|Chromium|Edge|Firefox|Safari|WebHID|"
    r"ChromeOS|macOS|Mac|Linux|Windows|Android|iPhone|iPad|Raspberry Pi|udev|HTTPS|https?://\S+|"
    r"[\w.-]+\.(?:rules|wasm|html|zip|gz|txt)\b|application/wasm|localhost")
# English that no translation of the page has: a sentence left in English says one of these.
ENGLISH = re.compile(r"\b(?:the|and|this|your|with|click|please|again|device|devices|connect|before)\b", re.I)

# The page's words as shown: the text of what is visible, its labels and its title.
VISIBLE_WORDS = r"""(() => {
  const skip = (e) => e.closest('#output, .row-output, pre, code, [translate="no"], #language, [aria-hidden="true"]');
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const texts = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walk.nextNode(); node; node = walk.nextNode()) {
    const e = node.parentElement;
    if (!node.nodeValue.trim() || !e || skip(e) || !shown(e)) continue;
    texts.push(node.nodeValue.trim());
  }
  for (const e of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
    if (skip(e) || !shown(e)) continue;
    for (const name of ['aria-label', 'title', 'placeholder']) if (e.getAttribute(name)) texts.push(e.getAttribute(name));
  }
  texts.push(document.title, document.querySelector('meta[name="description"]').content);
  return texts;
})()"""

SAY = "document.documentElement.lang + ' ' + document.documentElement.dir"


def read_po(path):
    """{msgid: [msgstr forms]} of a .po file (the page's catalogue or template), read plainly."""
    entries, entry, field = {}, {}, None
    unquote = lambda s: json.loads(s)  # noqa: E731  (gettext's escapes are JSON's for these files)

    def done():
        if "msgid" in entry and entry["msgid"]:
            forms = [entry[k] for k in sorted(entry) if k.startswith("msgstr")]
            entries[entry.get("msgctxt", "") + "\x04" + entry["msgid"]] = (entry.get("msgid_plural"), forms)

    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                if not line:
                    done()
                    entry, field = {}, None
                continue
            match = re.match(r"^(msgctxt|msgid_plural|msgid|msgstr(?:\[\d+\])?) (\".*\")$", line)
            if match:
                field = match.group(1)
                entry[field] = unquote(match.group(2))
            elif line.startswith('"') and field:
                entry[field] += unquote(line)
    done()
    return entries


def english_left(texts, template, catalogue):
    """What of TEXTS is English of the page's own: a message's English its translation does not have, or an
    English sentence."""
    shown = "\n".join(texts)
    found = []
    for key, (plural, _) in template.items():
        context, msgid = key.split("\x04", 1)
        if context:
            continue
        translated = " ".join(catalogue.get(key, (None, []))[1])
        for english in filter(None, [msgid, plural]):
            for piece in re.split(r"\{\w+\}", english):
                piece = piece.strip(" .,:;()\"'")
                bare = KEPT.sub("", piece)
                if len(re.findall(r"[A-Za-z]{2,}", bare)) >= 2 and piece not in translated and piece in shown:
                    found.append(piece)
    for text in texts:
        if ENGLISH.search(KEPT.sub("", text)):
            found.append(text)
    return sorted(set(found))


def run_language(code, page_dir, version, server, args, log):
    problems = []
    try:
        return checked(code, page_dir, version, server, args, problems)
    except (cdp.BrowserError, Exception):
        return problems + [traceback.format_exc()]


def checked(code, page_dir, version, server, args, problems):

    def check(ok, what):
        if not ok:
            problems.append(what)

    template = read_po(os.path.join(SOURCE, "web", "po", "messages.pot"))
    catalogue = read_po(os.path.join(SOURCE, "web", "po", code.replace("-", "_") + ".po"))
    port = server.server_address[1]
    url = f"http://127.0.0.1:{port}/index.html"
    banner = f"ZRM362_374_386_398_Updater with firmware version {version}\n\n"
    written = lambda dots: banner + bt.DETECTED + bt.WRITING + "." * dots  # noqa: E731
    success = written(bt.BLOCKS) + (f"\nZRM362/374/386/398 firmware version {version} updated succesfully\n\n"
                                    "Please close this window and disconnect USB Micro cable to restart the "
                                    "ZRM362/374/386/398\n")
    stopped = written(7) + bt.TIMED_OUT + bt.STOP

    browser = cdp.Browser(args=[f"--lang={code}", f"--accept-lang={code}"])
    try:
        browser.start()

        def words_and_width(page, width, height, moment):
            """At WIDTH x HEIGHT: no English of the page's own is left, and nothing scrolls sideways."""
            bt.view(page, width, height)
            left = english_left(page.evaluate(VISIBLE_WORDS), template, catalogue)
            check(not left, f"at {moment}, {width} px, English is left: {left}")
            wide = page.evaluate("[document.documentElement.scrollWidth, document.documentElement.clientWidth]")
            check(wide[0] <= wide[1], f"at {moment}, {width} px the page is {wide[0]} px wide: it scrolls sideways")

        def button_on_first_screen(page, moment):
            """The page's button ends within the first screen at 390 x 844 (the view is that size)."""
            bottom = page.evaluate("(() => { scrollTo(0, 0); return document.querySelector('#connect')"
                                   ".getBoundingClientRect().bottom; })()")
            check(bottom <= 844, f"at {moment}, 390 x 844 the button ends at {bottom:.0f} px: below the first screen")

        def look(page, moment):
            """The page as it is now: its language, its words, its layout at 320 and 390 px, axe at both."""
            said = page.evaluate(SAY)
            check(said == f"{code} ltr", f"at {moment} the page is <html lang dir> {said!r}, not {code} ltr")
            for width, height in ((320, 640), (390, 844)):
                words_and_width(page, width, height, moment)
                if width == 390 and moment != "no WebHID":
                    button_on_first_screen(page, moment)
                if not args.no_axe:
                    found = axe.violations(page)
                    check(not found, f"axe at {moment}, {width} px:\n    " + "\n    ".join(axe.describe(found)))
                page.screenshot(os.path.join(args.out, f"{code}-{moment.replace(' ', '-')}-{width}.png"),
                                full_page=False)
            bt.view(page)

        def ended(page, state, output, moment):
            page.wait_for(f"{bt.STATE} == '{state}'", timeout=bt.BLOCKS * 0.25 + 60)
            seen = page.evaluate("document.querySelector('#output').textContent")
            check(seen == output, f"the record after {moment} is not the program's English output:\n"
                                  f"{seen!r}\nexpected\n{output!r}")
            look(page, moment)

        # The browser's own language: the start, a success, a stop.
        page = browser.new_page()
        page.add_script(bt.fake_script(bt.FAKE_HID, bt.with_first_take({})))
        page.add_script(bt.RECORDER)
        page.navigate(url)
        page.wait_for(bt.READY, timeout=60)
        languages = page.evaluate("navigator.languages")
        check(languages and languages[0].lower().startswith(code.lower().split("-")[0]),
              f"the browser started with --lang={code} prefers {languages}")
        look(page, "the start")
        page.click("#connect")
        ended(page, "success", success, "a success")
        page.evaluate(f"fakeHid.configure({json.dumps(bt.with_first_take({'reports': {7: {'never': True}}}))})")
        page.click("#connect")
        ended(page, "failed", stopped, "a stop at report 7")
        page.close()

        # Each other end, on a page of its own: its words, and its button on the first screen.
        for settings, state, reason in (
                ({"reports": {2: {"reject": bt.REFUSED}}}, "failed", "write-failed"),
                ({"reports": {2: {"disconnect": True}}}, "failed", "disconnected"),
                ({"open": {"name": "NotAllowedError", "message": "Failed to open the device."}}, "failed", "open-failed"),
                ({"chooser": "cancel"}, "ready", "no-device")):
            page = browser.new_page()
            page.add_script(bt.fake_script(bt.FAKE_HID, bt.with_first_take(settings)))
            page.navigate(url)
            page.wait_for(bt.READY, timeout=60)
            page.click("#connect")
            page.wait_for(f"{bt.STATE} == '{state}' && document.querySelector('#status').dataset.reason == '{reason}'",
                          timeout=30)
            for width, height in ((320, 640), (390, 844)):
                words_and_width(page, width, height, f"the end {reason}")
            button_on_first_screen(page, f"the end {reason}")
            page.screenshot(os.path.join(args.out, f"{code}-end-{reason}-390.png"), full_page=False)
            page.close()

        # The one-file page from the disk, which carries every language.
        page = browser.new_page()
        page.add_script(bt.fake_script(bt.FAKE_HID, bt.with_first_take({})))
        page.navigate("file://" + os.path.join(page_dir, f"ZRM362_374_386_398_Updater-{version}.html"))
        page.wait_for(bt.READY, timeout=60)
        said = page.evaluate(SAY)
        check(said == f"{code} ltr", f"the one-file page is <html lang dir> {said!r}, not {code} ltr")
        left = english_left(page.evaluate(VISIBLE_WORDS), template, catalogue)
        check(not left, f"the one-file page leaves English: {left}")
        page.close()

        # A browser without WebHID: its notice.
        page = browser.new_page()
        page.add_script("delete Navigator.prototype.hid;")
        page.navigate(url)
        page.wait_for(f"{bt.STATE} == 'unsupported'", timeout=30)
        look(page, "no WebHID")
        page.close()

        # Preferred first a language the page does not have, then this one: this one. The menu
        # changes it at once; a reload keeps the choice.
        page = browser.new_page()
        agent = browser.version["userAgent"]
        page.send("Emulation.setUserAgentOverride", {"userAgent": agent, "acceptLanguage": f"ko,{code},en"})
        page.add_script(bt.fake_script(bt.FAKE_HID, bt.with_first_take({})))
        page.navigate(url)
        page.wait_for(bt.READY, timeout=60)
        check(page.evaluate("navigator.languages[0]") == "ko", "the window does not prefer Korean first")
        check(page.evaluate(SAY) == f"{code} ltr",
              f"preferring ko, then {code}: the page speaks {page.evaluate(SAY)!r}")
        other = "fr" if code != "fr" else "de"
        other_words = read_po(os.path.join(SOURCE, "web", "po", other + ".po"))
        ready_key = "\x04Ready: connect the device in its programming mode, then click the button."
        want = other_words[ready_key][1][0] if ready_key in other_words else None
        page.evaluate(f"""(() => {{ const menu = document.querySelector('#language'); menu.focus();
            menu.value = {json.dumps(other)}; menu.dispatchEvent(new Event('change')); }})()""")
        page.wait_for(f"document.documentElement.lang == {json.dumps(other)}", timeout=10)
        if want:
            page.wait_for(f"document.querySelector('#status-text').textContent == {json.dumps(want)}", timeout=10)
        page.navigate(url)
        page.wait_for(bt.READY, timeout=60)
        check(page.evaluate("document.documentElement.lang") == other,
              f"after a reload the page speaks {page.evaluate('document.documentElement.lang')!r}, not the {other} "
              "chosen in its menu")
        check(page.evaluate("document.querySelector('#language').value") == other, "the menu forgot the choice")
        page.close()
    finally:
        browser.stop()
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page_dir")
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--out", help="screenshots (default: PAGE_DIR/../languages-test)")
    parser.add_argument("--no-axe", action="store_true")
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    page_dir = os.path.abspath(args.page_dir)
    args.out = os.path.abspath(args.out or os.path.join(page_dir, os.pardir, "languages-test"))
    os.makedirs(args.out, exist_ok=True)
    if not cdp.find_chromium():
        print("the language tests cannot run: missing chromium (or set CHROMIUM)")
        sys.exit(77)
    version = bt.build_version(page_dir)
    if not version:
        sys.exit(f"no CMakeCache.txt beside {page_dir}")
    with open(os.path.join(page_dir, "index.html"), encoding="utf-8") as f:
        codes = [c for c in re.findall(r'<option value="([^"]+)"', f.read()) if c != "en"]
    codes = [c for c in codes if not args.only or c in args.only]
    server = bt.serve(page_dir)
    lock = threading.Lock()
    started = time.monotonic()

    def one(code):
        begun = time.monotonic()
        try:
            problems = run_language(code, page_dir, version, server, args, None)
        except (cdp.BrowserError, Exception):
            problems = [traceback.format_exc()]
        with lock:
            took = time.monotonic() - begun
            if problems:
                print(f"FAIL {code} ({took:.1f} s)\n  " + "\n  ".join(problems), flush=True)
            else:
                print(f"PASS {code} ({took:.1f} s)", flush=True)
        return code if problems else None

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            failed = [c for c in pool.map(one, codes) if c]
    finally:
        server.shutdown()
    print(f"{len(codes) - len(failed)} of {len(codes)} languages passed in {time.monotonic() - started:.1f} s; "
          f"screenshots in {args.out}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
