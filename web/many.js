// Several devices at once: one row per device the browser allows this page,
// each with an instance of the updater of its own (its own WebAssembly
// module, link and console), so that one device's stop or fault cannot reach
// another's run. Only this part knows there are several.
//
// WebHID tells no serial number and no port, so each row has a name for the
// visit ("Device 1" in the order the devices were allowed, or what the owner
// types) and shows which device was just plugged in or unplugged.
import { createWebHidLink } from "./webhid_link.js";
import { createRunner } from "./runner.js";
import { createConsole } from "./console.js";
import { MANY, ROW_ENDS, fill } from "./words.js";
import { phrase, say, showWords, words } from "./i18n.js";

// hid: navigator.hid; timers: the page's; factory, extra: as createRunner
// takes them; list: the rows' <ol>; onStart(row), onEnd(row): as a row's run
// starts and ends; onChange(): after anything a row shows has changed;
// onForget(device): a row's "Forget" pressed.
export function createStation({ hid, timers, factory, extra, list, onStart = () => {}, onEnd = () => {},
                                onChange = () => {}, onForget = () => {} }) {
  const rows = new Map(); // HIDDevice -> row
  let numbered = 0;
  let running = 0;
  let locked = false; // no row may start (a run elsewhere, or the page's own)

  function element(tag, className, parent, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) say(e, text);
    if (parent) parent.append(e);
    return e;
  }

  function makeRow(device) {
    numbered += 1;
    const number = numbered;
    const li = element("li", "device-row");
    li.dataset.state = "waiting";
    const head = element("div", "row-head", li);
    const name = element("input", "device-name", head);
    name.type = "text";
    // The row's name as the language says it, until the owner types one.
    let typed = false;
    showWords(name, () => {
      if (!typed) name.value = words(fill(MANY.rowName, { number }));
      name.setAttribute("aria-label", words(MANY.rowNameLabel));
    });
    name.autocomplete = "off";
    name.spellcheck = false;
    const product = element("span", "device-product", head);
    product.textContent = device.productName || "";
    const mark = element("span", "row-mark", head);
    mark.hidden = true;
    const state = element("p", "device-state", li, MANY.waiting);
    const bar = element("div", "row-progress", li);
    bar.hidden = true; // a waiting row has no bar: an empty one would animate with no value
    const progress = element("progress", null, bar);
    progress.value = 0;
    const progressText = element("span", "row-progress-text", bar);
    const guide = element("ol", "row-guide", li);
    guide.hidden = true;
    const actions = element("div", "row-actions", li);
    const start = element("button", "row-start", actions, MANY.updateOne);
    start.type = "button";
    const forget = element("button", "secondary row-forget", actions, MANY.forget);
    forget.type = "button";
    const details = element("details", "row-details", li);
    details.hidden = true;
    const summary = element("summary", null, details, MANY.output);
    const output = element("pre", "row-output", details);
    output.setAttribute("role", "log");
    output.setAttribute("aria-live", "off");
    output.tabIndex = 0;
    const row = {
      device, number, li, name, product, mark, state, bar, progress, progressText, guide, start, forget, details,
      summary, output, runner: null, con: null, link: null, busy: false, present: true, reason: null, line: null,
      get label() {
        return name.value.trim() || words(fill(MANY.rowName, { number }));
      },
    };
    const labels = () => {
      const values = { name: row.label };
      progress.setAttribute("aria-label", words(fill(MANY.progressLabel, values)));
      output.setAttribute("aria-label", words(fill(MANY.outputLabel, values)));
      start.setAttribute("aria-label", words(fill(row.li.dataset.state === "waiting" ? MANY.updateOneLabel : MANY.againOneLabel, values)));
      forget.setAttribute("aria-label", words(fill(MANY.forgetLabel, values)));
    };
    row.labels = labels;
    showWords(progress, labels);
    name.addEventListener("input", () => {
      typed = true;
      labels();
    });
    start.addEventListener("click", () => {
      if (!locked && !row.busy && row.present) runRow(row);
    });
    forget.addEventListener("click", () => {
      if (!row.busy) onForget(row.device);
    });
    return row;
  }

  function setMark(row, text) {
    for (const other of rows.values()) other.mark.hidden = true;
    say(row.mark, text);
    row.mark.hidden = false;
  }

  // The rows for the devices allowed now, in the order given. A device no
  // longer allowed keeps its row, marked unplugged, until another device is
  // plugged in; one that comes back (the same device to the browser) gets
  // its row back. The browser names a device plugged in again as a new one:
  // a new device of the same product takes the row of the one last
  // unplugged, with its name and its end (a stopped device's steps have
  // its cable disconnected and connected again), marked as just plugged in.
  let unpluggings = 0;
  function show(devices, { plugged = null, unplugged = null } = {}) {
    for (const [device, row] of rows) {
      const present = devices.includes(device);
      if (!present && row.present) {
        row.present = false;
        unpluggings += 1;
        row.unpluggedAt = unpluggings;
        if (device === unplugged || !plugged) setMark(row, MANY.unplugged);
      }
    }
    if (plugged && devices.includes(plugged) && !rows.has(plugged)) {
      const [heir] = [...rows.values()]
        .filter((row) => !row.present && !row.busy && (row.device.productName || "") === (plugged.productName || ""))
        .sort((a, b) => b.unpluggedAt - a.unpluggedAt);
      if (heir) {
        rows.delete(heir.device);
        heir.device = plugged;
        rows.set(plugged, heir);
      }
    }
    for (const [device, row] of rows) {
      if (!devices.includes(device) && plugged && !row.busy) {
        row.li.remove();
        rows.delete(device);
      }
    }
    for (const device of devices) {
      if (!rows.has(device)) rows.set(device, makeRow(device));
      const row = rows.get(device);
      row.present = true;
      list.append(row.li);
    }
    if (plugged && rows.has(plugged)) setMark(rows.get(plugged), MANY.plugged);
    refresh();
  }

  // What each row's controls allow now.
  function refresh() {
    for (const row of rows.values()) {
      row.start.disabled = locked || row.busy || !row.present || running > 0;
      row.forget.disabled = row.busy || running > 0;
      say(row.start, row.li.dataset.state === "waiting" ? MANY.updateOne : MANY.againOne);
      row.labels();
    }
  }

  async function instance(row) {
    if (row.runner) return row;
    row.link = createWebHidLink({ hid, timers, onBlock: () => blockBegun(row) });
    row.runner = await createRunner({
      factory,
      link: row.link,
      timers,
      write: (fd, text) => (row.con ? row.con.write(fd, text) : console.warn(text)),
      extra,
    });
    row.con = createConsole({
      output: row.output,
      progress: row.progress,
      progressText: row.progressText,
      blocks: row.runner.blocks,
    });
    return row;
  }

  function blockBegun(row) {
    if (!row.con) return;
    row.con.blockBegun();
    if (!row.writingShown) {
      row.writingShown = true;
      say(row.state, MANY.rowWriting);
    }
  }

  function showEnd(row, reason) {
    const end = ROW_ENDS[reason] || ROW_ENDS["write-failed"];
    row.reason = reason === "success" ? null : reason;
    row.li.dataset.state = reason === "success" ? "success" : "failed";
    if (row.reason) row.li.dataset.reason = reason;
    else delete row.li.dataset.reason;
    row.line = end.line;
    say(row.state, end.line);
    row.guide.replaceChildren(...(end.steps || []).map((step) => element("li", null, null, step)));
    row.guide.hidden = !end.steps;
  }

  // One run on one row's device; resolves when it has ended.
  async function runRow(row) {
    if (row.busy) return;
    row.busy = true;
    running += 1;
    row.li.dataset.state = "writing";
    delete row.li.dataset.reason;
    row.writingShown = false;
    say(row.state, MANY.rowOpening);
    row.guide.hidden = true;
    row.bar.hidden = false;
    row.details.hidden = false;
    refresh();
    onStart(row);
    onChange();
    let result;
    try {
      await instance(row);
      row.con.clear();
      row.link.choose(row.device);
      result = await row.runner.run();
    } catch (error) {
      result = { status: 1, outcome: "write-failed" };
      if (row.con) row.con.write(2, `\n${error}\n`);
    }
    if (row.con) row.con.finish(result.status === 0);
    showEnd(row, result.status === 0 ? "success" : result.outcome || "write-failed");
    row.busy = false;
    running -= 1;
    refresh();
    onEnd(row);
    onChange();
  }

  const present = () => [...rows.values()].filter((row) => row.present);

  return {
    show,
    refresh,
    get running() {
      return running;
    },
    get size() {
      return present().length;
    },
    set locked(on) {
      locked = on;
      refresh();
    },
    row: (device) => rows.get(device),
    // The rows "Update all" writes: those not updated yet once some are,
    // else every row.
    targets() {
      const rowsNow = present().filter((row) => !row.busy);
      const needing = rowsNow.filter((row) => row.li.dataset.state !== "success");
      return needing.length && needing.length < rowsNow.length ? needing : rowsNow;
    },
    // The words of "Update all" for what it would write.
    updateAllText() {
      const rowsNow = present();
      const done = rowsNow.filter((row) => row.li.dataset.state === "success").length;
      const needing = rowsNow.length - done;
      if (done === 0) return phrase(MANY.updateAll);
      if (needing === 0) return phrase(MANY.updateAllAgain);
      return fill(MANY.updateThose, { count: needing });
    },
    // Every row given, in parallel; resolves when all have ended.
    update(list) {
      return Promise.all(list.map(runRow));
    },
    // The row of a device that has just connected, started.
    start(device) {
      const row = rows.get(device);
      return row && !locked ? runRow(row) : Promise.resolve();
    },
    // What the record tells of each row: its name, device, end and output.
    record() {
      return [...rows.values()].map((row) => ({
        name: row.label,
        productName: row.device.productName || "",
        end: words(row.busy ? MANY.rowWriting : row.line || MANY.waiting),
        output: row.output.textContent,
      }));
    },
    // What the mark of a run remembers: the products in the browser's own
    // order of its devices (ORDER, as getDevices() gave them), which of
    // them still need the update and which were updated; and how many rows
    // of the run need it whose device is gone.
    remembered(batch, order) {
      const ended = (device, success) => {
        const row = rows.get(device);
        return !!row && batch.has(row) && (row.li.dataset.state === "success") === success;
      };
      const indices = (success) => order.map((d, i) => (ended(d, success) ? i : -1)).filter((i) => i >= 0);
      return {
        total: batch.size,
        products: order.map((device) => device.productName || ""),
        needs: indices(false),
        done: indices(true),
        gone: [...batch].filter((row) => !order.includes(row.device) && row.li.dataset.state !== "success").length,
      };
    },
    // After a reload: the rows a run's mark names, where the browser lists
    // the same devices in the same order (ORDER); false where it does not.
    restore({ products = [], needs = [], done = [] } = {}, order) {
      if (order.length !== products.length || order.some((d, i) => (d.productName || "") !== products[i])) return false;
      const at = (i) => rows.get(order[i]);
      if ([...needs, ...done].some((i) => !at(i))) return false;
      for (const i of needs) {
        showEnd(at(i), "interrupted");
        at(i).reason = "interrupted";
      }
      for (const i of done) {
        showEnd(at(i), "success");
        say(at(i).state, MANY.updatedBefore);
      }
      refresh();
      return true;
    },
  };
}
