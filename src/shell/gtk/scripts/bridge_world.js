// The bridge's world, top frame only: forwards window messages meant for the bridge with the
// sender's origin and whether the sender is this very top frame (a framed page can post to the top
// window, but it is not the top window). Each message carries the key the shell gives the main
// view's page after every load: a view made alongside the main one (window.open makes such views)
// shares its scripts and message channel, but never gets the key, so its messages are refused.
// Until the key is there, messages wait.
(function () {
  "use strict";
  var h = window.webkit.messageHandlers.ipc;
  var queue = [];
  function send(m) {
    m.key = window.__tavrelKey;
    h.postMessage(m);
  }
  Object.defineProperty(window, "__tavrelFlush", {
    value: function () {
      var q = queue;
      queue = [];
      q.forEach(send);
    },
  });
  window.addEventListener(
    "message",
    function (e) {
      var d = e.data;
      if (!d || typeof d !== "object" || d.__tavrelIpc !== 1) return;
      var top = e.source === window && window === window.top;
      var m = top
        ? { id: d.id, cmd: d.cmd, args: d.args, origin: String(e.origin), top: true }
        : { top: false, origin: String(e.origin) };
      if (typeof window.__tavrelKey === "string") send(m);
      else if (queue.length < 1000) queue.push(m);
    },
    true,
  );
})();
