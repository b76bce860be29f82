// The bridge between the page's script (page.js, in the page's world) and the background:
// a private MessageChannel handed to page.js once, at injection, before any page script runs.
// Nothing the page or another frame posts to the window is ever read here.
"use strict";
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const channel = new MessageChannel();
  let background = null;
  const toPage = channel.port1;
  function connect() {
    background = api.runtime.connect({ name: "bidhaven-page" });
    background.onMessage.addListener((m) => toPage.postMessage(m));
    background.onDisconnect.addListener(() => {
      background = null;
      toPage.postMessage({ type: "closed", message: "The Bidhaven helper is not reachable" });
    });
  }
  toPage.onmessage = (e) => {
    // The host starts with the first call, not for every page the script is injected into.
    if (!background) connect();
    background.postMessage(e.data);
  };
  // Only to this page's own origin: the extension serves no page of an opaque origin (file:
  // pages are not in its list, so a downloaded HTML file never drives the helper).
  window.postMessage({ bidhavenChannel: true }, window.location.origin, [channel.port2]);
})();
