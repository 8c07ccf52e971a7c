// The page around the update flow: the browser check, the button, the
// messages at the end of a run, and what keeps a run going (the warning
// before the page is left, the screen kept awake).
import { chooseDevice, createWebHidLink } from "./webhid_link.js";
import { createRunner } from "./runner.js";
import { createConsole } from "./console.js";
import { plainTimers, workerOnceItAnswers, workerTimers } from "./timers.js";

const $ = (id) => document.getElementById(id);
const button = $("connect");
const status = $("status");

function setStatus(state, text, reason) {
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  status.textContent = text;
}

// What to do after each end, as the guides for the desktop programs say it.
const AGAIN =
  "Disconnect the cable, wait a few seconds and connect it again, then click the button again: the update always " +
  "starts from the beginning and writes the whole firmware again. If the device is then not found and no longer " +
  "starts normally, its firmware may be erased: insert a pin into the backup firmware update switch on the bottom " +
  "side of the device and try again. If it fails again, try another USB Micro cable and another USB port; if it " +
  "still fails, copy every line of the box below and report it to your supplier.";
const ENDS = {
  success:
    "The update is complete: firmware version {version} is on the device. Disconnect the cable: the device then " +
    "starts with its new firmware.",
  "no-device":
    "No device was chosen, and nothing was written to any device. Check that the device is connected in its " +
    "programming mode with a USB Micro cable firmly plugged in at both ends (some cables only charge: try another " +
    "cable and another USB port), wait a few seconds, then click the button again and choose the device in the " +
    "browser's list. If the list stays empty and the device no longer starts normally, its firmware may be erased: " +
    "insert a pin into the backup firmware update switch on the bottom side of the device and try again.",
  "open-failed":
    "The browser found the device but could not open it, and nothing was written to it. On Linux, install the udev " +
    "rule 70-zrm-updater.rules as shown above, then disconnect the device and connect it again. Close any other " +
    "program or browser tab that uses the device. Then click the button again.",
  timeout:
    "The update stopped: the device did not take a part of the firmware in the time allowed, and its firmware is " +
    "now incomplete. " + AGAIN,
  "write-failed":
    "The update stopped: the browser could not write to the device, and its firmware is now incomplete. " + AGAIN,
  disconnected:
    "The update stopped: the device was disconnected while the firmware was written, and its firmware is now " +
    "incomplete. Connect it again in its programming mode, wait a few seconds, then click the button again: the " +
    "update starts from the beginning. If the device is not found and no longer starts normally, insert a pin into " +
    "the backup firmware update switch on the bottom side of the device and try again.",
};

// Why this browser cannot reach the device, { reason, text }, or null.
function webHidMissing() {
  if (!window.isSecureContext) {
    return {
      reason: "not-secure",
      text:
        "This page was opened from an address that is not secure (not https://), and browsers offer WebHID, " +
        "through which the page reaches the device, only on secure pages.",
    };
  }
  if (!("hid" in navigator) || !navigator.hid) {
    return { reason: "no-webhid", text: "This browser does not offer WebHID, through which the page reaches the device." };
  }
  return null;
}

// The worker's timers, once it answers; until then, and where no worker can
// start, the page's own, which only a background tab slows down. The button
// waits up to 3 s for the worker's answer.
const WORKER_WAIT_MS = 3000;
async function startTimers() {
  const plain = plainTimers();
  let timers;
  try {
    // The one-file page brings its worker as a blob: URL.
    const worker = workerTimers(globalThis.ZRM_TIMER_WORKER_URL || new URL("timer_worker.js", document.baseURI));
    timers = workerOnceItAnswers(worker, plain);
  } catch (error) {
    console.warn("Timers on the page itself, not in a worker:", error);
    return plain;
  }
  const since = performance.now();
  timers.answered.then(() =>
    console.info(`Timers in the worker from now on: it answered after ${Math.round(performance.now() - since)} ms.`)
  );
  await Promise.race([timers.answered, plain.sleep(WORKER_WAIT_MS)]);
  return timers;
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

async function main() {
  const missing = webHidMissing();
  if (missing) {
    $("unsupported-why").textContent = missing.text;
    $("unsupported").hidden = false;
    // Nothing here can be used: only the notice and the status stay.
    for (const id of ["before", "connect", "progress-row", "output"]) $(id).hidden = true;
    setStatus("unsupported", "This browser cannot update the device: see above for what to use instead.", missing.reason);
    return;
  }
  let runner;
  let con;
  let version = "";
  try {
    const timers = await startTimers();
    const progress = { blockBegun: () => con && con.blockBegun() };
    const link = createWebHidLink({ hid: navigator.hid, timers, onBlock: () => progress.blockBegun() });
    runner = await createRunner({
      factory: globalThis.createUpdater,
      link,
      timers,
      // Before the box is there, only the loader writes (such as its note
      // that a host served the .wasm under another type and it compiled it
      // the slower way): that is for the developer's console, not the box.
      write: (fd, text) => (con ? con.write(fd, text) : console.warn(text)),
      // The one-file page holds the .wasm itself, in base64.
      extra: globalThis.ZRM_WASM_BASE64
        ? { wasmBinary: Uint8Array.from(atob(globalThis.ZRM_WASM_BASE64), (c) => c.charCodeAt(0)) }
        : {},
    });
    con = createConsole({
      output: $("output"),
      progress: $("progress"),
      progressText: $("progress-text"),
      blocks: runner.blocks,
    });
    version = (document.title.match(/[0-9][0-9.]*$/) || [""])[0];

    button.addEventListener("click", async () => {
      if (runner.running || writing) return;
      writing = true;
      button.disabled = true;
      con.clear();
      setStatus("writing", "Choose the device in the browser's list.");
      // The chooser needs this click; a device the browser already allows needs none.
      const chosen = await chooseDevice(navigator.hid);
      link.choose(chosen.device);
      setStatus("writing", "Writing the firmware. Keep this page open and the cable connected until it says it is done.");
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
      const reason = result.outcome || "write-failed";
      let text = (ENDS[reason] || ENDS["write-failed"]).replace("{version}", version);
      if (reason === "no-device" && chosen.error) {
        text = `The browser could not show its list of devices (${chosen.error.name}: ${chosen.error.message}). ` + text;
      }
      if (result.status === 0) setStatus("success", text);
      else setStatus("failed", text, reason);
      button.disabled = false;
    });
  } catch (error) {
    setStatus(
      "failed",
      `The page could not load its updater (${error}). Reload the page; if this stays, the site may not serve ` +
        "updater.wasm as application/wasm.",
      "load-failed"
    );
    return;
  }
  setStatus("ready", "Ready: connect the device in its programming mode, then click the button.");
  button.disabled = false;
}

main();
