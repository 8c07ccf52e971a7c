// The page's timers, in a dedicated Worker: a background tab slows the
// page's own timers to one a second, a worker's it leaves alone, so the
// 250 ms pause before each report and each write's timeout keep their pace.
// Message {id, ms} starts a timer, {id, cancel: true} stops it; the worker
// posts the id back when it fires.
const running = new Map();
self.onmessage = (event) => {
  const { id, ms, cancel } = event.data;
  if (cancel) {
    clearTimeout(running.get(id));
    running.delete(id);
    return;
  }
  running.set(
    id,
    setTimeout(() => {
      running.delete(id);
      self.postMessage(id);
    }, ms)
  );
};
