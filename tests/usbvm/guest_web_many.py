"""The page's "Update all" in headless Chromium in the test machine: four devices allowed by policy, all at once.

guest_web.py starts the browser, the policy and udevd, and hands a run of
cases.UpdateAll here. Every device of the case is plugged in at once (the
configfs HID function has four), the page loaded afresh lists them in its
"Several devices" rows, and "Update all" is clicked as a user does: an
updater instance per device, each writing to its own. Every row must end
with its own exact output and the top status count them all; guest.py then
holds every device's reports against the release, so a report meant for one
device that reached another fails the count or the comparison of both.
"""
import dataclasses
import json
import os
import time

import cdp
from guest_web import (ORIGIN, RUN_TIMEOUT, WEB_TIMER_LATE, Ahead, PageOutput, page_renderer, worker_renderers,
                       write_times)

ROW_ENDS = ("success", "failed")
# Each row's .row-output as it changes, with its time, keyed by the row's
# device's product name (put in once the rows are listed, before the click).
RECORD_ROWS = """(() => {
  window.__usbvmRows = {origin: performance.timeOrigin, rows: {}};
  for (const li of document.querySelectorAll('#many-rows > li')) {
    const output = li.querySelector('.row-output');
    const seen = window.__usbvmRows.rows[li.querySelector('.device-product').textContent] = {chunks: [], rewritten: false};
    let shown = output.textContent;
    new MutationObserver(() => {
      const now = performance.now(), text = output.textContent;
      if (!text.startsWith(shown)) seen.rewritten = true;
      else if (text.length > shown.length) seen.chunks.push([now, text.slice(shown.length)]);
      shown = text;
    }).observe(output, {childList: true, characterData: true, subtree: true});
  }
  return Object.keys(window.__usbvmRows.rows).length;
})()"""
# Resolves with the top status's heading once every row has ended and the
# status no longer says they are writing: one call for the whole run, as
# polling would take the renderer's CPU.
ALL_ENDED = """new Promise(resolve => {
  const check = () => {
    const rows = [...document.querySelectorAll('#many-rows > li')];
    const status = document.querySelector('#status');
    if (rows.length && rows.every(li => ROW_ENDS.includes(li.dataset.state)) && status.dataset.state !== 'writing')
      resolve(document.querySelector('#status-title').textContent.trim());
  };
  for (const id of ['#many-rows', '#status'])
    new MutationObserver(check).observe(document.querySelector(id),
                                        {attributes: true, childList: true, characterData: true, subtree: true});
  check();
})""".replace("ROW_ENDS", json.dumps(ROW_ENDS))
ROWS = """[...document.querySelectorAll('#many-rows > li')].map(li => ({
  name: li.querySelector('.device-product').textContent, state: li.dataset.state, reason: li.dataset.reason || null,
  output: li.querySelector('.row-output').textContent,
  progress: li.querySelector('progress').value, max: li.querySelector('progress').max}))"""
LISTED = """navigator.hid.getDevices().then(list => list.filter(d => d.vendorId === %d && d.productId === %d)
  .map(d => ({name: d.productName, serial: d.serialNumber, opened: d.opened})))"""
SHOWN = """(() => !document.querySelector('#many').hidden
  && document.querySelectorAll('#many-rows > li').length === %d
  && document.querySelector('#status').dataset.state === 'ready'
  && !document.querySelector('#update-all').disabled)()"""
WRITING = "document.querySelectorAll('#many-rows > li[data-state=writing]').length"
BUTTONS = "[document.querySelector('#connect').disabled, document.querySelector('#update-all').disabled]"


def run_update_all(job, browser, devices, run, number, texts, guest, udevd):
    """Every device of DEVICES plugged in, the page's "Update all" clicked; what the top status says of the run."""
    log = guest.log
    stops = run.stops or {}
    for dev in devices:
        if dev.process is None:
            dev.plug()
        failure = stops.get(dev.plan.name)
        dev.expected_taken = 213 if failure is None else failure.taken
    # After "Update all" the stopped device is disconnected and connected again, as its row's steps say, and
    # its row's "Update again" updates it alone: its device end, started anew, records that update.
    if run.again:
        next(d for d in devices if d.plan.name == run.again).expected_taken = 213
    names = sorted(d.plan.name for d in devices)
    log("plugged in: " + ", ".join(f"{d.plan.name} {d.node}" for d in devices))
    earlier = worker_renderers()
    page = browser.new_page()
    try:
        page.navigate(ORIGIN + "/")
        listed_js = LISTED % (devices[0].plan.vid, devices[0].plan.pid)
        deadline = time.monotonic() + 60
        while len(listed := page.evaluate(listed_js)) < len(devices):
            assert time.monotonic() < deadline, f"navigator.hid.getDevices() lists {listed} within 60 s"
            time.sleep(0.5)
        log("navigator.hid.getDevices() lists, in its order: " + ", ".join(d["name"] for d in listed))
        assert sorted(d["name"] for d in listed) == names, f"the browser lists {listed}, not {names}"
        # The table is drawn from the same list once the page has compiled its WebAssembly.
        page.wait_for(SHOWN % len(devices), timeout=60, interval=0.5)
        rows_before = [r["name"] for r in page.evaluate(ROWS)]
        assert sorted(rows_before) == names, f"#many-rows lists {rows_before}, not {names}"
        assert page.evaluate(RECORD_ROWS) == len(devices)
        ahead = Ahead([browser.process.pid, page_renderer(earlier, deadline), *(d.process.pid for d in devices),
                       *udevd])
        try:
            clicked = time.monotonic()
            page.click("#update-all")
            # Every row starts at the click, not one after another.
            writing = page.wait_for(f"{WRITING} === {len(devices)} && {WRITING}", timeout=10, interval=0.2)
            assert page.evaluate(BUTTONS) == [True, True], "a button to start another run works while all write"
            try:
                said = page.evaluate(ALL_ENDED, timeout=RUN_TIMEOUT)
            except cdp.BrowserError as error:
                shown = page.evaluate(ROWS, timeout=30)
                raise AssertionError(f"not every row ended within {RUN_TIMEOUT} s ({error}): "
                                     + "; ".join(f"{r['name']} {r['state']} {r['output'][-80:]!r}" for r in shown))
            took = time.monotonic() - clicked
        finally:
            ahead.stop()
        rows = page.evaluate(ROWS)
        seen = page.evaluate("window.__usbvmRows")
        again = None
        if run.again:
            again = update_again(job, page, browser, devices, run, rows, guest, udevd, earlier, deadline)
        after = page.evaluate(listed_js)
    finally:
        with open(os.path.join(job.out, f"run{number}.console.txt"), "w") as f:
            f.writelines(f"{kind}: {text}\n" for kind, text in page.console + [("exception", e)
                                                                              for e in page.exceptions])
        page.close()
    log(f"run {number}: {writing} rows writing after the click; every row ended {took:.1f} s after it; "
        f"the top status {said!r}")
    head = lambda dots: (texts.banner + texts.detected + texts.writing + "." * dots).encode()  # noqa: E731
    whole = head(213) + texts.success_end.encode()
    by_name = {d.plan.name: d for d in devices}
    assert sorted(r["name"] for r in rows) == names, f"the rows are {[r['name'] for r in rows]}, not {names}"
    for row in rows:
        with open(os.path.join(job.out, f"run{number}.{row['name']}.output.txt"), "w") as f:
            f.write(row["output"])
    # Every row's end, where one did not succeed: which stopped, and where, tells a starved machine from a fault.
    ends = {name: ("failed", "timeout") for name in stops}
    wrong = [r for r in rows if (r["state"], r["reason"]) != ends.get(r["name"], ("success", None))]
    assert not wrong, f"the top status {said!r}; " + "; ".join(
        f"the row of {r['name']} ended {r['state']} ({r['reason']}), its output ends {r['output'][-90:]!r}"
        for r in wrong)
    phases = {}
    for row in rows:
        name = row["name"]
        text = row["output"].encode()
        if name in stops:
            failure = stops[name]
            assert text == head(failure.dots) + failure.message.encode() + texts.stop.encode(), \
                f"the stopped row of {name}'s output ends {text[-160:]!r}"
            assert (row["progress"], row["max"]) == (failure.dots, 213), \
                f"the stopped row of {name}'s progress {row['progress']} of {row['max']}"
            output = PageOutput({"origin": seen["origin"], "chunks": seen["rows"][name]["chunks"]})
            began = by_name[name].find(rf"report {failure.dots} begun")
            assert began, f"{name}: report {failure.dots} never began"
            guest.check_timeout(output, head, failure, began=began[0][0], within=WEB_TIMER_LATE)
            log(f"{name} ({by_name[name].node}): stopped at block {failure.dots} after its {failure.timeout} s, "
                f"as its row showed it")
            continue
        assert text == whole, f"the row of {name}'s output differs: it ends {text[-160:]!r}"
        assert (row["progress"], row["max"]) == (213, 213), f"the row of {name}'s progress {row['progress']} of " \
                                                            f"{row['max']}"
        assert not seen["rows"][name]["rewritten"], f"the row of {name} changed what it had already shown"
        output = PageOutput({"origin": seen["origin"], "chunks": seen["rows"][name]["chunks"]})
        assert output.text("out") == whole, f"the row of {name} did not show its output as it came"
        dev = by_name[name]
        first, last = dev.find(r"report 1 begun"), dev.find(r"report 213 taken.*")
        assert first and last, f"{name}: the device end saw no report 1 begun or no report 213 taken"
        phases[name] = (first[0][0], last[-1][0])
        phase = guest.writing_phase(output, head, 213, b"\n")
        log(f"{name} ({dev.node}): {phase} as its row showed it; "
            f"at the device {last[-1][0] - first[0][0]:.2f} s, {at_device(dev)}; writes: {write_times(output, head)}")
    if stops:
        want = f"\u2717 {len(devices) - len(stops)} of {len(devices)} updated: {len(stops)} needs the update again"
    else:
        want = f"\u2713 Update complete: {len(devices)} devices updated"
    assert said == want, f"the top status says {said!r}, not {want!r}"
    assert all(not d["opened"] for d in after), f"the page left a device open: {after}"
    # At once: every device had begun before any had ended.
    began, ended = max(a for a, _ in phases.values()), min(b for _, b in phases.values())
    assert began < ended, f"a device began its update {began - ended:.2f} s after another had ended"
    slowest = max(b - a for a, b in phases.values())
    first = min(a for a, _ in phases.values())
    span = max(b for _, b in phases.values()) - first
    log(f"run {number}: {len(phases)} updated at once: the last began {began - first:.2f} s after the first; "
        f"the slowest device's writing phase {slowest:.2f} s, all of them {span:.2f} s")
    summary = (f"{len(phases)} devices updated by \"Update all\" in {took:.1f} s from the click"
               f"{f', {len(stops)} stopped' if stops else ''}; "
               f"the slowest device's writing phase {slowest:.2f} s, all {span:.2f} s")
    if again:
        summary += f"; {again}"
    return summary


def update_again(job, page, browser, devices, run, rows, guest, udevd, earlier, deadline):
    """The stopped device's own "Update again" in its row, once the kernel has given up its write and the device
    has been disconnected and connected again (its row's first step): the row it had, that device updated alone,
    every other device's reports as they were."""
    log = guest.log
    dev = next(d for d in devices if d.plan.name == run.again)
    failure = run.stops[run.again]
    guest.settle_failure(dev, failure)
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    guest.check_reports(dev, release_reports(job.release_hex), failure.taken)
    before = {d.plan.name: len(d.reports()) for d in devices if d is not dev}
    # Its row (by its product name: the browser's order of the rows may change as it comes back).
    row_of = ("[...document.querySelectorAll('#many-rows > li')].find(li => "
              f"li.querySelector('.device-product').textContent === {json.dumps(run.again)})")
    named = page.evaluate(f"{row_of}.querySelector('.device-name').value")
    # Its cable out and in again, its device end without the rule that stopped it.
    dev.unplug()
    dev.plan = dataclasses.replace(dev.plan, rules=[])
    dev.plug()
    try:
        page.wait_for(f"document.querySelectorAll('#many-rows > li').length === {len(devices)} && !!{row_of}"
                      f" && !{row_of}.querySelector('.row-mark').hidden"
                      f" && {row_of}.querySelector('.row-mark').textContent === 'Just plugged in'"
                      f" && !{row_of}.querySelector('.row-start').disabled", timeout=60, interval=0.5)
    except cdp.BrowserError as error:
        raise AssertionError(f"plugged in again, {run.again} has no row marked as just plugged in ({error}): "
                             + "; ".join(f"{r['name']} {r['state']}" for r in page.evaluate(ROWS)))
    index = page.evaluate(f"[...document.querySelectorAll('#many-rows > li')].indexOf({row_of})")
    row = page.evaluate(ROWS)[index]
    renamed = page.evaluate(f"{row_of}.querySelector('.device-name').value")
    assert (renamed, row["state"], row["reason"]) == (named, "failed", "timeout"), \
        f"plugged in again, {run.again} is in the row {renamed!r}, {row['state']} ({row['reason']}), not {named!r}"
    ahead = Ahead([browser.process.pid, page_renderer(earlier, deadline), *(d.process.pid for d in devices),
                   *udevd])
    try:
        clicked = time.monotonic()
        page.click(f"#many-rows > li:nth-child({index + 1}) .row-start")
        said = page.evaluate(ALL_ENDED, timeout=RUN_TIMEOUT)
        took = time.monotonic() - clicked
    finally:
        ahead.stop()
    row = page.evaluate(ROWS)[index]
    log(f"{run.again}'s \"Update again\": its row ended {row['state']} {took:.1f} s after the click; "
        f"the top status {said!r}")
    assert (row["state"], row["reason"]) == ("success", None), \
        f"{run.again}'s row ended {row['state']} ({row['reason']}) after \"Update again\": {row['output'][-90:]!r}"
    assert said == "\u2713 Update complete: 1 device updated", f"the top status says {said!r} after it"
    counts = {d.plan.name: len(d.reports()) for d in devices if d is not dev}
    others = {name: (before[name], counts[name]) for name in counts if counts[name] != before[name]}
    assert not others, f"\"Update again\" in {run.again}'s row wrote to other devices too: {others}"
    return f"{run.again}'s own \"Update again\" updated it alone in {took:.1f} s, the others untouched"


def at_device(dev):
    """How the device end saw the writes: the longest from a report's first packet to its last, and the longest
    from a report taken to the next begun. A slow page shows in the second alone."""
    begun = {int(t.split()[1]): when for when, t in dev.find(r"report \d+ begun")}
    taken = {int(t.split()[1]): when for when, t in dev.find(r"report \d+ taken.*")}
    write = max((taken[n] - begun[n], n) for n in taken if n in begun)
    gap = max((begun[n] - taken[n - 1], n) for n in begun if n - 1 in taken)
    return (f"the longest write {write[0] * 1000:.0f} ms (report {write[1]}), the longest gap before a report "
            f"{gap[0] * 1000:.0f} ms (report {gap[1]})")
