// The updater's technical record, to hand on to a supplier: the program's
// own output as the box shows it, with what the output cannot say itself
// (the page's version, the browser, the time, the device), copied or saved
// as a text file. The record's own words are in the owner's language; the
// output stays the program's, in English.
import { t, words } from "./i18n.js";

// The browser's name and version, as exactly as it will tell.
export async function browserName(nav = navigator) {
  const data = nav.userAgentData;
  if (data && typeof data.getHighEntropyValues === "function") {
    try {
      const values = await data.getHighEntropyValues(["fullVersionList", "platform", "platformVersion"]);
      const brands = (values.fullVersionList || data.brands || []).filter((b) => !/not.?a.?brand/i.test(b.brand));
      const named = brands.find((b) => !/^chromium$/i.test(b.brand)) || brands[0];
      if (named) {
        const platform = values.platform ? ` on ${values.platform}${values.platformVersion ? " " + values.platformVersion : ""}` : "";
        return `${named.brand} ${named.version}${platform}`;
      }
    } catch (error) {
      // Refused: the user agent string below says as much.
    }
  }
  return nav.userAgent || "unknown";
}

// The record's text. run: { output, end, device: { productName, serialNumber } | null, at: Date };
// rows, where several devices were updated: [{ name, productName, end, output }], each under its name.
export function recordText({ version, browser, output, end, device, rows = null, at }) {
  const lines = [
    t("ZRM362/374/386/398 firmware updater web page {version}: the updater's technical record", { version }),
    t("Time: {time}", { time: `${at.toISOString()} (${at.toString()})` }),
    t("Browser: {browser}", { browser }),
    t("Page: {address}", { address: location.href }),
  ];
  if (device) {
    const product = device.productName || t("(no product name)");
    lines.push(
      device.serialNumber
        ? t("Device: {product}, serial number {serial}", { product, serial: device.serialNumber })
        : t("Device: {product}", { product })
    );
  }
  if (end) lines.push(t("End: {end}", { end: words(end) }));
  if (rows) {
    lines.push(t("Devices: {count}", { count: rows.length }));
    const each = rows.map(
      (row) =>
        `---- ${row.name}${row.productName ? " (" + row.productName + ")" : ""}: ${row.end}\n\n` +
        (row.output || t("(no output)") + "\n")
    );
    return lines.join("\n") + "\n\n" + t("The updater's output for each device:") + "\n\n" + each.join("\n");
  }
  // The output as it is, to the last line break.
  return lines.join("\n") + "\n\n" + t("The updater's output:") + "\n\n" + output;
}

// The record's file name, with the time in it so that records do not overwrite each other.
export function recordFileName(at) {
  const pad = (n) => String(n).padStart(2, "0");
  const stamp =
    `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}-` +
    `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return `zrm-updater-record-${stamp}.txt`;
}

// Puts text on the clipboard; false when the browser would not.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    // Without the async clipboard (permission, focus), the older way.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.className = "visually-hidden";
    document.body.append(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch (ignored) {
      copied = false;
    }
    area.remove();
    return copied;
  }
}

// Offers text as a file to save.
export function saveText(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
