// Relays between the background and the page through a MessageChannel, as the helper's content
// script does.
"use strict";
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const channel = new MessageChannel();
  const background = api.runtime.connect({ name: "floor" });
  background.onMessage.addListener((m) => channel.port1.postMessage(m));
  channel.port1.onmessage = (e) => background.postMessage(e.data);
  window.postMessage({ floorChannel: true }, window.location.origin, [channel.port2]);
})();
