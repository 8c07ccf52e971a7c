// Timers for the flow's pauses and the link's write timeouts:
// { start(ms) -> { done: Promise, cancel() }, sleep(ms) -> Promise,
//   afterWaiting() -> Promise }.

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

// The worker's timers from the moment it answers, the page's own until then.
// On a busy computer a worker can start seconds after the page, and the
// button should not wait for it; a worker that never starts leaves the page
// on its own timers. Each timer runs where it was started. answered: a
// promise, settled when the worker answers.
export function workerOnceItAnswers(worker, fallback) {
  let current = fallback;
  const answered = worker.sleep(0).then(() => {
    current = worker;
  });
  return withSleep({
    start: (ms) => current.start(ms),
    afterWaiting: () => current.afterWaiting(),
    answered,
  });
}

// Resolves once the tasks already waiting on this thread have run. The page
// hears of a finished write and of its timer's end as tasks; when a busy
// thread gets to both at once, the timer's may come first, and the write's
// reply, which came in time, waits right behind it. The link looks behind it
// before it calls the write timed out, as the Linux program looks at a write
// that has ended before it counts its deadline as passed.
export function afterWaitingTasks() {
  const scheduler = globalThis.scheduler;
  if (scheduler && typeof scheduler.postTask === "function") {
    // A task of the page's own priority runs after those queued before it.
    return scheduler.postTask(() => {}, { priority: "user-visible" });
  }
  if (typeof setImmediate === "function") return new Promise((resolve) => setImmediate(resolve));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(0);
  });
}

export function withSleep(timers) {
  timers.sleep = (ms) => timers.start(ms).done;
  if (!timers.afterWaiting) timers.afterWaiting = afterWaitingTasks;
  return timers;
}
