// The page around the update flow: the browser check, the device to update,
// the button, each end as a short guide, the technical record to hand on,
// and what keeps a run going or remembers one that did not end (the warning
// before the page is left, the screen kept awake, the mark of a run, one
// run at a time across tabs).
import { allowedDevices, createWebHidLink, pickDevice } from "./webhid_link.js";
import { createRunner } from "./runner.js";
import { createConsole } from "./console.js";
import { plainTimers, workerOnceItAnswers, workerTimers } from "./timers.js";
import { browserName, copyText, recordFileName, recordText, saveText } from "./record.js";
import { createStation } from "./many.js";
import { joined, phrase, phraseIn, say, showWords, startLanguages, t, words } from "./i18n.js";
import { BUTTONS, ENDS, INCOMPLETE, LOAD_FAILED, MANY, RECORD, START, STATUS, UNSUPPORTED, fill } from "./words.js";

const $ = (id) => document.getElementById(id);
const button = $("connect");
const status = $("status");
const version = document.documentElement.dataset.version || "";

// The computer's system, as the browser names it (its client hints, else
// its older platform and user agent): windows, mac, linux, chromeos,
// android, ios or other.
function systemOf(nav) {
  const hinted = (nav.userAgentData && nav.userAgentData.platform) || "";
  const named = hinted || nav.platform || "";
  const agent = nav.userAgent || "";
  if (/android/i.test(named) || (!hinted && /android/i.test(agent))) return "android";
  if (/cros|chrome ?os/i.test(named) || (!hinted && /\bCrOS\b/.test(agent))) return "chromeos";
  if (/iphone|ipad|ipod|ios/i.test(named)) return "ios";
  if (/^win/i.test(named)) return "windows";
  if (/mac/i.test(named)) return "mac";
  if (/linux/i.test(named)) return "linux";
  return "other";
}
const system = systemOf(navigator);

// ---- what each end says ----------------------------------------------------

// title, text, steps and more: messages or phrases, said in the owner's
// language (and again when it changes).
function showState(state, { reason, kind, title, text, steps = [], more = "" }) {
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  if (kind) status.dataset.kind = kind;
  else delete status.dataset.kind;
  const heading = $("status-title");
  heading.hidden = !title;
  showWords(heading, () => {
    heading.replaceChildren();
    if (title) {
      const icon = document.createElement("span");
      icon.className = "icon";
      icon.setAttribute("aria-hidden", "true");
      icon.textContent = { ok: "\u2713", bad: "\u2717", warn: "!", info: "i" }[kind] || "";
      heading.append(icon, " " + words(title));
    }
  });
  say($("status-text"), text || "");
  const list = $("status-steps");
  list.replaceChildren(
    ...steps.map((step) => {
      const item = document.createElement("li");
      say(item, step);
      return item;
    })
  );
  list.hidden = steps.length === 0;
  say($("status-more-text"), more);
  $("status-more").open = false;
  $("status-more").hidden = !words(more);
}

function showEnd(reason, extra = "") {
  const end = ENDS[reason] || ENDS["write-failed"];
  const linux = end.linuxStep && system === "linux";
  const steps = linux ? [end.linuxStep, ...end.steps] : end.steps;
  const state = reason === "success" ? "success" : reason === "no-device" ? "ready" : "failed";
  showState(state, {
    reason: reason === "success" ? null : reason,
    kind: end.kind,
    title: end.title,
    text: joined(extra, fill(end.text, { version })),
    steps,
    more: joined(linux ? end.linuxMore : "", end.more || ""),
  });
  say(button, end.button);
  return end;
}

// ---- browsers that cannot update -------------------------------------------

// Why this browser cannot reach the device, { reason, title, text, what }, or null.
function webHidMissing() {
  if (!window.isSecureContext) {
    return { reason: "not-secure", title: UNSUPPORTED.addressTitle, ...UNSUPPORTED.notSecure };
  }
  if (!("hid" in navigator) || !navigator.hid) {
    const { text, what } = UNSUPPORTED.noWebHid;
    return { reason: "no-webhid", title: UNSUPPORTED.browserTitle, text, what: what[system] };
  }
  return null;
}

// The download links for this computer's system that the page's own site
// has; the others stay hidden.
async function showDownloadsThatAreThere() {
  const box = $("unsupported-downloads");
  const elsewhere = UNSUPPORTED.elsewhere[system];
  say($("downloads-elsewhere"), elsewhere);
  $("downloads-elsewhere").hidden = !elsewhere;
  const links = [...document.querySelectorAll("a[data-download]")].filter(
    (link) => system === "other" || link.dataset.download === system
  );
  if (!links.length || (location.protocol !== "http:" && location.protocol !== "https:")) {
    box.dataset.looked = "yes";
    return;
  }
  const there = await Promise.all(
    links.map((link) =>
      fetch(link.href, { method: "HEAD", cache: "no-store" }).then(
        (response) => response.ok,
        () => false
      )
    )
  );
  links.forEach((link, i) => {
    link.parentElement.hidden = !there[i];
  });
  if (there.some(Boolean)) {
    $("downloads-there").hidden = false;
    $("downloads-elsewhere").hidden = true;
  }
  box.dataset.looked = "yes";
}

function showUnsupported(missing) {
  say($("unsupported-heading"), missing.title);
  say($("unsupported-why"), missing.text);
  say($("unsupported-what"), missing.what);
  $("unsupported").hidden = false;
  // Nothing here can be used: only the notice and the status stay.
  for (const id of ["before", "update", "record"]) $(id).hidden = true;
  showState("unsupported", { reason: missing.reason, text: "" });
  showDownloadsThatAreThere();
}

// ---- timers, the screen, leaving -------------------------------------------

// The worker's timers, once it answers; until then, and where no worker can
// start, the page's own, which only a background tab slows down. The button
// waits up to 3 s for the worker's answer, while the updater loads.
const WORKER_WAIT_MS = 3000;
function startTimers() {
  const plain = plainTimers();
  let timers;
  try {
    // The one-file page brings its worker as a blob: URL.
    const worker = workerTimers(globalThis.ZRM_TIMER_WORKER_URL || new URL("timer_worker.js", document.baseURI));
    timers = workerOnceItAnswers(worker, plain);
  } catch (error) {
    console.warn("Timers on the page itself, not in a worker:", error);
    return { timers: plain, settled: Promise.resolve() };
  }
  const since = performance.now();
  timers.answered.then(() =>
    console.info(`Timers in the worker from now on: it answered after ${Math.round(performance.now() - since)} ms.`)
  );
  return { timers, settled: Promise.race([timers.answered, plain.sleep(WORKER_WAIT_MS)]) };
}

// The screen kept awake while writing, where the browser can.
let wakeLock = null;
async function keepAwake(on) {
  try {
    if (on && !wakeLock && "wakeLock" in navigator && document.visibilityState === "visible") {
      wakeLock = await navigator.wakeLock.request("screen");
      wakeLock.addEventListener("release", () => {
        wakeLock = null;
      });
    } else if (!on && wakeLock) {
      const lock = wakeLock;
      wakeLock = null;
      await lock.release();
    }
  } catch (error) {
    // Refused (battery saver, policy): the update runs without it.
  }
}

let writing = false; // the one device's run
const anyWriting = () => writing || (!!stationOf && stationOf.running > 0);
function warnBeforeLeaving(event) {
  if (!anyWriting()) return;
  event.preventDefault();
  event.returnValue = ""; // the browser shows its own "Leave site?" question
}
window.addEventListener("beforeunload", warnBeforeLeaving);
// The browser drops the wake lock while the page is hidden; take it again on return.
document.addEventListener("visibilitychange", () => {
  if (anyWriting() && document.visibilityState === "visible") keepAwake(true);
});

// ---- a run that did not end, and runs in other tabs ---------------------------

// While a run writes, its mark stays in the browser's storage for this site;
// a success takes it away. The next visit after a run that was cut short
// (the page left, reloaded or crashed, the computer asleep) or that stopped
// finds it there.
const MARK = "zrm-updater-run";
function readMark() {
  try {
    return JSON.parse(localStorage.getItem(MARK) || "null");
  } catch (error) {
    return null;
  }
}
function writeMark(mark) {
  try {
    if (mark) localStorage.setItem(MARK, JSON.stringify(mark));
    else localStorage.removeItem(MARK);
  } catch (error) {
    // Storage refused (a private window's limits): nothing to remember with.
  }
}
// The notice of a run that did not end, if the mark says there was one.
// restored: whether the rows of several devices took the mark's word on
// which of them need the update again.
function showIncomplete(restored = false) {
  const mark = readMark();
  const notice = $("incomplete");
  notice.hidden = !mark;
  if (!mark) return false;
  // The time as the owner's language writes it, in that language.
  const at = () => (mark.startedAt ? new Date(mark.startedAt).toLocaleString(document.documentElement.lang) : "");
  const when = { toString: () => at() };
  const steps = [INCOMPLETE.connect];
  if (mark.many) {
    const count = mark.many.needs.length + (mark.many.gone || 0);
    say($("incomplete-heading"), fill(INCOMPLETE.titleMany, { count }));
    say($("incomplete-what"), fill(INCOMPLETE.many, {
      total: mark.many.total || mark.many.products.length,
      started: mark.startedAt
        ? phraseIn('when the update of several devices that did not finish started ("on this computer{started} did not finish")',
            ", started {time}", { time: when })
        : "",
      count,
    }));
    steps[0] = INCOMPLETE.connectMany;
    steps.push(fill(INCOMPLETE.click, { button: restored ? stationOf.updateAllText() : phrase(MANY.updateAll) }));
  } else {
    say($("incomplete-heading"), INCOMPLETE.title);
    say($("incomplete-what"), fill(mark.stage === "stopped" ? INCOMPLETE.stopped : INCOMPLETE.interrupted, {
      on: mark.device
        ? phraseIn('the device in the notice of an update that did not finish ("on this computer{on}")', " on {device}",
            { device: mark.device })
        : "",
      started: mark.startedAt
        ? phraseIn('when the update that did not finish started ("on this computer{on}{started} stopped")',
            ", started {time},", { time: when })
        : "",
    }));
    steps.push(fill(INCOMPLETE.click, { button: phrase(BUTTONS.again) }));
  }
  $("incomplete-steps").replaceChildren(
    ...steps.map((step) => {
      const item = document.createElement("li");
      say(item, step);
      return item;
    })
  );
  return true;
}

// This tab's own name for the visits it makes, kept across its reloads
// (not across the browser's restarts, after which the order of its devices
// can differ).
const SESSION = "zrm-updater-tab";
function sessionId() {
  try {
    let id = sessionStorage.getItem(SESSION);
    if (!id) {
      id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
      sessionStorage.setItem(SESSION, id);
    }
    return id;
  } catch (error) {
    return "";
  }
}
// What the mark of a run of several devices remembers of its rows.
function remember(batch) {
  return { ...stationOf.remembered(batch, allowed), session: sessionId() };
}

// One run at a time in this browser, whichever tab it is in (Web Locks).
const LOCK = "zrm-updater-writing";
async function heldElsewhere() {
  if (!navigator.locks || typeof navigator.locks.query !== "function") return false;
  try {
    const { held = [] } = await navigator.locks.query();
    return held.some((lock) => lock.name === LOCK);
  } catch (error) {
    return false;
  }
}
// This tab holds the lock while any of its runs writes: begin() before a
// run (false when another tab holds it), end() after it.
let runsHere = 0;
let releaseLock = null;
async function begin() {
  if (runsHere === 0 && navigator.locks && typeof navigator.locks.request === "function") {
    const got = await new Promise((granted) => {
      navigator.locks
        .request(LOCK, { ifAvailable: true }, (lock) => {
          if (!lock) {
            granted(false);
            return undefined;
          }
          return new Promise((release) => {
            releaseLock = release;
            granted(true);
          });
        })
        .catch(() => granted(false));
    });
    if (!got) return false;
  }
  runsHere += 1;
  return true;
}
function end() {
  runsHere -= 1;
  if (runsHere === 0 && releaseLock) {
    releaseLock();
    releaseLock = null;
  }
}
// Runs task between begin() and end(); where another tab holds the lock,
// says so instead and watches for it to end.
async function holding(task) {
  if (!(await begin())) {
    showElsewhere();
    status.focus();
    return;
  }
  try {
    await task();
  } finally {
    end();
  }
}

// ---- the devices the browser allows ---------------------------------------------

let allowed = [];
let selected = null;
let stationOf = null; // the rows of several devices, once the page has loaded
let afterSuccess = false; // the next run asks the chooser for another device
let elsewhere = false; // another tab writes: nothing starts here
let loaded = false; // the updater is there and the page has looked at other tabs and the last run

function deviceLabel(device, i) {
  const same = allowed.filter((d) => d.productName === device.productName).length;
  return (device.productName || t("ZRM362/374/386/398 device")) + (same > 1 ? ` (${i + 1})` : "");
}

// With several devices allowed the page is one view of rows: the one
// device's button, list, bar and box give way to them.
function severalView() {
  return !!stationOf && (stationOf.size >= 2 || stationOf.running > 0);
}

function showView() {
  const several = severalView();
  $("many").hidden = !several;
  $("update-all").hidden = !several;
  button.hidden = several;
  $("devices").hidden = several || allowed.length === 0;
  $("progress-row").hidden = several;
  $("output").hidden = several;
  say($("record-hint"), several ? RECORD.hintMany : RECORD.hint);
  document.body.classList.toggle("several", several);
}

// Whether the buttons that start a run may be pressed now.
function showButtons() {
  const busy = writing || (stationOf && stationOf.running > 0);
  button.disabled = busy || elsewhere || !loaded;
  $("update-all").disabled = busy || elsewhere || !loaded || stationOf.size === 0;
  if (stationOf) {
    stationOf.locked = busy || elsewhere || !loaded;
    say($("update-all"), stationOf.updateAllText());
  }
  for (const id of ["choose-other", "forget", "many-add"]) $(id).disabled = busy;
  for (const radio of document.querySelectorAll("#device-list input")) radio.disabled = busy;
}

async function refreshDevices(event = {}) {
  try {
    allowed = await allowedDevices(navigator.hid);
  } catch (error) {
    allowed = [];
  }
  if (!allowed.includes(selected)) selected = allowed[0] || null;
  const list = $("device-list");
  list.replaceChildren(
    ...allowed.map((device, i) => {
      const label = document.createElement("label");
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "device";
      radio.checked = device === selected;
      radio.addEventListener("change", () => {
        if (radio.checked) selected = device;
      });
      label.append(radio, " " + deviceLabel(device, i));
      return label;
    })
  );
  if (stationOf) stationOf.show(allowed, event);
  showView();
  showButtons();
  if (!writing && status.dataset.state === "ready" && !status.dataset.reason && !elsewhere) {
    say(button, allowed.length ? BUTTONS.chosen : START);
  }
}

function showElsewhere() {
  elsewhere = true;
  $("elsewhere").hidden = false;
  showState("ready", { text: STATUS.elsewhere });
  showButtons();
  watchElsewhere();
}

// ---- the page -----------------------------------------------------------------------

// Why the updater could not load, in words for whoever serves the page: the
// .wasm not there, served as something else, or another fault.
async function whyNotLoaded(error) {
  if (globalThis.ZRM_WASM_BASE64) return LOAD_FAILED.other;
  try {
    const response = await fetch(new URL("updater.wasm", document.baseURI), { method: "HEAD", cache: "no-store" });
    if (!response.ok) return LOAD_FAILED.missing;
    const type = (response.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
    if (type && type !== "application/wasm" && type !== "application/octet-stream") return LOAD_FAILED.mistyped;
  } catch (ignored) {
    return LOAD_FAILED.missing;
  }
  return LOAD_FAILED.other;
}

// updater.js comes in beside the page's modules (async), so that they start
// the timer worker without waiting for it; it is there before the updater runs.
function updaterLoaded() {
  const script = document.querySelector('script[src="updater.js"]');
  if (globalThis.createUpdater || !script) return Promise.resolve();
  return new Promise((resolve, reject) => {
    script.addEventListener("load", resolve);
    script.addEventListener("error", () => reject(new Error("updater.js could not be loaded")));
  });
}

async function main() {
  // The page in the owner's language: its catalogue comes in while the
  // updater loads (what is said before then is said again in it).
  const speaking = startLanguages();
  if (system === "linux") for (const p of document.querySelectorAll(".linux")) p.hidden = false;
  // "Before you start" is folded on a small screen by the style, before the
  // first paint; on a wide one it is shown as open, and marked so here.
  if (window.matchMedia) {
    const narrow = window.matchMedia("(max-width: 40rem)");
    const fold = () => {
      $("before").open = !narrow.matches;
    };
    if (!narrow.matches) $("before").open = true;
    narrow.addEventListener("change", fold);
  }

  const missing = webHidMissing();
  if (missing) {
    await speaking;
    showUnsupported(missing);
    return;
  }
  let runner;
  let con;
  let lastRun = null; // what the record tells beside the output
  const early = []; // what the loader wrote before the box was there
  try {
    const { timers, settled } = startTimers();
    // The one-file page holds the .wasm itself, in base64.
    const extra = globalThis.ZRM_WASM_BASE64
      ? { wasmBinary: Uint8Array.from(atob(globalThis.ZRM_WASM_BASE64), (c) => c.charCodeAt(0)) }
      : {};
    let opened = null; // the run's first block has begun: the device is open
    const progress = {
      blockBegun: () => {
        if (con) con.blockBegun();
        if (opened) {
          opened();
          opened = null;
        }
      },
    };
    const link = createWebHidLink({ hid: navigator.hid, timers, onBlock: () => progress.blockBegun() });
    await updaterLoaded();
    [runner] = await Promise.all([
      createRunner({
        factory: globalThis.createUpdater,
        link,
        timers,
        // Before the box is there, only the loader writes (such as its note
        // that a host served the .wasm under another type and it compiled it
        // the slower way): that is for the developer's console, not the box.
        write: (fd, text) => {
          if (con) con.write(fd, text);
          else {
            early.push(text);
            console.warn(text);
          }
        },
        extra,
      }),
      settled,
    ]);
    con = createConsole({
      output: $("output"),
      progress: $("progress"),
      progressText: $("progress-text"),
      announce: $("progress-announce"),
      blocks: runner.blocks,
    });

    async function run() {
      writing = true;
      showButtons();
      con.clear();
      $("incomplete").hidden = true;
      $("elsewhere").hidden = true;
      // Folded once a run starts: its end then stands below the title.
      $("before").open = false;
      // The chooser needs this click; a device the browser already allows needs none.
      let chosen = { device: selected, error: null };
      if (afterSuccess || !selected) {
        showState("writing", { text: STATUS.choosing });
        chosen = await pickDevice(navigator.hid);
        if (chosen.device) selected = chosen.device;
      }
      afterSuccess = false;
      link.choose(chosen.device);
      const device = chosen.device && { productName: chosen.device.productName, serialNumber: chosen.device.serialNumber };
      const startedAt = new Date().toISOString();
      if (chosen.device) writeMark({ stage: "writing", startedAt, device: device.productName });
      // "Writing" only once the device is open and its first block on its way.
      showState("writing", { text: chosen.device ? STATUS.opening : "" });
      opened = () => {
        if (status.dataset.state === "writing") say($("status-text"), STATUS.writing);
      };
      // The button is disabled: focus stays in the status, not lost to the page.
      status.focus();
      keepAwake(true);
      let result;
      try {
        result = await runner.run();
      } catch (error) {
        result = { status: 1, outcome: "write-failed" };
        con.write(2, `\n${error}\n`);
      }
      opened = null;
      writing = false;
      keepAwake(false);
      con.finish(result.status === 0);
      const reason = result.status === 0 ? "success" : result.outcome || "write-failed";
      if (reason === "success") writeMark(null);
      else if (chosen.device && reason !== "open-failed") writeMark({ stage: "stopped", startedAt, device: device.productName });
      let extra = "";
      if (reason === "no-device" && chosen.error) {
        extra = fill(STATUS.chooserFailed, { error: `${chosen.error.name}: ${chosen.error.message}` });
      }
      const end = showEnd(reason, extra);
      afterSuccess = reason === "success";
      lastRun = { end: end.title, device, at: new Date() };
      await refreshDevices();
      $("status-title").focus();
    }

    button.addEventListener("click", () => {
      if (runner.running || writing || elsewhere) return;
      holding(run);
    });

    // Several devices: a row and an updater each. A batch: the rows started
    // since the station was last idle, whose end the top status tells.
    let batch = null;
    let batchStartedAt = null;
    const station = createStation({
      hid: navigator.hid,
      timers,
      factory: globalThis.createUpdater,
      extra,
      list: $("many-rows"),
      onStart: (row) => {
        if (!batch) {
          batch = new Set();
          batchStartedAt = new Date().toISOString();
          $("incomplete").hidden = true;
          $("elsewhere").hidden = true;
          $("before").open = false;
          keepAwake(true);
        }
        batch.add(row);
        showState("writing", { text: fill(MANY.writing, { count: batch.size }) });
        writeMark({ stage: "writing", startedAt: batchStartedAt, many: remember(batch) });
      },
      onEnd: (row) => {
        if (row.reason) say($("many-announce"), fill(MANY.stopped, { name: row.label, line: phrase(row.line) }));
        if (station.running > 0) {
          writeMark({ stage: "writing", startedAt: batchStartedAt, many: remember(batch) });
          return;
        }
        const ended = [...batch];
        const failed = ended.filter((r) => r.reason);
        const remembered = remember(batch);
        writeMark(failed.length ? { stage: "stopped", startedAt: batchStartedAt, many: remembered } : null);
        batch = null;
        keepAwake(false);
        showButtons();
        const updated = ended.length - failed.length;
        const words = failed.length ? MANY.someFailed : MANY.allUpdated;
        const values = {
          count: failed.length ? failed.length : ended.length,
          version,
          updated,
          ended: ended.length,
          names: failed.map((r) => r.label).join(", "),
          button: station.updateAllText(),
        };
        showState(failed.length ? "failed" : "success", {
          reason: failed.length ? "several" : null,
          kind: words.kind,
          title: fill(words.title, values),
          text: fill(words.text, values),
          steps: words.steps.map((step) => fill(step, values)),
        });
        lastRun = { end: fill(words.title, values), device: null, at: new Date() };
        $("status-title").focus();
      },
      onChange: () => {
        showView();
        showButtons();
      },
      onForget: async (device) => {
        try {
          await device.forget();
        } catch (error) {
          // Nothing to forget, or the browser refused: the rows show what stays.
        }
        await refreshDevices();
      },
    });
    stationOf = station;
    $("update-all").addEventListener("click", () => {
      if (writing || station.running > 0 || elsewhere) return;
      const rows = station.targets();
      if (!rows.length) return;
      // Focus in the status, which says what runs, not lost to the page.
      holding(async () => {
        const done = station.update(rows);
        status.focus();
        await done;
      });
    });
    navigator.hid.addEventListener("connect", async (event) => {
      await refreshDevices({ plugged: event.device });
      if ($("auto-start").checked && allowed.includes(event.device) && !runner.running && !elsewhere) {
        holding(() => station.start(event.device));
      }
    });
    navigator.hid.addEventListener("disconnect", (event) => refreshDevices({ unplugged: event.device }));

    // The record: the output as the box shows it, and what the output cannot say.
    const record = async () =>
      recordText({
        version,
        browser: await browserName(),
        output: $("output").textContent,
        end: lastRun && lastRun.end,
        device: lastRun && lastRun.device,
        rows: severalView() ? station.record() : null,
        at: new Date(),
      });
    $("copy").addEventListener("click", async () => {
      const copied = await copyText(await record());
      say($("record-note"), copied ? RECORD.copied : RECORD.notCopied);
    });
    $("save").addEventListener("click", async () => {
      saveText(await record(), recordFileName(new Date()));
      say($("record-note"), RECORD.saved);
    });
    const chooseOther = async () => {
      const picked = await pickDevice(navigator.hid);
      if (picked.device) selected = picked.device;
      await refreshDevices(picked.device ? { plugged: picked.device } : {});
    };
    $("choose-other").addEventListener("click", chooseOther);
    $("many-add").addEventListener("click", chooseOther);
    $("forget").addEventListener("click", async () => {
      const device = selected;
      if (!device || writing) return;
      selected = null;
      try {
        await device.forget();
      } catch (error) {
        // Nothing to forget, or the browser refused: the list shows what stays.
      }
      await refreshDevices();
    });
  } catch (error) {
    // The raw error goes to the record, for whoever looks into it; the
    // status says what to check in plain words.
    const why = await whyNotLoaded(error);
    $("output").textContent = early.join("") + `${error}\n`;
    showState("failed", {
      reason: "load-failed",
      kind: "bad",
      title: LOAD_FAILED.title,
      text: why.text,
      steps: why.steps,
    });
    return;
  }
  await refreshDevices();
  await speaking;
  showState("ready", { text: STATUS.ready });
  say(button, allowed.length ? BUTTONS.chosen : START);
  if (await heldElsewhere()) {
    showElsewhere();
  } else {
    const mark = readMark();
    // The rows are told which need it only in the same tab (a reload): the
    // browser's order of its devices may differ after it has restarted.
    const restored = !!(mark && mark.many && mark.many.session && mark.many.session === sessionId() &&
      severalView() && stationOf.restore(mark.many, allowed));
    if (showIncomplete(restored)) say(button, BUTTONS.again);
  }
  loaded = true;
  showButtons();
}

// While another tab writes, look now and then whether it has finished.
let watching = false;
function watchElsewhere() {
  if (watching) return;
  watching = true;
  const look = async () => {
    if (await heldElsewhere()) {
      setTimeout(look, 2000);
      return;
    }
    watching = false;
    elsewhere = false;
    $("elsewhere").hidden = true;
    if (!writing && status.dataset.state === "ready") showState("ready", { text: STATUS.ready });
    if (!writing && showIncomplete()) say(button, BUTTONS.again);
    showButtons();
  };
  setTimeout(look, 2000);
}

main();
