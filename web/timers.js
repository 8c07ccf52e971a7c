// Timers for the flow's pauses and the link's write timeouts:
// { start(ms) -> { done: Promise, cancel() }, sleep(ms) -> Promise }.

// In the page: a dedicated Worker keeps them (see timer_worker.js).
export function workerTimers(url) {
  const worker = new Worker(url);
  const waiting = new Map();
  let nextId = 1;
  worker.onmessage = (event) => {
    const wake = waiting.get(event.data);
    waiting.delete(event.data);
    if (wake) wake();
  };
  return withSleep({
    start(ms) {
      const id = nextId++;
      const done = new Promise((resolve) => waiting.set(id, resolve));
      worker.postMessage({ id, ms });
      return {
        done,
        cancel() {
          if (waiting.delete(id)) worker.postMessage({ id, cancel: true });
        },
      };
    },
  });
}

// Where no worker can start: the page's own timers, which a background tab slows.
export function plainTimers() {
  return withSleep({
    start(ms) {
      let handle;
      const done = new Promise((resolve) => {
        handle = setTimeout(resolve, ms);
      });
      return { done, cancel: () => clearTimeout(handle) };
    },
  });
}

export function withSleep(timers) {
  timers.sleep = (ms) => timers.start(ms).done;
  return timers;
}
