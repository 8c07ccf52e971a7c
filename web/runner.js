// One WebAssembly instance of the updater, and each run of its flow.
//
// Where the desktop programs end the process (a stop, or the end of the
// update), the page ends the run: stop_with_error's exit() throws to run()
// below, which restores the stack the flow left, closes the device and lets
// the same instance run again.

// factory: the Emscripten module's createUpdater. write(fd, text): the
// program's output (1 standard output, 2 standard error) as it is written.
// extra: more module settings (in node the .wasm's bytes, as wasmBinary).
// How long a failed write waits for the browser to report the device gone.
const DISCONNECT_GRACE_MS = 500;

export async function createRunner({ factory, link, timers, write, extra = {} }) {
  const module = await factory(
    Object.assign(
      {
        webLink: link,
        webTimers: timers,
        writeOutput: write,
        // exit() throws to the runner in every environment, never ends node or the page.
        quit: (status, toThrow) => {
          throw toThrow;
        },
        print: (text) => write(1, text + "\n"),
        printErr: (text) => write(2, text + "\n"),
      },
      extra
    )
  );
  let running = false;
  return {
    blocks: module._web_block_count(),
    get running() {
      return running;
    },
    // One whole run of the flow on the device chosen with link.choose():
    // { status, outcome }, outcome "success" or why it failed.
    async run() {
      if (running) throw new Error("a run is in progress");
      running = true;
      const stack = module.stackSave();
      let status;
      try {
        status = await module.ccall("web_run_update", "number", [], [], { async: true });
      } catch (thrown) {
        if (!thrown || thrown.name !== "ExitStatus") throw thrown;
        status = thrown.status;
      } finally {
        module.stackRestore(stack);
        await link.close();
        running = false;
      }
      if (status === 0) return { status, outcome: "success" };
      if (link.outcome === "write-failed") await link.awaitDisconnect(DISCONNECT_GRACE_MS);
      return { status, outcome: link.disconnected ? "disconnected" : link.outcome };
    },
  };
}
