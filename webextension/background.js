// One native host per page document: the content script of each page opens a port; this
// side starts the host for it, tags every request with the address the browser reports for
// the sender (never one the page wrote), and ends the host when the page's port closes.
"use strict";
const api = globalThis.browser ?? globalThis.chrome;
const HOST = "kel.bidhaven.nmhost";

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "bidhaven-page" || !page.sender || page.sender.id !== api.runtime.id) return;
  // Top frames only: the content scripts do not run in frames, and a port from anywhere else
  // is not a page's.
  if (page.sender.frameId !== undefined && page.sender.frameId !== 0) {
    page.disconnect();
    return;
  }
  const url = page.sender.url;
  let host;
  try {
    host = api.runtime.connectNative(HOST);
  } catch (e) {
    page.postMessage({ type: "closed", message: "The Bidhaven helper is not installed: " + e.message });
    page.disconnect();
    return;
  }
  // Everything from the host goes to the page as it comes: a long reply's parts too, which the
  // page joins (forwarding each part at once keeps the hops to the page busy in parallel).
  host.onMessage.addListener((m) => page.postMessage(m));
  host.onDisconnect.addListener(() => {
    const error = api.runtime.lastError || host.error;
    try {
      page.postMessage({ type: "closed", message: "The Bidhaven helper ended" + (error ? ": " + error.message : "") });
      page.disconnect();
    } catch (e) {
      // the page went first
    }
  });
  page.onMessage.addListener((m) => {
    if (!m || typeof m.id !== "number" || typeof m.method !== "string" || !Array.isArray(m.args)) return;
    host.postMessage({ id: m.id, type: "call", url, method: m.method, args: m.args });
  });
  page.onDisconnect.addListener(() => host.disconnect());
});
