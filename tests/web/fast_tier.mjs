// The web page's flow in node: the page's own updater.js and updater.wasm,
// its runner and its WebHID link, against the stand-in device of
// fake_hid.js. One case of the table per run:
//
//   node fast_tier.mjs PAGE_DIR VERSION CASE [REPORTS_OUT]
//
// Cases run on a virtual clock (the link's timers and the stand-in's delays
// advance it, so 213 pauses take no time) unless their name begins with
// "real_": those use node's own timers and measure the timeout in real time.
// The success cases write every report's bytes to REPORTS_OUT, for the check
// against the release as python3-intelhex reads it.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [pageDir, version, caseName, reportsOut] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { createFakeHid } = require("./fake_hid.js");
const factory = require(path.resolve(pageDir, "updater.js"));
const { createWebHidLink, chooseDevice } = await import(pathToFileURL(path.resolve(pageDir, "webhid_link.js")));
const { createRunner } = await import(pathToFileURL(path.resolve(pageDir, "runner.js")));
const { plainTimers, withSleep, workerOnceItAnswers } = await import(pathToFileURL(path.resolve(pageDir, "timers.js")));
const { createConsole } = await import(pathToFileURL(path.resolve(pageDir, "console.js")));

// ---- what the desktop programs print ------------------------------------------

const BANNER = `ZRM362_374_386_398_Updater with firmware version ${version}\n\n`;
const DETECTED = "ZRM362/374/386/398 device detected\nWriting firmware";
const SUCCESS_END =
  `\nZRM362/374/386/398 firmware version ${version} updated succesfully\n\n` +
  "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n";
const NO_DEVICE =
  "No ZRM362/374/398 device found!\n" +
  "Please connect ZRM362/374/386/398 using USB Micro cable\n\n" +
  "Only in case of erased firmware, please insert a pin into the backup\n" +
  "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n" +
  "Please close this window and try again\n\n";
const WRITE_STOP = "error writing to ZRM362/374/386/398\n\n";
const TIMED_OUT = "Timed out writing to device.\n";
const REFUSED = { name: "NotAllowedError", message: "Failed to write the report." };

// ---- clocks ---------------------------------------------------------------------

// Time stands still until nothing but timers is left to run, then jumps to
// the earliest one: every promise the flow awaits has settled, and every
// task it queued (setImmediate, as the page's own "tasks already waiting"
// rule queues one in node) has run, before the clock moves on. Timers due
// at the same moment fire one per task, in the order they were started, as
// a browser's do.
function virtualClock() {
  let now = 0;
  let order = 0;
  let stepping = false;
  let lookedOnce = false;
  const queue = [];
  const step = () => {
    stepping = false;
    if (queue.length === 0) return;
    queue.sort((a, b) => a.at - b.at || a.order - b.order);
    // Before time moves, the tasks queued meanwhile get one more turn.
    if (queue[0].at > now && !lookedOnce) {
      lookedOnce = true;
      wake();
      return;
    }
    lookedOnce = false;
    const timer = queue.shift();
    now = timer.at;
    timer.fn();
    wake();
  };
  const wake = () => {
    if (!stepping) {
      stepping = true;
      setImmediate(step);
    }
  };
  const after = (ms, fn) => {
    const timer = { at: now + Math.max(0, ms), order: order++, fn };
    queue.push(timer);
    wake();
    return timer;
  };
  const cancel = (timer) => {
    const at = queue.indexOf(timer);
    if (at >= 0) queue.splice(at, 1);
  };
  // Only the timers are the clock's: what a timer's end waits for before it
  // counts (afterWaiting) is the page's own rule, from timers.js.
  const timers = withSleep({
    start(ms) {
      let timer;
      const done = new Promise((resolve) => {
        timer = after(ms, resolve);
      });
      return { done, cancel: () => cancel(timer) };
    },
  });
  return { now: () => now, after, timers, virtual: true };
}

function realClock() {
  const start = performance.now();
  return { now: () => performance.now() - start, after: (ms, fn) => setTimeout(fn, ms), timers: plainTimers(), virtual: false };
}

// Chromium's scheduler.postTask, which the page's "tasks already waiting"
// rule uses there: a task of its own, queued behind those already waiting.
function installPostTask() {
  globalThis.scheduler = {
    postTask: (callback) => new Promise((resolve) => setImmediate(() => resolve(callback()))),
  };
}

// ---- one instance of the page's program ----------------------------------------------

async function makeUpdater(clock) {
  const fake = createFakeHid({ now: clock.now, after: clock.after });
  const output = [];
  let blocksBegun = 0;
  const link = createWebHidLink({ hid: fake.hid, timers: clock.timers, onBlock: () => blocksBegun++ });
  const runner = await createRunner({
    factory,
    link,
    timers: clock.timers,
    write: (fd, text) => output.push([fd, text]),
    extra: { wasmBinary: fs.readFileSync(path.resolve(pageDir, "updater.wasm")) },
  });
  // One run as the page makes it: choose, then run; what it printed and sent.
  async function run(settings) {
    fake.configure(settings);
    fake.reports.length = 0;
    output.length = 0;
    blocksBegun = 0;
    const chosen = await chooseDevice(fake.hid);
    link.choose(chosen.device);
    const startedAt = clock.now();
    const result = await runner.run();
    return {
      ...result,
      startedAt,
      endedAt: clock.now(),
      stdout: output.filter(([fd]) => fd === 1).map(([, t]) => t).join(""),
      stderr: output.filter(([fd]) => fd === 2).map(([, t]) => t).join(""),
      all: output.map(([, t]) => t).join(""),
      chunks: output.slice(),
      reports: fake.reports.slice(),
      blocksBegun,
      opened: fake.device.opened,
      calls: fake.calls.splice(0),
    };
  }
  return { fake, runner, run };
}

// ---- checks ------------------------------------------------------------------------------

const failures = [];
function check(what, ok, detail = "") {
  if (!ok) failures.push(`${what}${detail ? ": " + detail : ""}`);
}
function same(what, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(what, a === e, `got ${a.length > 400 ? a.slice(0, 400) + "..." : a}, expected ${e.length > 400 ? e.slice(0, 400) + "..." : e}`);
}

// Every report is 1,088 bytes after report ID 0, and each but the first went
// out 250 ms after the one before it was taken (the virtual clock is exact).
function checkReports(r, clock) {
  r.reports.forEach((report, i) => {
    check(`report ${i + 1} has report ID 0`, report.reportId === 0, `${report.reportId}`);
    check(`report ${i + 1} is 1,088 bytes`, report.data.length === 1088, `${report.data.length}`);
  });
  if (!clock.virtual) return;
  check("report 1 goes out 250 ms after the device opened", r.reports.length === 0 || r.reports[0].sentAt === r.startedAt + 250,
    `${r.reports[0] && r.reports[0].sentAt - r.startedAt} ms`);
  for (let i = 1; i < r.reports.length; i++) {
    const gap = r.reports[i].sentAt - r.reports[i - 1].settledAt;
    if (gap !== 250) {
      check(`report ${i + 1} goes out 250 ms after report ${i} was taken`, false, `${gap} ms`);
      break;
    }
  }
}

function checkStop(r, { dots, reason, stderr, outcome }) {
  const expectedStdout = BANNER + (dots === null ? "" : DETECTED + ".".repeat(dots) + (reason || ""));
  same("standard output", r.stdout, expectedStdout);
  same("standard error", r.stderr, stderr);
  same("the output in the order written", r.all, expectedStdout + stderr);
  same("status", r.status, 1);
  same("outcome", r.outcome, outcome);
  check("the device is closed after the run", !r.opened);
}

function checkSuccess(r, blocks, clock) {
  same("status", r.status, 0);
  same("outcome", r.outcome, "success");
  same("standard output", r.stdout, BANNER + DETECTED + ".".repeat(blocks) + SUCCESS_END);
  same("standard error", r.stderr, "");
  same("reports sent", r.reports.length, blocks);
  same("blocks begun (the progress bar)", r.blocksBegun, blocks);
  check("every report was taken", r.reports.every((x) => x.outcome === "taken"));
  check("the device is closed after the run", !r.opened);
  // The dots show one at a time, as they are written, not at the line break.
  const dotChunks = r.chunks.filter(([fd, t]) => fd === 1 && t === ".").length;
  same("dots written one by one", dotChunks, blocks);
  checkReports(r, clock);
}

function writeReports(reports, file) {
  if (!file) return;
  fs.writeFileSync(file, Buffer.concat(reports.map((x) => Buffer.from(x.data))));
}

// ---- the table ---------------------------------------------------------------------------

const refusedAt = (n) => ({ reports: { [n]: { reject: REFUSED, afterMs: 5 } } });

const CASES = {
  async success(u, clock) {
    const r = await u.run({ takeMs: 3 });
    checkSuccess(r, u.runner.blocks, clock);
    writeReports(r.reports, reportsOut);
  },
  // A device the browser already allows is used without the chooser.
  async success_granted_without_chooser(u, clock) {
    const r = await u.run({ granted: true, chooser: "cancel" });
    checkSuccess(r, u.runner.blocks, clock);
    check("no chooser", !r.calls.some((c) => c.what === "requestDevice"));
  },
  // The device erases before it takes the first block: 2.9 s is in time, and
  // a later block may take up to 250 ms.
  async slow_but_in_time(u, clock) {
    const r = await u.run({ takeMs: 1, reports: { 1: { takeMs: 2999 }, 7: { takeMs: 249 } } });
    checkSuccess(r, u.runner.blocks, clock);
  },
  async chooser_cancelled(u) {
    const r = await u.run({ chooser: "cancel" });
    checkStop(r, { dots: null, stderr: NO_DEVICE, outcome: "no-device" });
    const request = r.calls.find((c) => c.what === "requestDevice");
    same("the chooser's filter", request && request.filters, [{ vendorId: 0x16c0, productId: 0x0478 }]);
    same("reports sent", r.reports.length, 0);
  },
  async no_device(u) {
    const r = await u.run({ present: false });
    checkStop(r, { dots: null, stderr: NO_DEVICE, outcome: "no-device" });
  },
  async open_refused(u) {
    const r = await u.run({ open: { name: "NotAllowedError", message: "Failed to open the device." } });
    checkStop(r, {
      dots: null,
      outcome: "open-failed",
      stderr:
        "ZRM362/374/386/398 device found, but the browser could not open it: NotAllowedError: Failed to open the device.\n\n" +
        "On Linux, install the udev rule 70-zrm-updater.rules offered on this page and reconnect the device.\n" +
        "Close any other program or browser tab that uses the device, then try again.\n\n",
    });
  },
  // Reports 1 and 7 taken at the moment their 3,000 and 250 ms end, each
  // reply queued behind its timer's end, as a busy page thread may get to
  // both at once: the device took them in time, and the update goes on.
  // What decides is the page's own rule (timers.js), through Chromium's
  // scheduler.postTask here, through node's setImmediate in the case below.
  async taken_as_its_timeout_ends(u, clock) {
    const r = await u.run({ takeMs: 1, reports: { 1: { takeMs: 3000 }, 7: { takeMs: 250 } } });
    checkSuccess(r, u.runner.blocks, clock);
    // A millisecond later is too late.
    const late = await u.run({ takeMs: 1, reports: { 7: { takeMs: 251 } } });
    checkStop(late, { dots: 7, reason: TIMED_OUT, stderr: WRITE_STOP, outcome: "timeout" });
  },
  async taken_as_its_timeout_ends_without_post_task(u, clock) {
    await CASES.taken_as_its_timeout_ends(u, clock);
  },
  // Another device the browser allows this page, listed before ours: one of
  // vendor 16C0 with another product, one of another vendor with our
  // product number. Only ours is opened and written.
  async another_device_allowed_first(u, clock) {
    const others = [
      { vendorId: 0x16c0, productId: 0x05df, productName: "Another 16C0 device" },
      { vendorId: 0x1234, productId: 0x0478, productName: "Another vendor's 0478" },
    ];
    const r = await u.run({ granted: true, takeMs: 1, others });
    checkSuccess(r, u.runner.blocks, clock);
    same("reports to the other devices", u.fake.otherReports.length, 0);
    same("the other devices opened", r.calls.filter((c) => c.what === "open" && c.other !== undefined).length, 0);
    // And with only the others allowed, and the chooser cancelled: no device.
    const none = await u.run({ chooser: "cancel", others });
    checkStop(none, { dots: null, stderr: NO_DEVICE, outcome: "no-device" });
    same("reports to the other devices", u.fake.otherReports.length, 0);
  },
  // Another HID device unplugged while report 5 is in the browser: not ours,
  // the update goes on.
  async another_device_unplugged_during_report_5(u, clock) {
    const others = [{ vendorId: 0x046d, productId: 0xc52b, productName: "A keyboard's receiver" }];
    const r = await u.run({ granted: true, takeMs: 1, others, reports: { 5: { takeMs: 5, unplugOther: 0 } } });
    checkSuccess(r, u.runner.blocks, clock);
    check("the other device was unplugged", r.calls.some((c) => c.what === "disconnect" && c.other === 0));
  },
  // An open that neither succeeds nor fails: after 10 s the device counts as
  // found but not opened, not as none chosen.
  async open_never_settles(u) {
    const r = await u.run({ openMs: 60000 });
    checkStop(r, {
      dots: null,
      outcome: "open-failed",
      stderr:
        "ZRM362/374/386/398 device found, but the browser could not open it: TimeoutError: The device did not open.\n\n" +
        "On Linux, install the udev rule 70-zrm-updater.rules offered on this page and reconnect the device.\n" +
        "Close any other program or browser tab that uses the device, then try again.\n\n",
    });
    same("the run ends 10 s after it began", r.endedAt - r.startedAt, 10000);
  },
  // The page's timers before and after its worker answers (here at 5 s):
  // a timer runs where it was started, the worker's from its answer on.
  async timers_move_to_the_worker_when_it_answers(u, clock) {
    const started = [];
    const keeper = (name, answerAt) => withSleep({
      start(ms) {
        started.push([name, clock.now(), ms]);
        return clock.timers.start(name === "worker" && ms === 0 ? answerAt - clock.now() : ms);
      },
    });
    const timers = workerOnceItAnswers(keeper("worker", 5000), keeper("page", 0));
    await timers.sleep(250);
    const pauseEnded = clock.now();
    await timers.sleep(4800);
    await timers.answered;
    await timers.sleep(250);
    same("where each timer ran (who, started at, ms)", started,
      [["worker", 0, 0], ["page", 0, 250], ["page", 250, 4800], ["worker", 5050, 250]]);
    same("the page's own timer kept its 250 ms", pauseEnded, 250);
    // Timers whose worker never answers stay the page's own.
    const never = workerOnceItAnswers(withSleep({ start: () => ({ done: new Promise(() => {}), cancel() {} }) }), clock.timers);
    same("a worker that never answers leaves the page's timers", await Promise.race([never.sleep(250).then(() => "page"),
      clock.timers.sleep(260).then(() => "none")]), "page");
  },
  async first_report_not_taken(u, clock) {
    const r = await u.run({ reports: { 1: { never: true } } });
    checkStop(r, { dots: 1, reason: TIMED_OUT, stderr: WRITE_STOP, outcome: "timeout" });
    same("reports sent", r.reports.length, 1);
    checkReports(r, clock);
    same("the run ends 3,000 ms after report 1 went out", r.endedAt - r.reports[0].sentAt, 3000);
  },
  async report_7_not_taken(u, clock) {
    const r = await u.run({ takeMs: 2, reports: { 7: { never: true } } });
    checkStop(r, { dots: 7, reason: TIMED_OUT, stderr: WRITE_STOP, outcome: "timeout" });
    same("reports sent", r.reports.length, 7);
    checkReports(r, clock);
    same("the run ends 250 ms after report 7 went out", r.endedAt - r.reports[6].sentAt, 250);
  },
  async refused_write(u, clock) {
    const r = await u.run(refusedAt(4));
    checkStop(r, { dots: 4, reason: `err ${REFUSED.name}: ${REFUSED.message}\n`, stderr: WRITE_STOP, outcome: "write-failed" });
    same("reports sent", r.reports.length, 4);
    checkReports(r, clock);
  },
  // Unplugged while report 5 is in the browser: the write never settles, the
  // disconnect event ends the run at once.
  async disconnect_during_report_5(u, clock) {
    const r = await u.run({ reports: { 5: { disconnect: true } } });
    checkStop(r, { dots: 5, reason: "Device disconnected.\n", stderr: WRITE_STOP, outcome: "disconnected" });
    same("reports sent", r.reports.length, 5);
    same("the run ends as the device goes", r.endedAt - r.reports[4].sentAt, 0);
    checkReports(r, clock);
  },
  // Unplugged as Chromium shows it: the write fails, and the disconnect
  // event follows; the output has the browser's error, the end says unplugged.
  async unplugged_write_fails_then_disconnect(u) {
    const r = await u.run({ reports: { 5: { reject: REFUSED, afterMs: 20, unplugAfterMs: 60 } } });
    checkStop(r, { dots: 5, reason: `err ${REFUSED.name}: ${REFUSED.message}\n`, stderr: WRITE_STOP, outcome: "disconnected" });
  },
  // Unplugged in the pause after report 3 was taken: report 4 is never sent.
  async disconnect_between_reports(u) {
    const r = await u.run({ takeMs: 1, reports: { 3: { takeMs: 1, unplugAfterMs: 100 } } });
    checkStop(r, { dots: 4, reason: "Device disconnected.\n", stderr: WRITE_STOP, outcome: "disconnected" });
    same("reports sent", r.reports.length, 3);
  },
  // Unplugged with the write failing at once: the device goes as it is sent.
  async unplugged_write_refused(u) {
    const r = await u.run({ reports: { 5: { disconnect: true, reject: REFUSED, afterMs: 20 } } });
    checkStop(r, { dots: 5, reason: "Device disconnected.\n", stderr: WRITE_STOP, outcome: "disconnected" });
  },
  // A stop ends the run, not the instance: stops of each kind, many times
  // over (each must give back the stack the flow had), then a whole update
  // on the same instance, whose output and reports are exact. Each run's
  // first report has the first report's 3 s, however many went before.
  async runs_after_stops(u, clock) {
    const stops = [
      [{ chooser: "cancel" }, "no-device"],
      [{ reports: { 1: { never: true } } }, "timeout"],
      [refusedAt(3), "write-failed"],
      [{ reports: { 2: { disconnect: true } } }, "disconnected"],
      [{ open: { name: "NetworkError", message: "Failed to open the device." } }, "open-failed"],
      [{ reports: { 7: { never: true } } }, "timeout"],
    ];
    for (let round = 0; round < 25; round++) {
      for (const [settings, outcome] of stops) {
        const r = await u.run(settings);
        if (r.status !== 1 || r.outcome !== outcome) {
          same(`round ${round + 1}, stop ${outcome}: status and outcome`, [r.status, r.outcome], [1, outcome]);
          return;
        }
      }
    }
    const r = await u.run({ takeMs: 1, reports: { 1: { takeMs: 2000 } } });
    checkSuccess(r, u.runner.blocks, clock);
    writeReports(r.reports, reportsOut);
    // And once more, straight after a success.
    const again = await u.run({ takeMs: 1, reports: { 1: { takeMs: 2999 } } });
    same("a second success", again.stdout, r.stdout);
    same("the second success's reports", again.reports.length, u.runner.blocks);
  },
  // The progress bar and its text: the blocks begun, and the time left for
  // the blocks still to write (the one begun among them) at the pace since
  // block 2; after each end what it ended with; and a new run from block 0.
  async console_progress(u) {
    let t = 0;
    const output = { textContent: "", scrollTop: 0, clientHeight: 0, scrollHeight: 0, append(text) { this.textContent += text; } };
    const progress = { max: 0, value: -1 };
    const progressText = { textContent: "" };
    const con = createConsole({ output, progress, progressText, blocks: 213, now: () => t });
    const seen = () => [progress.value, progressText.textContent];
    same("before the first block", seen(), [0, "Block 0 of 213"]);
    same("the bar's length", progress.max, 213);
    con.blockBegun();
    // Until block 2, at the 250 ms pause and a little writing per block.
    same("block 1", seen(), [1, "Block 1 of 213, about 55 s left"]);
    t = 3000; // the first block waited for the device's erase
    const at = {};
    for (let n = 2; n <= 213; n++, t += 1000) {
      con.blockBegun();
      at[n] = seen();
    }
    same("block 2", at[2], [2, "Block 2 of 213, about 55 s left"]);
    same("block 3", at[3], [3, "Block 3 of 213, about 3 min 31 s left"]);
    same("block 100, a second a block since block 2", at[100], [100, "Block 100 of 213, about 1 min 54 s left"]);
    same("block 212", at[212], [212, "Block 212 of 213, about 2 s left"]);
    same("block 213", at[213], [213, "Block 213 of 213, about 1 s left"]);
    con.finish(true);
    same("after a success", seen(), [213, "Block 213 of 213, done"]);
    con.write(1, "text");
    con.clear();
    same("cleared for the next run", [...seen(), output.textContent], [0, "Block 0 of 213", ""]);
    con.blockBegun();
    same("the next run's first block", seen(), [1, "Block 1 of 213, about 55 s left"]);
    con.blockBegun();
    con.finish(false);
    same("after a stop at block 2", seen(), [2, "Stopped at block 2 of 213"]);
    con.clear();
    con.finish(false);
    same("after a stop before block 1", seen(), [0, "Block 0 of 213, nothing written"]);
  },
  // The same timeouts on node's real timers: the pause and the timeouts are
  // real milliseconds, not only numbers the virtual clock agrees with.
  async real_first_report_not_taken(u) {
    const r = await u.run({ reports: { 1: { never: true } } });
    checkStop(r, { dots: 1, reason: TIMED_OUT, stderr: WRITE_STOP, outcome: "timeout" });
    const waited = r.endedAt - r.reports[0].sentAt;
    check("the first report's timeout is 3 s", waited >= 2995 && waited < 4500, `${waited.toFixed(0)} ms`);
    const paused = r.reports[0].sentAt - r.startedAt;
    check("a 250 ms pause before report 1", paused >= 245, `${paused.toFixed(0)} ms`);
  },
  // Every end the page can show, as words.js has it: heading, line and steps
  // together at most 60 words (with Linux's step where it has one), one
  // action a step (no second sentence after the first), a failure's last
  // step on the record; the same for a row's end and the end of several.
  async ends_are_short() {
    const { ENDS, ROW_ENDS, MANY, fill } = await import(pathToFileURL(path.resolve(pageDir, "words.js")));
    // A text is a message or a phrase (a message with its values), said in English here.
    const words = (texts) => texts.map(String).join(" ").split(/\s+/).filter(Boolean).length;
    const oneAction = (step) => !/[.!]\s+\S/.test(String(step).replace(/"[^"]*"/g, '""'));
    const counted = [];
    for (const [reason, end] of Object.entries(ENDS)) {
      for (const linux of end.linuxStep ? [false, true] : [false]) {
        const steps = linux ? [end.linuxStep, ...end.steps] : end.steps;
        const n = words([end.title, fill(end.text, { version }), ...steps]);
        counted.push(`${reason}${linux ? " (Linux)" : ""} ${n}`);
        check(`the end ${reason}${linux ? " on Linux" : ""} has at most 60 words`, n <= 60, `${n} words`);
        for (const step of steps) check(`one action in the step ${JSON.stringify(step)}`, oneAction(step), reason);
      }
      if (end.kind === "bad" || end.kind === "warn")
        check(`the end ${reason} ends in the record`, /"Copy".*"Save as file"/.test(String(end.steps[end.steps.length - 1])), reason);
      if (reason === "no-device") check("no device chosen has 2 or 3 steps", end.steps.length >= 2 && end.steps.length <= 3, `${end.steps.length}`);
    }
    for (const [reason, end] of Object.entries(ROW_ENDS)) {
      const n = words([end.line, ...(end.steps || [])]);
      check(`the row's end ${reason} has at most 60 words`, n <= 60, `${n} words`);
      for (const step of end.steps || []) check(`one action in the row's step ${JSON.stringify(step)}`, oneAction(step), reason);
    }
    const values = { updated: 3, ended: 4, failed: 1, needs: "needs", names: "Device 2", button: "Update the 1 device that needs it", count: 4, version };
    for (const end of [MANY.someFailed, MANY.allUpdated]) {
      const n = words([fill(end.title, values), fill(end.text, values), ...end.steps.map((step) => fill(step, values))]);
      check(`the end of several "${end.title}" has at most 60 words`, n <= 60, `${n} words`);
    }
    console.log("words: " + counted.join(", "));
  },
  async real_report_7_not_taken(u) {
    const r = await u.run({ takeMs: 1, reports: { 7: { never: true } } });
    checkStop(r, { dots: 7, reason: TIMED_OUT, stderr: WRITE_STOP, outcome: "timeout" });
    const waited = r.endedAt - r.reports[6].sentAt;
    check("report 7's timeout is 250 ms", waited >= 245 && waited < 1500, `${waited.toFixed(0)} ms`);
    for (let i = 1; i < r.reports.length; i++) {
      const gap = r.reports[i].sentAt - r.reports[i - 1].settledAt;
      check(`a 250 ms pause before report ${i + 1}`, gap >= 245, `${gap.toFixed(0)} ms`);
    }
  },
};

if (!CASES[caseName]) {
  console.error(`unknown case ${caseName}; cases: ${Object.keys(CASES).join(", ")}`);
  process.exit(2);
}
if (!caseName.endsWith("_without_post_task")) installPostTask();
const clock = caseName.startsWith("real_") ? realClock() : virtualClock();
const updater = await makeUpdater(clock);
same("reports of a whole update (the release's blocks)", updater.runner.blocks > 0, true);
await CASES[caseName](updater, clock);
for (const failure of failures) console.log("FAIL: " + failure);
console.log(`${caseName}: ${failures.length ? "FAILED" : "passed"}${clock.virtual ? ` (${clock.now()} virtual ms)` : ""}`);
process.exit(failures.length ? 1 : 0);
