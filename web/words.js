// What the page says, gathered in one place: each end's heading, line and
// steps, the rows of several devices, the notices for a browser that cannot
// update. Logic elsewhere picks a text by its key and fills in {version},
// {name}, {count} and the like; nothing here decides.
//
// An end is short enough to act on with a device in one hand: its heading,
// line and steps together at most 60 words, one action a step. A longer
// explanation goes into "more", shown folded under the steps.

// Each text is English, the message that the page's catalogues (web/po)
// translate; N_() and N_n() mark them so. fill(TEXT, VALUES): the text
// with each {key} of VALUES filled in, said in the owner's language when it
// is shown (a [singular, plural] pair for VALUES.count).
import { N_, N_n, phrase } from "./i18n.js";

export const fill = (text, values) => phrase(text, values);

export const START = N_("Connect the device and update");

const RECORD_STEP = N_('Still failing? Send the technical record ("Copy" or "Save as file") to your supplier.');
const PIN_STEP = N_("Not in the list? Insert a pin into the backup firmware update switch underneath.");
const AGAIN_MORE =
  N_("A stopped update leaves the firmware incomplete: the device may not start normally until an update succeeds. " +
  "The backup firmware update switch, on the bottom side of the device, starts its programming mode even then. " +
  "If it fails again, try another USB Micro cable and another USB port.");
const LINUX_RULE_STEP = N_('On Linux, install the udev rule (see "More help").');
const LINUX_RULE_MORE =
  N_("On Linux the browser may use the device only with the udev rule 70-zrm-updater.rules installed, once per " +
  'computer: "Before you start" has the file and the command. Then disconnect the device and connect it again.');

// kind: how it looks (ok, bad, warn, info); title, text, steps: what it
// says; more: the folded explanation; button: what the button does next.
export const ENDS = {
  success: {
    kind: "ok",
    title: N_("Update complete"),
    text: N_("Firmware version {version} is on the device."),
    steps: [
      N_("Disconnect the USB Micro cable: the device then starts with its new firmware."),
      N_('To update another device, connect it and click "Update another device".'),
    ],
    button: N_("Update another device"),
  },
  timeout: {
    kind: "bad",
    title: N_("Update stopped: the device needs the update again"),
    text: N_("The device did not take a part of the firmware in time."),
    steps: [N_("Disconnect the cable and connect it again."), N_('Click "Update again".'), PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: N_("Update again"),
  },
  "write-failed": {
    kind: "bad",
    title: N_("Update stopped: the device needs the update again"),
    text: N_("The browser could not write to the device."),
    steps: [N_("Disconnect the cable and connect it again."), N_('Click "Update again".'), PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: N_("Update again"),
  },
  disconnected: {
    kind: "bad",
    title: N_("Update stopped: the device needs the update again"),
    text: N_("The device was disconnected while it was written."),
    steps: [N_("Connect it again in its programming mode."), N_('Click "Update again".'), PIN_STEP, RECORD_STEP],
    more: AGAIN_MORE,
    button: N_("Update again"),
  },
  "open-failed": {
    kind: "warn",
    title: N_("The device could not be opened"),
    text: N_("Nothing was written to it."),
    steps: [
      N_("Close other programs and browser tabs that use the device."),
      N_("Disconnect the device and connect it again."),
      N_('Click "Try again".'),
      RECORD_STEP,
    ],
    linuxStep: LINUX_RULE_STEP,
    linuxMore: LINUX_RULE_MORE,
    button: N_("Try again"),
  },
  "no-device": {
    kind: "info",
    title: N_("No device chosen"),
    text: N_("Nothing was written."),
    steps: [
      N_("Connect the device in its programming mode."),
      N_("If the browser's list was empty, try another USB Micro cable: some only charge."),
      fill(N_('Click "{button}" and choose the device in the list.'), { button: phrase(START) }),
    ],
    more:
      N_("In its programming mode the computer sees the device as a USB input device. Only in case of erased " +
      "firmware, insert a pin into the backup firmware update switch on the bottom side of the device."),
    button: START,
  },
};

// The status before and during a run of one device.
export const STATUS = {
  loading: N_("Loading\u2026"),
  ready: N_("Ready: connect the device in its programming mode, then click the button."),
  choosing: N_("Choose the device in the browser's list."),
  opening: N_("Opening the device\u2026"),
  writing: N_("Writing the firmware. Keep this page open and the cable connected until it says it is done."),
  elsewhere: N_("An update runs in another tab or window: this tab waits until it has ended."),
  chooserFailed: N_("The browser could not show its list of devices ({error})."),
};

export const BUTTONS = {
  start: START,
  chosen: N_("Update the chosen device"),
  again: N_("Update again"),
};

// Several devices: the whole run in the top status, a row each.
export const MANY = {
  // {count}: the devices that will be written.
  writing: N_n(
    "Updating {n} device. Keep this page open until every row has ended.",
    "Updating {n} devices. Keep this page open until every row has ended."
  ),
  allUpdated: {
    kind: "ok",
    title: N_n("Update complete: {n} device updated", "Update complete: {n} devices updated"),
    text: N_("Firmware version {version} is on every device."),
    steps: [N_("Disconnect the USB Micro cables: the devices then start with their new firmware.")],
  },
  // {updated} of {ended}; {count}: how many need it again; {names}: their rows.
  someFailed: {
    kind: "bad",
    title: N_n("{updated} of {ended} updated: {n} needs the update again", "{updated} of {ended} updated: {n} need the update again"),
    text: N_("Stopped: {names}."),
    steps: [N_("Follow the steps in the row of each device that stopped."), N_('Click "{button}" to update only those.')],
  },
  updateAll: N_("Update all"),
  updateAllAgain: N_("Update all again"),
  // {count}: the rows that need it.
  updateThose: N_n("Update the {n} device that needs it", "Update the {n} devices that need it"),
  rowName: N_("Device {number}"),
  rowNameLabel: N_("Name of this row's device"),
  waiting: N_("Waiting"),
  rowWriting: N_("Writing"),
  rowOpening: N_("Opening"),
  plugged: N_("Just plugged in"),
  unplugged: N_("Unplugged"),
  updateOne: N_("Update"),
  updateOneLabel: N_("Update: {name}"),
  againOne: N_("Update again"),
  againOneLabel: N_("Update again: {name}"),
  forget: N_("Forget"),
  forgetLabel: N_("Forget: {name}"),
  output: N_("Output"),
  outputLabel: N_("The updater's output for {name}"),
  progressLabel: N_("Progress of {name}"),
  // Said as a row stops: {name}, and its end's line.
  stopped: N_("{name}: {line}."),
  interrupted: N_("Needs the update again: the last update was interrupted"),
  updatedBefore: N_("Updated before the page was reloaded"),
};

// What a row's end says, by the run's outcome: its line and, for a stop, its
// own steps (its button is in the row).
const ROW_AGAIN = [N_("Disconnect its cable and connect it again."), N_('Click "Update again" in this row.'), PIN_STEP];
export const ROW_ENDS = {
  success: { line: N_("Updated") },
  timeout: { line: N_("Stopped: the device did not take a part in time"), steps: ROW_AGAIN },
  "write-failed": { line: N_("Stopped: the browser could not write to it"), steps: ROW_AGAIN },
  disconnected: {
    line: N_("Stopped: disconnected"),
    steps: [N_("Connect it again in its programming mode."), N_('Click "Update again" in this row.'), PIN_STEP],
  },
  "open-failed": {
    line: N_("Not opened: nothing written"),
    steps: [N_("Close other programs that use it."), N_("Disconnect it and connect it again."), N_('Click "Update again" in this row.')],
  },
  "no-device": { line: N_("Not found"), steps: [N_('Click "Update again" in this row.')] },
  interrupted: { line: MANY.interrupted, steps: [N_('Click "Update again" in this row.')] },
};

// The notice after a run that did not end. {on}: " on NAME" or nothing;
// {started}: ", started TIME," or nothing (page.js says them).
export const INCOMPLETE = {
  title: N_("The last update did not finish: the device needs the update again"),
  titleMany: N_n(
    "The last update did not finish: {n} device needs the update again",
    "The last update did not finish: {n} devices need the update again"
  ),
  stopped: N_("The last update on this computer{on}{started} stopped before the end, so the device's firmware is incomplete."),
  interrupted:
    N_("An update on this computer{on}{started} was interrupted (the page was left or reloaded, the browser closed, " +
    "or the computer went to sleep), so the device's firmware is incomplete."),
  connect: N_("Connect the device in its programming mode."),
  connectMany: N_("Connect the devices in their programming mode."),
  click: N_('Click "{button}" below and keep this page open until it says the update is complete.'),
  // {count}: of the {total}, those that need it again.
  many: N_n(
    "An update of {total} devices on this computer{started} did not finish: {n} of them needs the update again, " +
      "the others were updated.",
    "An update of {total} devices on this computer{started} did not finish: {n} of them need the update again, " +
      "the others were updated."
  ),
};

// The record handed on.
export const RECORD = {
  hint:
    N_("What the updater program itself printed, exactly as the Windows and Linux programs print it. If you ask " +
    "your supplier for help, copy it or save it as a file and send it along."),
  hintMany:
    N_("What the updater printed for each device, under its row's name, is in each row's \"Output\". \"Copy\" and " +
    "\"Save as file\" take them all, to send to your supplier."),
  copied: N_("Copied."),
  notCopied: N_('The browser did not allow copying: use "Save as file".'),
  saved: N_("Saved."),
};

// A page that could not load its updater.
export const LOAD_FAILED = {
  title: N_("The page could not load its updater"),
  missing: {
    text: N_("The file updater.wasm, which holds the updater and the firmware, could not be fetched from this site."),
    steps: [
      N_("Reload the page."),
      N_("If this stays, tell whoever put the page on this site: updater.wasm must be served beside index.html."),
    ],
  },
  mistyped: {
    text: N_("The site served updater.wasm, but not as a WebAssembly file."),
    steps: [
      N_("Reload the page."),
      N_("If this stays, tell whoever put the page on this site: updater.wasm must be served as application/wasm."),
    ],
  },
  other: {
    text: N_("The updater could not start in this browser."),
    steps: [
      N_("Reload the page."),
      N_('If this stays, send the technical record ("Copy" or "Save as file") to your supplier.'),
    ],
  },
};

// A browser that cannot update, by the computer's system (as the browser
// names it): windows, mac, linux, chromeos, android, ios, other.
export const UNSUPPORTED = {
  browserTitle: N_("This browser cannot update the device"),
  addressTitle: N_("This page's address is not secure"),
  notSecure: {
    text: N_("Browsers let a page reach a USB device only from a secure address (https://), and this one is not."),
    what:
      N_("Ask whoever put this page on the site to serve it over HTTPS. On the computer that holds the page's " +
      "files, it also works when opened from http://localhost (its download's guide shows how)."),
  },
  noWebHid: {
    text: N_("This browser does not offer WebHID, through which the page reaches the device."),
    what: {
      windows: N_("Open this page in Google Chrome or Microsoft Edge (version 89 or later). Firefox does not offer WebHID."),
      linux: N_("Open this page in Google Chrome, Chromium or Microsoft Edge (version 89 or later). Firefox does not offer WebHID."),
      chromeos: N_("Open this page in Google Chrome (version 89 or later)."),
      mac:
        N_("On a Mac this page is the way to update: open it in Google Chrome or Microsoft Edge (version 89 or later). " +
        "Safari and Firefox do not offer WebHID."),
      android:
        N_("No browser on an Android phone or tablet offers WebHID. Open this page on a computer, in Chrome or Edge " +
        "on Windows, macOS, Linux or ChromeOS."),
      ios:
        N_("No browser on an iPhone or iPad offers WebHID. Open this page on a computer, in Chrome or Edge on " +
        "Windows, macOS, Linux or ChromeOS."),
      other:
        N_("Open this page in Google Chrome or Microsoft Edge (version 89 or later) on Windows, macOS, Linux or " +
        "ChromeOS. Firefox and Safari do not offer WebHID, and no browser on an Android phone or tablet, an " +
        "iPhone or an iPad does."),
    },
  },
  // Where no download for this system is beside the page.
  elsewhere: {
    windows: N_("Or use the updater program for Windows instead: the supplier of your device offers it where you got this page."),
    linux: N_("Or use the updater program for Linux instead: the supplier of your device offers it where you got this page."),
    mac: N_("There is no updater program for macOS: on a Mac, this page in Chrome or Edge is the way."),
    chromeos: N_("There is no updater program for ChromeOS: this page in Chrome is the way."),
    android: "",
    ios: "",
    other: N_("Or use the updater program for Windows or Linux instead: the supplier of your device offers it where you got this page."),
  },
};
