// The page's world, top frame only. It stands in for WebKit's own message channel (which exists
// only in the bridge's world): a post becomes a window message to the top frame itself, which the
// bridge's half (bridge_world.js) forwards together with what it saw of the sender. It also tells
// the page its platform before any of the page's scripts run: the shell writes the platform's
// name over the placeholder below.
(function () {
  "use strict";
  var post = window.postMessage.bind(window);
  Object.defineProperty(window, "__TAVREL_OS__", {
    value: Object.freeze({ platform: "__TAVREL_PLATFORM__" }),
    configurable: false,
    writable: false,
  });
  var ipc = Object.freeze({
    postMessage: function (m) {
      m = m || {};
      post({ __tavrelIpc: 1, id: m.id, cmd: m.cmd, args: m.args }, "*");
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ ipc: ipc }) }),
    configurable: false,
    writable: false,
  });
})();
