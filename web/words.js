// What the page says, gathered in one place: each end's heading, line and
// steps, the rows of several devices, the notices for a browser that cannot
// update. Logic elsewhere picks a text by its key and fills in {version},
// {name}, {count} and the like; nothing here decides.
//
// An end is short enough to act on with a device in one hand: its heading,
// line and steps together at most 60 words, one action a step. A longer
// explanation goes into "more", shown folded under the steps.

// TEXT with each {key} of VALUES filled in; PAIR's singular or plural for N.
export const fill = (text, values) => text.replace(/\{(\w+)\}/g, (all, key) => (key in values ? values[key] : all));
export const plural = (pair, n) => pair[n === 1 ? 0 : 1];

export const START = "Connect the device and update";

const RECORD_STEP = 'Still failing? Send the technical record ("Copy" or "Save as file") to your supplier.';
const PIN_STEP = "Not in the list? Insert a pin into the backup firmware update switch underneath.";
const AGAIN_MORE =
  "A stopped update leaves the firmware incomplete: the device may not start normally until an update succeeds. " +
  "The backup firmware update switch, on the bottom side of the device, starts its programming mode even then. " +
  "If it fails again, try another USB Micro cable and another USB port.";
const LINUX_RULE_STEP = 'On Linux, install the udev rule (see "More help").';
const LINUX_RULE_MORE =
  "On Linux the browser may use the device only with the udev rule 70-zrm-updater.rules installed, once per " +
  'computer: "Before you start" has the file and the command. Then disconnect the device and connect it again.';

// kind: how it looks (ok, bad, warn, info); title, text, steps: what it
// says; more: the folded explanation; button: what the button does next.
export const ENDS = {
  success: {
    kind: "ok",
    title: "Update complete",
    text: "Firmware version {version} is on the device.",
    steps: [
      "Disconnect the USB Micro cable: the device then starts with its new firmware.",
      'To update another device, connect it and click "Update another device".',
    ],
    button: "Update another device",
  },
  timeout: {
    kind: "bad",
    title: "Update stopped: the device needs the update again",
    text: "The device did not take a part of the firmware in time.",
    steps: ["Disconnect the cable and connect it again.", 'Click "Update again".', PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: "Update again",
  },
  "write-failed": {
    kind: "bad",
    title: "Update stopped: the device needs the update again",
    text: "The browser could not write to the device.",
    steps: ["Disconnect the cable and connect it again.", 'Click "Update again".', PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: "Update again",
  },
  disconnected: {
    kind: "bad",
    title: "Update stopped: the device needs the update again",
    text: "The device was disconnected while it was written.",
    steps: ["Connect it again in its programming mode.", 'Click "Update again".', PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: "Update again",
  },
  "open-failed": {
    kind: "warn",
    title: "The device could not be opened",
    text: "Nothing was written to it.",
    steps: [
      "Close other programs and browser tabs that use the device.",
      "Disconnect the device and connect it again.",
      'Click "Try again".',
      RECORD_STEP,
    ],
    linuxStep: LINUX_RULE_STEP,
    linuxMore: LINUX_RULE_MORE,
    button: "Try again",
  },
  "no-device": {
    kind: "info",
    title: "No device chosen",
    text: "Nothing was written.",
    steps: [
      "Connect the device in its programming mode.",
      "If the browser's list was empty, try another USB Micro cable: some only charge.",
      `Click "${START}" and choose the device in the list.`,
    ],
    more:
      "In its programming mode the computer sees the device as a USB input device. Only in case of erased " +
      "firmware, insert a pin into the backup firmware update switch on the bottom side of the device.",
    button: START,
  },
};

// The status before and during a run of one device.
export const STATUS = {
  loading: "Loading\u2026",
  ready: "Ready: connect the device in its programming mode, then click the button.",
  choosing: "Choose the device in the browser's list.",
  opening: "Opening the device\u2026",
  writing: "Writing the firmware. Keep this page open and the cable connected until it says it is done.",
  elsewhere: "An update runs in another tab or window: this tab waits until it has ended.",
  chooserFailed: "The browser could not show its list of devices ({error}).",
};

export const BUTTONS = {
  start: START,
  chosen: "Update the chosen device",
  again: "Update again",
};

// Several devices: the whole run in the top status, a row each.
export const MANY = {
  // {count}: the devices that will be written.
  writing: "Updating {count} devices. Keep this page open until every row has ended.",
  allUpdated: {
    kind: "ok",
    title: "Update complete: {count} devices updated",
    text: "Firmware version {version} is on every device.",
    steps: ["Disconnect the USB Micro cables: the devices then start with their new firmware."],
  },
  // {updated} of {ended}; {failed}: how many need it again; {names}: their rows.
  someFailed: {
    kind: "bad",
    title: "{updated} of {ended} updated: {failed} {needs} the update again",
    text: "Stopped: {names}.",
    steps: ["Follow the steps in the row of each device that stopped.", 'Click "{button}" to update only those.'],
  },
  needs: ["needs", "need"],
  updateAll: "Update all",
  updateAllAgain: "Update all again",
  // {count}: the rows that need it.
  updateThose: ["Update the 1 device that needs it", "Update the {count} devices that need it"],
  rowName: "Device {number}",
  rowNameLabel: "Name of this row's device",
  waiting: "Waiting",
  rowWriting: "Writing",
  rowOpening: "Opening",
  plugged: "Just plugged in",
  unplugged: "Unplugged",
  updateOne: "Update",
  updateOneLabel: "Update: {name}",
  againOne: "Update again",
  againOneLabel: "Update again: {name}",
  forget: "Forget",
  forgetLabel: "Forget: {name}",
  output: "Output",
  outputLabel: "The updater's output for {name}",
  progressLabel: "Progress of {name}",
  // Said as a row stops: {name}, and its end's line.
  stopped: "{name}: {line}.",
  interrupted: "Needs the update again: the last update was interrupted",
  updatedBefore: "Updated before the page was reloaded",
};

// What a row's end says, by the run's outcome: its line and, for a stop, its
// own steps (its button is in the row).
const ROW_AGAIN = ["Disconnect its cable and connect it again.", 'Click "Update again" in this row.', PIN_STEP];
export const ROW_ENDS = {
  success: { line: "Updated" },
  timeout: { line: "Stopped: the device did not take a part in time", steps: ROW_AGAIN },
  "write-failed": { line: "Stopped: the browser could not write to it", steps: ROW_AGAIN },
  disconnected: {
    line: "Stopped: disconnected",
    steps: ["Connect it again in its programming mode.", 'Click "Update again" in this row.', PIN_STEP],
  },
  "open-failed": {
    line: "Not opened: nothing written",
    steps: ["Close other programs that use it.", "Disconnect it and connect it again.", 'Click "Update again" in this row.'],
  },
  "no-device": { line: "Not found", steps: ['Click "Update again" in this row.'] },
  interrupted: { line: MANY.interrupted, steps: ['Click "Update again" in this row.'] },
};

// The notice after a run that did not end. {on}: " on NAME" or nothing;
// {started}: ", started TIME," or nothing.
export const INCOMPLETE = {
  title: "The last update did not finish: the device needs the update again",
  titleMany: "The last update did not finish: {count} {devices} the update again",
  devices: ["device needs", "devices need"],
  stopped: "The last update on this computer{on}{started} stopped before the end, so the device's firmware is incomplete.",
  interrupted:
    "An update on this computer{on}{started} was interrupted (the page was left or reloaded, the browser closed, " +
    "or the computer went to sleep), so the device's firmware is incomplete.",
  connect: "Connect the device in its programming mode.",
  connectMany: "Connect the devices in their programming mode.",
  click: 'Click "{button}" below and keep this page open until it says the update is complete.',
  many:
    "An update of {total} devices on this computer{started} did not finish: {count} of them {needs} the update " +
    "again, the others were updated.",
};

// The record handed on.
export const RECORD = {
  hint:
    "What the updater program itself printed, exactly as the Windows and Linux programs print it. If you ask " +
    "your supplier for help, copy it or save it as a file and send it along.",
  hintMany:
    "What the updater printed for each device, under its row's name, is in each row's \"Output\". \"Copy\" and " +
    "\"Save as file\" take them all, to send to your supplier.",
  copied: "Copied.",
  notCopied: 'The browser did not allow copying: use "Save as file".',
  saved: "Saved.",
};

// A page that could not load its updater.
export const LOAD_FAILED = {
  title: "The page could not load its updater",
  missing: {
    text: "The file updater.wasm, which holds the updater and the firmware, could not be fetched from this site.",
    steps: [
      "Reload the page.",
      "If this stays, tell whoever put the page on this site: updater.wasm must be served beside index.html.",
    ],
  },
  mistyped: {
    text: "The site served updater.wasm, but not as a WebAssembly file.",
    steps: [
      "Reload the page.",
      "If this stays, tell whoever put the page on this site: updater.wasm must be served as application/wasm.",
    ],
  },
  other: {
    text: "The updater could not start in this browser.",
    steps: [
      "Reload the page.",
      'If this stays, send the technical record ("Copy" or "Save as file") to your supplier.',
    ],
  },
};

// A browser that cannot update, by the computer's system (as the browser
// names it): windows, mac, linux, chromeos, android, ios, other.
export const UNSUPPORTED = {
  browserTitle: "This browser cannot update the device",
  addressTitle: "This page's address is not secure",
  notSecure: {
    text: "Browsers let a page reach a USB device only from a secure address (https://), and this one is not.",
    what:
      "Ask whoever put this page on the site to serve it over HTTPS. On the computer that holds the page's " +
      "files, it also works when opened from http://localhost (its download's guide shows how).",
  },
  noWebHid: {
    text: "This browser does not offer WebHID, through which the page reaches the device.",
    what: {
      windows: "Open this page in Google Chrome or Microsoft Edge (version 89 or later). Firefox does not offer WebHID.",
      linux: "Open this page in Google Chrome, Chromium or Microsoft Edge (version 89 or later). Firefox does not offer WebHID.",
      chromeos: "Open this page in Google Chrome (version 89 or later).",
      mac:
        "On a Mac this page is the way to update: open it in Google Chrome or Microsoft Edge (version 89 or later). " +
        "Safari and Firefox do not offer WebHID.",
      android:
        "No browser on an Android phone or tablet offers WebHID. Open this page on a computer, in Chrome or Edge " +
        "on Windows, macOS, Linux or ChromeOS.",
      ios:
        "No browser on an iPhone or iPad offers WebHID. Open this page on a computer, in Chrome or Edge on " +
        "Windows, macOS, Linux or ChromeOS.",
      other:
        "Open this page in Google Chrome or Microsoft Edge (version 89 or later) on Windows, macOS, Linux or " +
        "ChromeOS. Firefox and Safari do not offer WebHID, and no browser on an Android phone or tablet, an " +
        "iPhone or an iPad does.",
    },
  },
  // Where no download for this system is beside the page.
  elsewhere: {
    windows: "Or use the updater program for Windows instead: the supplier of your device offers it where you got this page.",
    linux: "Or use the updater program for Linux instead: the supplier of your device offers it where you got this page.",
    mac: "There is no updater program for macOS: on a Mac, this page in Chrome or Edge is the way.",
    chromeos: "There is no updater program for ChromeOS: this page in Chrome is the way.",
    android: "",
    ios: "",
    other: "Or use the updater program for Windows or Linux instead: the supplier of your device offers it where you got this page.",
  },
};
