// One native host per page document: the content script of each page opens a port; this
// side starts the host for it, tags every request with the address the browser reports for
// the sender (never one the page wrote), and ends the host when the page's port closes.
"use strict";
const api = globalThis.browser ?? globalThis.chrome;
const HOST = "kel.bidhaven.nmhost";

const MAX_REQUEST_BYTES = 64 * 1024 * 1024;

// Whether the message the host reads passes its limit: escapes take up to six bytes a
// character, so only a message that could pass it is counted exactly.
function tooLarge(request) {
  let bound = 256 + (request.url.length + request.method.length) * 6;
  for (const a of request.args) bound += typeof a === "string" ? a.length * 6 + 3 : 32;
  return bound > MAX_REQUEST_BYTES && new TextEncoder().encode(JSON.stringify(request)).length > MAX_REQUEST_BYTES;
}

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
    const request = { id: m.id, type: "call", url, method: m.method, args: m.args };
    // Every call settles: what the host would refuse without knowing its id (over its 64 MiB
    // with the address added; Chromium would not even send it) is answered here.
    if (!m.args.every((a) => a === null || ["string", "number", "boolean"].includes(typeof a))) {
      page.postMessage({ id: m.id, type: "error", message: "The helper takes text, numbers, true/false or null as arguments" });
    } else if (tooLarge(request)) {
      page.postMessage({ id: m.id, type: "error", message: "The request is larger than 64 MiB" });
    } else {
      host.postMessage(request);
    }
  });
  page.onDisconnect.addListener(() => host.disconnect());
});
