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
import { startLanguages } from "./i18n.js";

const $ = (id) => document.getElementById(id);
const button = $("connect");
const status = $("status");
const version = document.documentElement.dataset.version || "";

// The computer's system, as the browser names it.
const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
const onLinux = /linux/i.test(platform) && !/android/i.test(platform) && !/cros|chrome ?os/i.test(platform);

// ---- what each end says ----------------------------------------------------

const START = "Connect the device and update";
const RECORD_STEP =
  'If it still fails, keep the technical record below ("Copy" or "Save as file") and send it to your supplier.';
const PIN_STEP =
  "If the device is then not in the browser's list and no longer starts normally, its firmware may be erased: " +
  "insert a pin into the backup firmware update switch on the bottom side of the device. If it fails again, try " +
  "another USB Micro cable and another USB port.";
const AGAIN = [
  "Disconnect the cable, wait a few seconds and connect it again, with the device in its programming mode.",
  'Click "Update again": the update starts from the beginning and writes the whole firmware again.',
  PIN_STEP,
  RECORD_STEP,
];
const LINUX_RULE_STEP =
  "On Linux, install the udev rule 70-zrm-updater.rules as \"Before you start\" shows, then disconnect the device " +
  "and connect it again.";

// kind: how it looks (ok, bad, warn, info); title, text and steps: what it says;
// button: what the button does next.
const ENDS = {
  success: {
    kind: "ok",
    title: "Update complete",
    text: "Firmware version {version} is on the device.",
    steps: [
      "Disconnect the USB Micro cable: the device then starts with its new firmware.",
      'To update another device, connect it in its programming mode and click "Update another device".',
    ],
    button: "Update another device",
  },
  timeout: {
    kind: "bad",
    title: "Update stopped, the device needs the update again",
    text: "The device did not take a part of the firmware in the time allowed, so its firmware is now incomplete.",
    steps: AGAIN,
    button: "Update again",
  },
  "write-failed": {
    kind: "bad",
    title: "Update stopped, the device needs the update again",
    text: "The browser could not write to the device, so its firmware is now incomplete.",
    steps: AGAIN,
    button: "Update again",
  },
  disconnected: {
    kind: "bad",
    title: "Update stopped, the device needs the update again",
    text: "The device was disconnected while the firmware was written, so its firmware is now incomplete.",
    steps: [
      "Connect it again in its programming mode and wait a few seconds.",
      'Click "Update again": the update starts from the beginning.',
      PIN_STEP,
      RECORD_STEP,
    ],
    button: "Update again",
  },
  "open-failed": {
    kind: "warn",
    title: "The device could not be opened",
    text: "The browser found the device but could not open it. Nothing was written to it.",
    steps: [
      "Close any other program or browser tab that uses the device.",
      'Disconnect the device, wait a few seconds, connect it again and click "Try again".',
      RECORD_STEP,
    ],
    linuxStep: LINUX_RULE_STEP,
    button: "Try again",
  },
  "no-device": {
    kind: "info",
    title: "No device chosen",
    text:
      "Nothing was written. Connect the device in its programming mode, then click the button and choose it in " +
      "the browser's list (if the list stays empty, see \"Before you start\").",
    steps: [],
    button: START,
  },
};

function showState(state, { reason, kind, title, text, steps = [] }) {
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  if (kind) status.dataset.kind = kind;
  else delete status.dataset.kind;
  const heading = $("status-title");
  heading.hidden = !title;
  heading.replaceChildren();
  if (title) {
    const icon = document.createElement("span");
    icon.className = "icon";
    icon.setAttribute("aria-hidden", "true");
    icon.textContent = { ok: "\u2713", bad: "\u2717", warn: "!", info: "i" }[kind] || "";
    heading.append(icon, " " + title);
  }
  $("status-text").textContent = text || "";
  const list = $("status-steps");
  list.replaceChildren(
    ...steps.map((step) => {
      const item = document.createElement("li");
      item.textContent = step;
      return item;
    })
  );
  list.hidden = steps.length === 0;
}

function showEnd(reason, extra = "") {
  const end = ENDS[reason] || ENDS["write-failed"];
  const steps = end.linuxStep && onLinux ? [end.linuxStep, ...end.steps] : end.steps;
  const state = reason === "success" ? "success" : reason === "no-device" ? "ready" : "failed";
  showState(state, {
    reason: reason === "success" ? null : reason,
    kind: end.kind,
    title: end.title,
    text: (extra ? extra + " " : "") + end.text.replace("{version}", version),
    steps,
  });
  button.textContent = end.button;
  return end;
}

// ---- browsers that cannot update -------------------------------------------

// Why this browser cannot reach the device, { reason, text, what }, or null.
function webHidMissing() {
  if (!window.isSecureContext) {
    return {
      reason: "not-secure",
      text:
        "This page was opened from an address that is not secure (not https://), and browsers offer WebHID, " +
        "through which the page reaches the device, only on secure pages.",
      what:
        "Ask whoever put this page on the site to serve it over HTTPS. On the computer that holds the page's " +
        "files, it also works when opened from http://localhost (its download's guide shows how). Another " +
        "browser does not help here.",
    };
  }
  if (!("hid" in navigator) || !navigator.hid) {
    return {
      reason: "no-webhid",
      text: "This browser does not offer WebHID, through which the page reaches the device.",
      what:
        "Open this page in Google Chrome or Microsoft Edge (version 89 or later) on Windows, macOS, Linux or " +
        "ChromeOS. Firefox and Safari do not offer WebHID, and no browser on an Android phone or tablet, an " +
        "iPhone or an iPad does.",
    };
  }
  return null;
}

// The download links that the page's own site has; the others stay hidden.
async function showDownloadsThatAreThere() {
  const box = $("unsupported-downloads");
  if (location.protocol !== "http:" && location.protocol !== "https:") {
    box.dataset.looked = "yes";
    return;
  }
  const links = [...document.querySelectorAll("a[data-download]")];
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
  $("unsupported-why").textContent = missing.text;
  $("unsupported-what").textContent = missing.what;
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

let writing = false;
function warnBeforeLeaving(event) {
  if (!writing) return;
  event.preventDefault();
  event.returnValue = ""; // the browser shows its own "Leave site?" question
}
window.addEventListener("beforeunload", warnBeforeLeaving);
// The browser drops the wake lock while the page is hidden; take it again on return.
document.addEventListener("visibilitychange", () => {
  if (writing && document.visibilityState === "visible") keepAwake(true);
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
function showIncomplete() {
  const mark = readMark();
  const notice = $("incomplete");
  notice.hidden = !mark;
  if (!mark) return false;
  const started = mark.startedAt ? new Date(mark.startedAt).toLocaleString() : "";
  const on = mark.device ? ` on ${mark.device}` : "";
  $("incomplete-what").textContent =
    mark.stage === "stopped"
      ? `The last update on this computer${on}${started ? ", started " + started + "," : ""} stopped before the ` +
        "end, so the device's firmware is incomplete."
      : `An update on this computer${on}${started ? ", started " + started + "," : ""} was interrupted while it ` +
        "wrote the firmware (the page was left or reloaded, the browser closed, or the computer went to sleep), " +
        "so the device's firmware is incomplete.";
  return true;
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
    $("elsewhere").hidden = false;
    watchElsewhere();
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

function deviceLabel(device, i) {
  const same = allowed.filter((d) => d.productName === device.productName).length;
  return (device.productName || "ZRM362/374/386/398 device") + (same > 1 ? ` (${i + 1})` : "");
}

async function refreshDevices() {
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
      radio.disabled = writing;
      radio.addEventListener("change", () => {
        if (radio.checked) selected = device;
      });
      label.append(radio, " " + deviceLabel(device, i));
      return label;
    })
  );
  $("devices").hidden = allowed.length === 0;
  if (stationOf) {
    stationOf.show(allowed, deviceLabel);
    $("many").hidden = allowed.length < 2;
  }
  for (const id of ["choose-other", "forget"]) $(id).disabled = writing;
  if (!writing && status.dataset.state === "ready" && !status.dataset.reason) {
    button.textContent = allowed.length ? "Update the chosen device" : START;
  }
}

// ---- the page -----------------------------------------------------------------------

async function main() {
  // The page in the owner's language before anything else is shown.
  await startLanguages();
  if (onLinux) for (const p of document.querySelectorAll(".linux")) p.hidden = false;
  // On a small screen the steps fold, so that the button is on the first screen.
  if (window.matchMedia) {
    const narrow = window.matchMedia("(max-width: 40rem)");
    const fold = () => {
      $("before").open = !narrow.matches;
    };
    fold();
    narrow.addEventListener("change", fold);
  }

  const missing = webHidMissing();
  if (missing) {
    showUnsupported(missing);
    return;
  }
  let runner;
  let con;
  let lastRun = null; // what the record tells beside the output
  try {
    const { timers, settled } = startTimers();
    // The one-file page holds the .wasm itself, in base64.
    const extra = globalThis.ZRM_WASM_BASE64
      ? { wasmBinary: Uint8Array.from(atob(globalThis.ZRM_WASM_BASE64), (c) => c.charCodeAt(0)) }
      : {};
    const progress = { blockBegun: () => con && con.blockBegun() };
    const link = createWebHidLink({ hid: navigator.hid, timers, onBlock: () => progress.blockBegun() });
    [runner] = await Promise.all([
      createRunner({
        factory: globalThis.createUpdater,
        link,
        timers,
        // Before the box is there, only the loader writes (such as its note
        // that a host served the .wasm under another type and it compiled it
        // the slower way): that is for the developer's console, not the box.
        write: (fd, text) => (con ? con.write(fd, text) : console.warn(text)),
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
      button.disabled = true;
      refreshDevices();
      con.clear();
      $("incomplete").hidden = true;
      $("elsewhere").hidden = true;
      // The chooser needs this click; a device the browser already allows needs none.
      let chosen = { device: selected, error: null };
      if (afterSuccess || !selected) {
        showState("writing", { text: "Choose the device in the browser's list." });
        chosen = await pickDevice(navigator.hid);
        if (chosen.device) selected = chosen.device;
      }
      afterSuccess = false;
      link.choose(chosen.device);
      const device = chosen.device && { productName: chosen.device.productName, serialNumber: chosen.device.serialNumber };
      const startedAt = new Date().toISOString();
      if (chosen.device) writeMark({ stage: "writing", startedAt, device: device.productName });
      showState("writing", {
        text: "Writing the firmware. Keep this page open and the cable connected until it says it is done.",
      });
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
      writing = false;
      keepAwake(false);
      con.finish(result.status === 0);
      const reason = result.status === 0 ? "success" : result.outcome || "write-failed";
      if (reason === "success") writeMark(null);
      else if (chosen.device && reason !== "open-failed") writeMark({ stage: "stopped", startedAt, device: device.productName });
      let extra = "";
      if (reason === "no-device" && chosen.error) {
        extra = `The browser could not show its list of devices (${chosen.error.name}: ${chosen.error.message}).`;
      }
      const end = showEnd(reason, extra);
      afterSuccess = reason === "success";
      lastRun = { end: end.title, device, at: new Date() };
      button.disabled = false;
      await refreshDevices();
      $("status-title").focus();
    }

    button.addEventListener("click", () => {
      if (runner.running || writing) return;
      holding(run);
    });

    // Several devices: a row and an updater each.
    let stationStartedAt = null;
    const station = createStation({
      hid: navigator.hid,
      timers,
      factory: globalThis.createUpdater,
      extra,
      table: $("many-rows"),
      onChange: () => {
        const busy = station.running > 0;
        writing = busy || runner.running;
        button.disabled = writing;
        $("update-all").disabled = busy || runner.running;
        const { ended, updated, rows } = station.summary();
        $("many-summary").textContent = busy
          ? `Writing to ${station.running} of ${rows} devices. Keep this page open until every row has ended.`
          : ended
            ? `${updated} of ${ended} devices updated.`
            : "";
        if (busy && !stationStartedAt) {
          stationStartedAt = new Date().toISOString();
          writeMark({ stage: "writing", startedAt: stationStartedAt, device: `${rows} devices` });
          keepAwake(true);
        } else if (!busy && stationStartedAt) {
          writeMark(updated === ended ? null : { stage: "stopped", startedAt: stationStartedAt, device: `${rows} devices` });
          stationStartedAt = null;
          keepAwake(false);
        }
      },
    });
    stationOf = station;
    $("update-all").addEventListener("click", () => {
      if (writing) return;
      $("incomplete").hidden = true;
      holding(() => station.updateAll());
    });
    navigator.hid.addEventListener("connect", async (event) => {
      await refreshDevices();
      if ($("auto-start").checked && allowed.includes(event.device) && !runner.running) {
        holding(() => station.start(event.device));
      }
    });

    // The record: the output as the box shows it, and what the output cannot say.
    const record = async () =>
      recordText({
        version,
        browser: await browserName(),
        output: $("output").textContent,
        end: lastRun && lastRun.end,
        device: lastRun && lastRun.device,
        at: new Date(),
      });
    $("copy").addEventListener("click", async () => {
      const copied = await copyText(await record());
      $("record-note").textContent = copied ? "Copied." : "The browser did not allow copying: use \"Save as file\".";
    });
    $("save").addEventListener("click", async () => {
      saveText(await record(), recordFileName(new Date()));
      $("record-note").textContent = "Saved.";
    });
    $("choose-other").addEventListener("click", async () => {
      const picked = await pickDevice(navigator.hid);
      if (picked.device) selected = picked.device;
      await refreshDevices();
    });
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
    navigator.hid.addEventListener("disconnect", () => refreshDevices());
  } catch (error) {
    showState("failed", {
      reason: "load-failed",
      kind: "bad",
      title: "The page could not load its updater",
      text: `${error}.`,
      steps: [
        "Reload the page.",
        "If this stays, tell whoever put the page on this site: the site may not serve updater.wasm as " +
          "application/wasm.",
      ],
    });
    return;
  }
  await refreshDevices();
  showState("ready", { text: "Ready: connect the device in its programming mode, then click the button." });
  button.textContent = allowed.length ? "Update the chosen device" : START;
  if (await heldElsewhere()) {
    $("elsewhere").hidden = false;
    watchElsewhere();
  } else if (showIncomplete()) {
    button.textContent = "Update again";
  }
  button.disabled = false;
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
    $("elsewhere").hidden = true;
    if (!writing && showIncomplete()) button.textContent = "Update again";
  };
  setTimeout(look, 2000);
}

main();
