// The script put into the page at document start (top frame, app://main/
// only). It gives the page its two functions:
//   window.brisvane.invoke(cmd, args) -> Promise of the answer; a failed
//     command rejects with an Error whose message is the text to show;
//   window.brisvane.listen(name, fn) -> a function that stops listening;
//     fn is called with the event's payload.
// Calls go to the program as {"id", "cmd", "args"} through the message
// handler "brisvane"; answers and events come back, in the order the program
// sent them, through window.__brisvaneDeliver(message text).
#pragma once

namespace brisvane::shell {

inline constexpr const char* kBridgeHandlerName = "brisvane";

inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.brisvane) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.brisvane;
  if (!channel) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ id: id, cmd: String(cmd), args: args == null ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  function listen(name, fn) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(fn);
    return function () {
      const set = listeners.get(key);
      if (set) set.delete(fn);
    };
  }

  function deliver(text) {
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m.kind === 'answer') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(new Error(m.error));
    } else if (m.kind === 'event') {
      const set = listeners.get(m.name);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try { fn(m.payload); } catch (e) { setTimeout(function () { throw e; }); }
      }
    }
  }

  Object.defineProperty(window, 'brisvane', { value: Object.freeze({ invoke: invoke, listen: listen }) });
  Object.defineProperty(window, '__brisvaneDeliver', { value: deliver });
})();
)JS";

}  // namespace brisvane::shell
