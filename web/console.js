// The page's console: the program's output in the terminal-like box, as it
// is written (the progress dots one by one), and the progress bar beside it.
// The box holds the program's own output, in English as the desktop
// programs print it; the bar's text is the page's, in the owner's language.
import { say, showWords, t } from "./i18n.js";

// The pause before each block and a few milliseconds of writing.
const NOMINAL_BLOCK_MS = 260;

// A screen reader hears the progress at these steps (percent), not at every block.
const ANNOUNCE_EVERY_PERCENT = 10;

// announce: an element of a polite live region, for the coarse steps.
// now(): the page's clock in ms (performance.now(), unless a test gives its own).
export function createConsole({ output, progress, progressText, announce = null, blocks, now = () => performance.now() }) {
  let begun = 0;
  let firstBlockAt = null;
  let announced = 0;
  progress.max = blocks;

  function showProgress() {
    progress.value = begun;
    if (begun === 0) {
      say(progressText, "Block {n} of {total}", { n: 0, total: blocks });
      return;
    }
    // Time left from the pace since block 2 (block 1 waits for the device's
    // erase); until then from the 250 ms pause before each block.
    const perBlockMs = begun > 2 ? (now() - firstBlockAt) / (begun - 2) : NOMINAL_BLOCK_MS;
    const seconds = Math.max(1, Math.round(((blocks - begun + 1) * perBlockMs) / 1000));
    const left = () =>
      seconds >= 60
        ? t("about {minutes} min {seconds} s left", { minutes: Math.floor(seconds / 60), seconds: seconds % 60 })
        : t("about {seconds} s left", { seconds });
    const n = begun;
    showWords(progressText, (e) => {
      e.textContent = t("Block {n} of {total}, {left}", { n, total: blocks, left: left() });
    });
    const percent = Math.floor((begun * 100) / blocks / ANNOUNCE_EVERY_PERCENT) * ANNOUNCE_EVERY_PERCENT;
    if (percent > announced && percent < 100) {
      announced = percent;
      if (announce) {
        showWords(announce, (e) => {
          e.textContent = t("{percent} percent written, {left}.", { percent, left: left() });
        });
      }
    }
  }

  showProgress();
  return {
    // Standard output and error go to the one box, in the order written.
    // The progress dots go into a span of their own, which the style lets
    // wrap between any two dots: the box wraps at the box's edge there and
    // between words elsewhere, never inside a word.
    write(fd, text) {
      const atBottom = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
      if (/^\.+$/.test(text) && typeof document !== "undefined") {
        let dots = output.lastChild;
        if (!dots || dots.nodeType !== 1 || !dots.classList.contains("dots")) {
          dots = document.createElement("span");
          dots.className = "dots";
          // A place to wrap before the first dot too, as between any two.
          output.append(document.createElement("wbr"), dots);
        }
        dots.append(text);
      } else {
        output.append(text);
      }
      if (atBottom) output.scrollTop = output.scrollHeight;
    },
    clear() {
      output.textContent = "";
      begun = 0;
      firstBlockAt = null;
      announced = 0;
      if (announce) showWords(announce, (e) => {
        e.textContent = "";
      });
      showProgress();
    },
    blockBegun() {
      begun += 1;
      if (begun === 2) firstBlockAt = now();
      showProgress();
    },
    finish(success) {
      if (success) {
        begun = blocks;
        progress.value = blocks;
        say(progressText, "Block {n} of {total}, done", { n: blocks, total: blocks });
      } else if (begun === 0) {
        say(progressText, "Block {n} of {total}, nothing written", { n: 0, total: blocks });
      } else {
        say(progressText, "Stopped at block {n} of {total}", { n: begun, total: blocks });
      }
    },
  };
}
