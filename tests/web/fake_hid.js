// A scriptable stand-in for the browser's WebHID (navigator.hid, one
// HIDDevice of 16C0:0478 and any others a case adds), for the page's tests.
//
// In node: const { createFakeHid } = require(".../fake_hid.js"); each test
// makes its own with createFakeHid({ now, after }) and passes fake.hid to
// the link. In a browser page (injected before the page's scripts run) it
// makes one, installs it as navigator.hid and leaves it at window.fakeHid.
//
// Scripting (all optional; fake.configure may be called again at any time):
//   fake.configure({
//     present: true,        // the device is plugged in
//     granted: false,       // getDevices() lists it without the chooser (a
//                           // previous grant, or an enterprise policy)
//     chooser: "pick",      // requestDevice(): "pick" the device, or "cancel"
//     open: null,           // null: open() succeeds; {name, message}: it rejects so
//     openMs: 0,            // open() settles after this long
//     takeMs: 0,            // a report is taken this long after sendReport
//     reports: {            // per report, numbered from 1 since configure():
//       7: { never: true },                      // never settles
//       3: { takeMs: 400 },                      // taken after 400 ms
//       5: { reject: { name: "NotAllowedError", message: "Failed to write the report." }, afterMs: 10 },
//       4: { disconnect: true },                 // unplugged as it is sent; never settles
//       6: { disconnect: true, reject: {...} },  // unplugged; the write rejects after afterMs
//       8: { reject: {...}, afterMs: 5, unplugAfterMs: 40 },  // as Chromium shows a removal:
//                                                // the write fails, the disconnect follows
//       5: { unplugOther: 0 },                   // others[0] is unplugged as report 5 is sent
//     },
//     others: [             // other HID devices the browser allows this page, listed
//                           // by getDevices() before the device: each takes every
//                           // report at once and records it in fake.otherReports
//       { vendorId: 0x16c0, productId: 0x05df, productName: "Another device" },
//       // one of our identity too, whose report 3 is never taken
//       { vendorId: 0x16c0, productId: 0x0478, productName: "ZRM (second)", neverAt: 3 },
//       // and one that takes each report 100 ms after it was sent
//       { vendorId: 0x16c0, productId: 0x0478, productName: "ZRM (slow)", takeMs: 100 },
//     ],
//   });
//   fake.unplug() / fake.plug()   fire disconnect / connect now
//   fake.unplugOther(i) / fake.plugOther(i)   the same for others[i]
//   fake.plugOtherAsNew(i)        others[i] back as a new HIDDevice, as Chromium shows a device plugged in again
//   fake.removeWebHid()           the browser has no WebHID at all ('hid' in navigator is false)
// What it saw:
//   fake.reports  [{ n, reportId, data: Uint8Array (a copy), sentAt, settledAt, outcome }]
//   fake.otherReports [{ device: index in others, reportId, length }]
//                 outcome: "taken" | "rejected" | "pending" (never settled yet)
//   fake.calls    [{ what: "getDevices" | "requestDevice" | "open" | "close" | ..., at, ... }]
//   fake.summary() the same as plain JSON (data as hex, for a DevTools evaluate)
// Times are milliseconds of now() (default performance.now()); timers go
// through after(ms, fn) (default setTimeout), so a test may run the fake on
// a virtual clock.
(function (root) {
  "use strict";

  const VENDOR_ID = 0x16c0;
  const PRODUCT_ID = 0x0478;

  function domError(what, fallbackName) {
    const name = (what && what.name) || fallbackName;
    const message = (what && what.message) || "";
    if (typeof DOMException === "function") return new DOMException(message, name);
    const error = new Error(message);
    error.name = name;
    return error;
  }

  // A minimal EventTarget that also calls on<type> handlers, as the browser's does.
  function makeTarget(object) {
    const listeners = {};
    object.addEventListener = (type, fn) => {
      (listeners[type] = listeners[type] || []).push(fn);
    };
    object.removeEventListener = (type, fn) => {
      listeners[type] = (listeners[type] || []).filter((f) => f !== fn);
    };
    object.dispatchEvent = (event) => {
      const handler = object["on" + event.type];
      if (typeof handler === "function") handler.call(object, event);
      for (const fn of (listeners[event.type] || []).slice()) fn.call(object, event);
      return true;
    };
    return object;
  }

  function createFakeHid(options) {
    options = options || {};
    const now = options.now || (() => (typeof performance !== "undefined" ? performance.now() : Date.now()));
    const after = options.after || ((ms, fn) => setTimeout(fn, ms));

    const fake = {
      settings: null,
      reports: [],
      otherReports: [],
      others: [],
      calls: [],
      sentSinceConfigure: 0,
    };

    const device = makeTarget({
      vendorId: VENDOR_ID,
      productId: PRODUCT_ID,
      productName: "ZRM362/374/386/398 (stand-in)",
      collections: [
        {
          usagePage: 0xff9c,
          usage: 0x24,
          type: 0,
          children: [],
          inputReports: [],
          outputReports: [{ reportId: 0, items: [] }],
          featureReports: [],
        },
      ],
      opened: false,
      oninputreport: null,
    });

    const hid = makeTarget({ onconnect: null, ondisconnect: null });

    function log(what, extra) {
      fake.calls.push(Object.assign({ what, at: now() }, extra || {}));
    }

    function granted() {
      return fake.settings.present && fake.settings.granted;
    }

    // Another HID device the page is allowed: it opens, and takes every report at once.
    function otherDevice(described, index) {
      const other = makeTarget({
        vendorId: described.vendorId,
        productId: described.productId,
        productName: described.productName || "Another HID device",
        collections: [],
        opened: false,
        present: true,
        granted: true,
        sent: 0,
        oninputreport: null,
      });
      other.open = () => {
        log("open", { other: index });
        if (!other.present) return Promise.reject(domError({ name: "NotFoundError", message: "Device not found." }));
        other.opened = true;
        return Promise.resolve();
      };
      other.close = () => {
        other.opened = false;
        return Promise.resolve();
      };
      other.forget = () => {
        log("forget", { other: index });
        other.granted = false;
        other.opened = false;
        return Promise.resolve();
      };
      other.sendReport = (reportId, data) => {
        log("sendReport", { other: index, reportId, length: data.byteLength });
        if (!other.opened) return Promise.reject(domError({ name: "InvalidStateError" }));
        other.sent += 1;
        const bytes = new Uint8Array(data.buffer || data, data.byteOffset || 0, data.byteLength);
        const address = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
        let sum = 0;
        for (const b of bytes) sum = (sum + b) % 65521;
        fake.otherReports.push({ device: index, reportId, length: data.byteLength, n: other.sent, address, sum, sentAt: now() });
        const plan = fake.settings.others[index];
        if (other.sent === plan.neverAt) return new Promise(() => {});
        if (plan.takeMs) return new Promise((resolve) => after(plan.takeMs, resolve));
        return Promise.resolve();
      };
      return other;
    }

    fake.configure = (settings) => {
      fake.settings = Object.assign(
        { present: true, granted: false, chooser: "pick", open: null, openMs: 0, takeMs: 0, reports: {}, others: [] },
        settings || {}
      );
      fake.sentSinceConfigure = 0;
      fake.others = fake.settings.others.map(otherDevice);
      return fake;
    };
    fake.configure({});

    fake.unplug = () => {
      if (!fake.settings.present) return;
      fake.settings.present = false;
      device.opened = false;
      log("disconnect");
      const event = { type: "disconnect", device };
      hid.dispatchEvent(event);
    };
    fake.plug = () => {
      if (fake.settings.present) return;
      fake.settings.present = true;
      log("connect");
      hid.dispatchEvent({ type: "connect", device });
    };

    fake.unplugOther = (index) => {
      const other = fake.others[index];
      if (!other || !other.present) return;
      other.present = false;
      other.opened = false;
      log("disconnect", { other: index });
      hid.dispatchEvent({ type: "disconnect", device: other });
    };

    fake.plugOther = (index) => {
      const other = fake.others[index];
      if (!other || other.present) return;
      other.present = true;
      log("connect", { other: index });
      hid.dispatchEvent({ type: "connect", device: other });
    };
    // others[i] plugged in again as the browser shows a device that was
    // unplugged: a new HIDDevice (its reports counted anew for neverAt).
    fake.plugOtherAsNew = (index) => {
      const old = fake.others[index];
      if (!old || old.present) return;
      const fresh = otherDevice(fake.settings.others[index], index);
      fake.others[index] = fresh;
      log("connect", { other: index, anew: true });
      hid.dispatchEvent({ type: "connect", device: fresh });
    };
    // What a case may change of another device as it goes (neverAt: its report
    // never taken, counted over all its reports since configure()).
    fake.setOther = (index, changes) => Object.assign(fake.settings.others[index], changes);

    hid.getDevices = () => {
      log("getDevices");
      const others = fake.others.filter((other) => other.present && other.granted);
      return Promise.resolve(granted() ? [...others, device] : others);
    };

    hid.requestDevice = (request) => {
      const filters = (request && request.filters) || [];
      const activation =
        typeof navigator !== "undefined" && navigator.userActivation ? navigator.userActivation.isActive : null;
      log("requestDevice", { filters: JSON.parse(JSON.stringify(filters)), userActivation: activation });
      if (!request || !Array.isArray(request.filters)) {
        return Promise.reject(new TypeError("Failed to execute 'requestDevice' on 'HID': filters required."));
      }
      const matches = filters.some(
        (f) =>
          (f.vendorId === undefined || f.vendorId === VENDOR_ID) &&
          (f.productId === undefined || f.productId === PRODUCT_ID)
      );
      if (fake.settings.chooser !== "pick" || !fake.settings.present || !matches) return Promise.resolve([]);
      fake.settings.granted = true;
      return Promise.resolve([device]);
    };

    device.open = () => {
      log("open");
      return new Promise((resolve, reject) => {
        after(fake.settings.openMs, () => {
          if (!fake.settings.present) {
            reject(domError({ name: "NotFoundError", message: "Device not found." }));
          } else if (device.opened) {
            reject(domError({ name: "InvalidStateError", message: "The device is already open." }));
          } else if (fake.settings.open) {
            reject(domError(fake.settings.open, "NotAllowedError"));
          } else {
            device.opened = true;
            resolve();
          }
        });
      });
    };

    device.close = () => {
      log("close");
      device.opened = false;
      return Promise.resolve();
    };

    device.forget = () => {
      log("forget");
      device.opened = false;
      fake.settings.granted = false;
      return Promise.resolve();
    };

    device.sendReport = (reportId, data) => {
      const view =
        data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      const record = {
        n: fake.reports.length + 1,
        reportId,
        data: new Uint8Array(view), // the browser copies the data when called
        sentAt: now(),
        settledAt: null,
        outcome: "pending",
      };
      log("sendReport", { n: record.n, reportId, length: view.length });
      if (!device.opened) {
        record.outcome = "rejected";
        record.settledAt = now();
        fake.reports.push(record);
        return Promise.reject(domError({ name: "InvalidStateError", message: "The device must be opened first." }));
      }
      fake.reports.push(record);
      fake.sentSinceConfigure += 1;
      const plan = fake.settings.reports[fake.sentSinceConfigure] || {};
      return new Promise((resolve, reject) => {
        const settle = (outcome, error) => {
          record.outcome = outcome;
          record.settledAt = now();
          if (error) reject(error);
          else resolve();
        };
        if (plan.unplugOther !== undefined) fake.unplugOther(plan.unplugOther);
        if (plan.disconnect) fake.unplug();
        if (plan.unplugAfterMs !== undefined) after(plan.unplugAfterMs, () => fake.unplug());
        if (plan.never || (plan.disconnect && !plan.reject)) return;
        if (plan.reject) {
          after(plan.afterMs || 0, () => settle("rejected", domError(plan.reject, "NotAllowedError")));
          return;
        }
        const takeMs = plan.takeMs !== undefined ? plan.takeMs : fake.settings.takeMs;
        after(takeMs, () => {
          if (!fake.settings.present) return; // gone meanwhile: as seen, it may never settle
          settle("taken");
        });
      });
    };

    device.sendFeatureReport = () => Promise.reject(domError({ name: "NotAllowedError", message: "Not supported." }));
    device.receiveFeatureReport = device.sendFeatureReport;

    fake.hid = hid;
    fake.device = device;

    fake.summary = () => ({
      reports: fake.reports.map((r) => ({
        n: r.n,
        reportId: r.reportId,
        length: r.data.length,
        hex: Array.from(r.data, (b) => b.toString(16).padStart(2, "0")).join(""),
        sentAt: r.sentAt,
        settledAt: r.settledAt,
        outcome: r.outcome,
      })),
      calls: fake.calls.slice(),
      otherReports: fake.otherReports.slice(),
      opened: device.opened,
      settings: JSON.parse(JSON.stringify(fake.settings)),
    });

    // Replaces the browser's navigator.hid with this fake.
    fake.install = () => {
      if (typeof navigator === "undefined") {
        root.navigator = {};
      }
      Object.defineProperty(navigator, "hid", { configurable: true, enumerable: true, get: () => hid });
      return fake;
    };
    // A browser without WebHID: 'hid' in navigator is false.
    fake.removeWebHid = () => {
      if (typeof navigator === "undefined") return;
      delete navigator.hid;
      const proto = Object.getPrototypeOf(navigator);
      if (proto && Object.prototype.hasOwnProperty.call(proto, "hid")) delete proto.hid;
    };
    return fake;
  }

  if (typeof module === "object" && module.exports) {
    module.exports = { createFakeHid, VENDOR_ID, PRODUCT_ID };
  } else {
    root.fakeHid = createFakeHid();
    root.fakeHid.install();
  }
})(typeof globalThis !== "undefined" ? globalThis : this);
