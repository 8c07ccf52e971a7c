// The device link's browser half: the chosen HIDDevice, its open and close,
// and each report raced against its own timer.
//
// webhid.cpp awaits these through Asyncify, which in this Emscripten cannot
// resume from a rejected promise: every call resolves, to one of the numbers
// below, and keeps the browser's error for failureText().

export const SEND = Object.freeze({ SENT: 0, TIMED_OUT: 1, WRITE_FAILED: 2, DISCONNECTED: 3, NOT_OPEN: 4 });
export const OPEN = Object.freeze({ OPENED: 0, NONE_CHOSEN: 1, OPEN_FAILED: 2 });

// The device in its programming mode, as the browser's chooser is filtered.
export const FILTERS = Object.freeze([Object.freeze({ vendorId: 0x16c0, productId: 0x0478 })]);

function isOurs(device) {
  return FILTERS.some((f) => device.vendorId === f.vendorId && device.productId === f.productId);
}

// The devices of ours that the browser already lets this page use: earlier
// grants, or an enterprise policy (WebHidAllowDevicesForUrls).
export async function allowedDevices(hid) {
  return (await hid.getDevices()).filter(isOurs);
}

// The user's pick in the browser's chooser, which needs the user's click.
// { device, error }: device null when none was chosen, error set when the
// browser refused to show the chooser.
export async function pickDevice(hid) {
  try {
    const picked = (await hid.requestDevice({ filters: FILTERS.map((f) => ({ ...f })) })).filter(isOurs);
    return { device: picked[0] || null, error: null };
  } catch (error) {
    return { device: null, error };
  }
}

// The device for a run: one the browser already lets this page use, else
// the user's pick in the chooser.
export async function chooseDevice(hid) {
  try {
    const allowed = await allowedDevices(hid);
    if (allowed.length > 0) return { device: allowed[0], error: null };
  } catch (error) {
    return { device: null, error };
  }
  return pickDevice(hid);
}

// A device that neither opens nor refuses to in this long is not going to.
const OPEN_TIMEOUT_MS = 10000;
const CLOSE_TIMEOUT_MS = 1000;

function errorText(error) {
  if (error && typeof error === "object" && "name" in error) return `${error.name}: ${error.message}`;
  return String(error);
}

// hid: navigator.hid (or a stand-in); timers: as timers.js makes them;
// onBlock(): called as each block begins, before its pause.
export function createWebHidLink({ hid, timers, onBlock = () => {} }) {
  let device = null;
  let opened = false;
  let failure = null; // the browser's error of the last failed open or write
  let outcome = null; // what ended the run: "no-device", "open-failed", "timeout", "write-failed", "disconnected"
  let gone = false; // the chosen device was unplugged during this run
  let wakeOnDisconnect = null;

  hid.addEventListener("disconnect", (event) => {
    if (!device || event.device !== device) return;
    gone = true;
    if (wakeOnDisconnect) wakeOnDisconnect();
  });

  function whenDisconnected() {
    return new Promise((resolve) => {
      wakeOnDisconnect = resolve;
    });
  }

  // Resolves to the first of: the promise's own outcome, the timer, a
  // disconnect. An outcome already waiting to be heard when the timer ends
  // still comes first (timers.afterWaiting).
  async function race(promise, ms, onSettle, onTimeout) {
    const timer = timers.start(ms);
    try {
      return await Promise.race([
        promise.then(onSettle.resolved, onSettle.rejected),
        timer.done.then(() => timers.afterWaiting()).then(onTimeout),
        whenDisconnected().then(() => "disconnected"),
      ]);
    } finally {
      timer.cancel();
      wakeOnDisconnect = null;
    }
  }

  return {
    // The page's choice for the next run (a HIDDevice, or null when none was chosen).
    choose(chosen) {
      device = chosen;
      opened = false;
      failure = null;
      outcome = null;
      gone = false;
    },
    get device() {
      return device;
    },
    // Why the last run ended, once it failed.
    get outcome() {
      return outcome;
    },
    get disconnected() {
      return gone;
    },
    failureText() {
      return errorText(failure);
    },
    blockBegun() {
      onBlock();
    },
    // A device pulled out mid-write fails the write first and only then
    // reports its disconnect: after a failed write, wait up to ms for it.
    async awaitDisconnect(ms) {
      if (gone || !device) return gone;
      const timer = timers.start(ms);
      try {
        await Promise.race([timer.done, whenDisconnected()]);
      } finally {
        timer.cancel();
        wakeOnDisconnect = null;
      }
      return gone;
    },

    async open() {
      if (!device) {
        outcome = "no-device";
        return OPEN.NONE_CHOSEN;
      }
      try {
        if (device.opened) {
          opened = true;
          return OPEN.OPENED;
        }
        let settled;
        try {
          settled = await race(
            Promise.resolve().then(() => device.open()),
            OPEN_TIMEOUT_MS,
            { resolved: () => "opened", rejected: (error) => ((failure = error), "refused") },
            () => "timeout"
          );
        } catch (error) {
          failure = error;
          settled = "refused";
        }
        if (settled === "opened") {
          opened = true;
          return OPEN.OPENED;
        }
        if (settled === "timeout") failure = { name: "TimeoutError", message: "The device did not open." };
        if (settled === "disconnected") failure = { name: "NotFoundError", message: "The device was disconnected." };
        outcome = "open-failed";
        return OPEN.OPEN_FAILED;
      } catch (error) {
        failure = error;
        outcome = "open-failed";
        return OPEN.OPEN_FAILED;
      }
    },

    async send(bytes, timeoutMs) {
      // The flow's buffer is reused for the next report: the browser gets a copy.
      const data = new Uint8Array(bytes);
      try {
        if (gone) {
          outcome = "disconnected";
          return SEND.DISCONNECTED;
        }
        if (!opened) {
          outcome = "write-failed";
          return SEND.NOT_OPEN;
        }
        // Report ID 0 is not part of the data: WebHID adds it.
        const result = await race(
          Promise.resolve().then(() => device.sendReport(0, data)),
          timeoutMs,
          { resolved: () => "sent", rejected: (error) => ((failure = error), "failed") },
          () => "timeout"
        );
        // Nothing can cancel a report that timed out: the browser keeps it
        // and may still deliver it later, as the kernel may on Linux.
        if (result === "sent") return SEND.SENT;
        if (result === "timeout") {
          outcome = "timeout";
          return SEND.TIMED_OUT;
        }
        if (result === "disconnected") {
          outcome = "disconnected";
          return SEND.DISCONNECTED;
        }
        outcome = "write-failed";
        return SEND.WRITE_FAILED;
      } catch (error) {
        failure = error;
        outcome = "write-failed";
        return SEND.WRITE_FAILED;
      }
    },

    async close() {
      if (!device || !opened) return;
      opened = false;
      try {
        // After an unplug or a write that never finished, close() may not settle either.
        await race(
          Promise.resolve().then(() => device.close()),
          CLOSE_TIMEOUT_MS,
          { resolved: () => "closed", rejected: () => "refused" },
          () => "timeout"
        );
      } catch (error) {
        // Closing is best effort: the device is released when the page goes.
      }
    },
  };
}
