// Several devices at once: one row per device the browser allows this page,
// each with an instance of the updater of its own (its own WebAssembly
// module, link and console), so that one device's stop or fault cannot reach
// another's run. Only this part knows there are several.
import { createWebHidLink } from "./webhid_link.js";
import { createRunner } from "./runner.js";
import { createConsole } from "./console.js";

// What a row's end says, by the run's outcome.
const ROW_ENDS = {
  success: "Updated",
  timeout: "Stopped: the device did not take a part in time",
  "write-failed": "Stopped: the browser could not write to it",
  disconnected: "Stopped: disconnected",
  "open-failed": "Not opened: nothing written",
  "no-device": "Not found",
};

// hid: navigator.hid; timers: the page's; factory, extra: as createRunner
// takes them; table: the rows' <tbody>; onChange(): after each start and end.
export function createStation({ hid, timers, factory, extra, table, onChange = () => {} }) {
  const rows = new Map(); // HIDDevice -> row
  let running = 0;

  function cell(tr, className) {
    const td = document.createElement("td");
    td.className = className;
    tr.append(td);
    return td;
  }

  function makeRow(device, label) {
    const tr = document.createElement("tr");
    tr.dataset.state = "waiting";
    cell(tr, "device-name").textContent = label;
    cell(tr, "device-serial").textContent = device.serialNumber || "\u2014";
    const progressCell = cell(tr, "device-progress");
    const progress = document.createElement("progress");
    progress.setAttribute("aria-label", `Progress of ${label}`);
    const progressText = document.createElement("span");
    progressText.className = "row-progress-text";
    progressCell.append(progress, " ", progressText);
    const stateCell = cell(tr, "device-state");
    stateCell.textContent = "Waiting";
    const outputCell = cell(tr, "device-output");
    const details = document.createElement("details");
    const summary = document.createElement("summary");
    summary.textContent = "Output";
    const output = document.createElement("pre");
    output.className = "row-output";
    output.setAttribute("role", "log");
    output.setAttribute("aria-live", "off");
    output.setAttribute("aria-label", `The updater's output for ${label}`);
    output.tabIndex = 0;
    details.append(summary, output);
    outputCell.append(details);
    return { device, tr, progress, progressText, stateCell, output, runner: null, con: null, link: null, busy: false };
  }

  // The rows for the devices allowed now, in the order given; rows of
  // devices no longer allowed go, unless they are running.
  function show(devices, labelOf) {
    for (const [device, row] of rows) {
      if (!devices.includes(device) && !row.busy) {
        row.tr.remove();
        rows.delete(device);
      }
    }
    devices.forEach((device, i) => {
      if (!rows.has(device)) rows.set(device, makeRow(device, labelOf(device, i)));
      table.append(rows.get(device).tr);
    });
  }

  async function instance(row) {
    if (row.runner) return row;
    row.link = createWebHidLink({ hid, timers, onBlock: () => row.con && row.con.blockBegun() });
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

  // One run on one row's device; resolves when it has ended.
  async function runRow(row) {
    if (row.busy) return;
    row.busy = true;
    running += 1;
    row.tr.dataset.state = "writing";
    delete row.tr.dataset.reason;
    row.stateCell.textContent = "Writing";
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
    const reason = result.status === 0 ? "success" : result.outcome || "write-failed";
    row.tr.dataset.state = reason === "success" ? "success" : "failed";
    if (reason !== "success") row.tr.dataset.reason = reason;
    row.stateCell.textContent = ROW_ENDS[reason] || ROW_ENDS["write-failed"];
    row.busy = false;
    running -= 1;
    onChange();
  }

  return {
    show,
    get running() {
      return running;
    },
    // Every row not running now, in parallel; resolves when all have ended.
    updateAll() {
      return Promise.all([...rows.values()].filter((row) => !row.busy).map(runRow));
    },
    // The row of a device that has just connected, started.
    start(device) {
      const row = rows.get(device);
      return row ? runRow(row) : Promise.resolve();
    },
    // "N of M updated" over the rows that have ended.
    summary() {
      const ended = [...rows.values()].filter((row) => ["success", "failed"].includes(row.tr.dataset.state));
      const updated = ended.filter((row) => row.tr.dataset.state === "success").length;
      return { ended: ended.length, updated, rows: rows.size };
    },
  };
}
