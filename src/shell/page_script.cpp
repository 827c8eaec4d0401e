/*
 * Builds the script that gives the page window.__TOLVANE__ from one shared core with three
 * markers. Each backend supplies a send expression, which turns a message into a promise of an
 * answer, and an events snippet, which leads to deliver. In the core, call unwraps the answer: an
 * ok of true yields the value, anything else throws a text. The page script and
 * event_delivery_script must be given the same token, or events find no global.
 */
#include "shell/page_script.hpp"

#include <random>

#include "shell/context.hpp"

namespace tolvane {

namespace {

// Shared by both backends. SEND is a function (message) -> Promise of {ok, value | error};
// EVENTS hooks deliver(event, payload) up to the backend's event source.
constexpr const char* CORE = R"JS((function () {
  'use strict';
  if (window.__TOLVANE__) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const send = /*SEND*/;
  const listeners = new Map();

  const call = (message) => send(message).then((answer) => {
    if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
    throw (answer && typeof answer.error === 'string') ? answer.error : 'the launcher did not answer';
  });

  const deliver = (event, payload) => {
    const list = listeners.get(event);
    if (!list) return;
    for (const entry of list.slice()) {
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };

  const action = (op) => () => call({ kind: 'window', op });
  const api = Object.freeze({
    invoke: (cmd, args) => call({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      const name = String(event);
      const entry = { handler };
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(entry);
      return () => {
        const list = listeners.get(name);
        const at = list ? list.indexOf(entry) : -1;
        if (at >= 0) list.splice(at, 1);
      };
    },
    window: Object.freeze({
      minimize: action('minimize'),
      toggleMaximize: action('toggleMaximize'),
      close: action('close'),
      startDragging: action('startDragging'),
    }),
    dialog: Object.freeze({
      alert: (text) => call({ kind: 'alert', text: text === undefined ? '' : String(text) }).then(() => undefined),
      confirm: (text) => call({ kind: 'confirm', text: text === undefined ? '' : String(text) }).then((v) => v === true),
    }),
  });
  Object.defineProperty(window, '__TOLVANE__', { value: api, enumerable: false, configurable: false, writable: false });
  window.alert = (text) => api.dialog.alert(text);
  window.confirm = (text) => api.dialog.confirm(text);

  // Links meant for a new window, or clicked with Ctrl or Shift, open in the default browser.
  // Listening on window (the last stop of a bubbling click) leaves clicks the page handled alone.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    const blank = (link.getAttribute('target') || '').toLowerCase() === '_blank';
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    const url = link.href;
    if (!/^(https?:|mailto:|tel:)/i.test(url)) return;
    event.preventDefault();
    call({ kind: 'open', url }).catch(() => {});
  });

  const enableDeferred = () => {
    for (const link of document.querySelectorAll('link[/*DEFERRED*/]')) link.media = 'all';
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', enableDeferred, { once: true });
  else enableDeferred();

  /*EVENTS*/
})();
)JS";

// Moves pos past the inserted text, so a replacement that contains from is not replaced again: "a"
// to "aa" in "ba" gives "baa" and ends. from must not be empty, since find would then match at
// each new position without end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// The inserted code runs inside the core's closure, so send may use stringify and parse, and
// events may use deliver. Later passes also scan what earlier ones inserted, so send must not
// contain the other markers.
std::string build(const std::string& send, const std::string& events) {
  std::string s = replace_all(CORE, "/*SEND*/", send);
  s = replace_all(s, "/*DEFERRED*/", DEFERRED_STYLESHEET_ATTRIBUTE);
  return replace_all(s, "/*EVENTS*/", events);
}

std::string delivery_name(const std::string& token) { return "__tolvane_events_" + token; }

// Events reach the page through a global named after the token, which only the shell knows.
std::string token_delivery(const std::string& token) {
  return "Object.defineProperty(window, " + json_text(delivery_name(token)) +
         ", { value: deliver, enumerable: false, configurable: false, writable: false });";
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  // The indent of -1 gives compact text on one line, and false leaves non-ASCII characters
  // unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    // Only the low 16 bits of each draw are used, lowest digit first: 0x1234abcd adds "dcba".
    // Eight draws of four digits make 32.
    unsigned v = rd();
    for (int k = 0; k < 4; ++k) token += hex[(v >> (k * 4)) & 0xf];
  }
  return token;
}

std::string window_page_script(const std::string& token) {
  std::string t = json_text(token);
  // The token goes in as JSON text, so it is a quoted literal. The reply is itself text, hence the
  // parse before call reads ok and value.
  std::string send = "((channel) => (message) => channel.postMessage(stringify(Object.assign({ token: " + t +
                     " }, message))).then((text) => parse(text)))(window.webkit.messageHandlers.tolvane)";
  return build(send, token_delivery(token));
}

// A posted web message has no reply of its own, so each call takes the next id, from 1, and parks
// its settle function in pending. The entry is removed before settling, so a second answer with
// that id is ignored.
std::string webview2_page_script(const std::string& token) {
  // Replies come back as web messages {id, answer}; anything else on the channel is ignored.
  std::string send = R"JS(((channel) => {
    const pending = new Map();
    let next = 1;
    channel.addEventListener('message', (event) => {
      const data = event.data;
      if (!data || typeof data.id !== 'number' || !pending.has(data.id)) return;
      const settle = pending.get(data.id);
      pending.delete(data.id);
      settle(data.answer);
    });
    return (message) => new Promise((settle) => {
      const id = next++;
      pending.set(id, settle);
      channel.postMessage(stringify(Object.assign({ token: )JS" +
                     json_text(token) + R"JS(, id }, message)));
    });
  })(window.chrome.webview))JS";
  return build(send, token_delivery(token));
}

std::string event_delivery_script(const std::string& token, const std::string& event,
                                  const nlohmann::json& payload) {
  // The name, event and payload go in as JSON text, so quotes in them cannot end a literal early.
  // Where the global does not exist, the typeof test makes the script do nothing.
  return "(function (d) { if (typeof d === 'function') d(" + json_text(event) + ", " + json_text(payload) +
         "); })(window[" + json_text(delivery_name(token)) + "]);";
}

// No token travels here. An invoke is cut down to cmd and args for /invoke; other kinds go whole
// to /shell, with their kind.
std::string headless_page_script() {
  std::string send = R"JS(((message) => fetch(message.kind === 'invoke' ? '/invoke' : '/shell', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: stringify(message.kind === 'invoke' ? { cmd: message.cmd, args: message.args } : message),
  }).then((response) => response.json())))JS";
  // Events call deliver directly, without a global; a message that is not JSON or lacks a text
  // event is dropped.
  std::string events = R"JS(const source = new EventSource('/events');
  source.onmessage = (message) => {
    let data;
    try { data = parse(message.data); } catch (error) { return; }
    if (data && typeof data.event === 'string') deliver(data.event, data.payload);
  };)JS";
  return build(send, events);
}

}  // namespace tolvane
