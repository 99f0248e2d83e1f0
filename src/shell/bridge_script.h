/*
 * Declares the JavaScript put at the start of each page, which is the page's only way to call the
 * shell and hear its events. invoke sends each call as JSON text through the webkit message
 * handler named plumeroute, then resolves with answer.value or rejects with answer.error. listen
 * and unlisten keep the page's own table of handlers, and deliver, which the shell calls, hands an
 * event's payload to each handler for that event. The script does nothing when the bridge is
 * already installed or the handler is missing, and it freezes its globals and makes them
 * non-writable.
 */
#pragma once
// The script the shell injects into every page before the page's own scripts run: the IPC
// bridge (`window.__PLUMEROUTE_IPC__`) and the global script object (`window.__PLUMEROUTE__`).
// Answers come back as JSON text and are parsed here, so no answer can run as code. The
// program's configuration for the page is appended by the shell as `__PLUMEROUTE_CONFIG__`.

namespace plumeroute::shell {

// The text holds the placeholder __PLUMEROUTE_CONFIG__ once, and create_window replaces it with
// page_config_json's object before injecting the script. Binary arguments travel as a byte array,
// so a Uint8Array of 1 and 2 sends {"cmd": name, "bytes": [1,2]}; other arguments go as args, {}
// when omitted. listen takes its id at once but stores the handler only after the shell
// acknowledges, so a failed listen leaves nothing behind; unlisten drops the local handler before
// asking. A left click on a web, mail or phone link with target _blank, Ctrl or Shift goes to
// open_url.
inline constexpr const char* kBridgeScript = R"JS(
(function () {
  "use strict";
  if (window.__PLUMEROUTE_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.plumeroute) {
    return;
  }
  const port = window.webkit.messageHandlers.plumeroute;
  const config = __PLUMEROUTE_CONFIG__;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = JSON.stringify({ cmd: String(cmd), bytes: Array.from(bytes) });
    } else {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    }
    return port.postMessage(message).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    const id = nextListener++;
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(function () {
      listeners.set(id, { event: String(event), handler: handler });
      return id;
    });
  }

  function unlisten(id) {
    const entry = listeners.get(id);
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: entry ? entry.event : "", eventId: id }).then(function () {});
  }

  // Called by the shell, on the page's thread, once per event in the order emitted; each
  // listener gets the event's payload.
  function deliver(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    });
  }

  function frozen(object) {
    return Object.freeze(object);
  }

  const ipc = frozen({ invoke: invoke, listen: listen, unlisten: unlisten });
  Object.defineProperty(window, "__PLUMEROUTE_IPC__", { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, "__PLUMEROUTE_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });

  const label = config.windowLabel;
  const api = frozen({
    core: frozen({ invoke: invoke }),
    event: frozen({ listen: listen, unlisten: unlisten }),
    window: frozen({
      minimize: function () { return invoke("plugin:window|minimize", { label: label }); },
      toggleMaximize: function () { return invoke("plugin:window|toggle_maximize", { label: label }); },
      hide: function () { return invoke("plugin:window|hide", { label: label }); },
      startDragging: function () { return invoke("plugin:window|start_dragging", { label: label }); },
    }),
    dialog: frozen({
      open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
      save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); },
    }),
    opener: frozen({
      openUrl: function (url, withProgram) {
        const args = { url: String(url) };
        if (withProgram !== undefined) args.with = String(withProgram);
        return invoke("plugin:opener|open_url", args);
      },
    }),
    autostart: frozen({
      enable: function () { return invoke("plugin:autostart|enable"); },
      disable: function () { return invoke("plugin:autostart|disable"); },
      isEnabled: function () { return invoke("plugin:autostart|is_enabled"); },
    }),
    config: frozen(config.page),
  });
  Object.defineProperty(window, "__PLUMEROUTE__", { value: api, writable: false, configurable: false });

  // Links that ask for a new window (or any link with Ctrl or Shift) open in the system's
  // handler when they are web, mail or phone links.
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !/^(https?:|mailto:|tel:)/i.test(link.href)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: link.href }).catch(function (error) { console.error(error); });
  });
})();
)JS";

}  // namespace plumeroute::shell
