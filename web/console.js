// The page's console: the program's output in the terminal-like box, as it
// is written (the progress dots one by one), and the progress bar beside it.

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

  function say(text) {
    if (announce) announce.textContent = text;
  }

  function showProgress() {
    progress.value = begun;
    let text = `Block ${begun} of ${blocks}`;
    if (begun === 0) {
      progressText.textContent = text;
      return;
    }
    // Time left from the pace since block 2 (block 1 waits for the device's
    // erase); until then from the 250 ms pause before each block.
    const perBlockMs = begun > 2 ? (now() - firstBlockAt) / (begun - 2) : NOMINAL_BLOCK_MS;
    const seconds = Math.max(1, Math.round(((blocks - begun + 1) * perBlockMs) / 1000));
    const left = seconds >= 60 ? `about ${Math.floor(seconds / 60)} min ${seconds % 60} s left` : `about ${seconds} s left`;
    progressText.textContent = `${text}, ${left}`;
    const percent = Math.floor((begun * 100) / blocks / ANNOUNCE_EVERY_PERCENT) * ANNOUNCE_EVERY_PERCENT;
    if (percent > announced && percent < 100) {
      announced = percent;
      say(`${percent} percent written, ${left}.`);
    }
  }

  showProgress();
  return {
    // Standard output and error go to the one box, in the order written.
    write(fd, text) {
      const atBottom = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
      output.append(text);
      if (atBottom) output.scrollTop = output.scrollHeight;
    },
    clear() {
      output.textContent = "";
      begun = 0;
      firstBlockAt = null;
      announced = 0;
      say("");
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
        progressText.textContent = `Block ${blocks} of ${blocks}, done`;
      } else if (begun === 0) {
        progressText.textContent = `Block 0 of ${blocks}, nothing written`;
      } else {
        progressText.textContent = `Stopped at block ${begun} of ${blocks}`;
      }
    },
  };
}
