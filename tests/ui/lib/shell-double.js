// The shell's global script interface as the page sees it, for runs without the native
// backend: commands travel to POST /invoke like the real one; window and dialog actions are
// recorded so that tests can check them.
(function () {
  const recorded = [];
  window.__SHELL_ACTIONS__ = recorded;
  const listeners = new Map();
  let nextId = 1;
  window.__TOLVANE__ = {
    invoke(cmd, args) {
      return fetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
      })
        .then((r) => r.json())
        .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.error)));
    },
    listen(eventName, handler) {
      const id = nextId++;
      if (!listeners.has(eventName)) listeners.set(eventName, new Map());
      listeners.get(eventName).set(id, handler);
      return () => listeners.get(eventName).delete(id);
    },
    window: {
      minimize: () => recorded.push('minimize'),
      toggleMaximize: () => recorded.push('toggleMaximize'),
      close: () => recorded.push('close'),
      startDragging: () => recorded.push('startDragging'),
    },
    dialog: {
      alert: (text) => {
        recorded.push('alert:' + text);
        return Promise.resolve();
      },
      confirm: (text) => {
        recorded.push('confirm:' + text);
        return Promise.resolve(true);
      },
    },
  };
  // Like the real shell, the page's alert becomes the native message box.
  window.alert = (text) => window.__TOLVANE__.dialog.alert(text === undefined ? '' : String(text));
  // Events reach the page through the same listener table the real shell keeps.
  window.__SHELL_EMIT__ = (eventName, payload) => {
    for (const handler of Array.from((listeners.get(eventName) || new Map()).values())) handler(payload);
  };
})();
