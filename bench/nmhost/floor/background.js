// Sends the page `size` characters of text made here beforehand, as one message or in parts of
// `part` characters: the hop from the background to the page that every host reply takes (the
// host takes no part in it). Asked with `fromHost`, it times instead the hop before it: the
// do-nothing host (host.mjs) writing its ready parts, until the last one is here; the page gets
// the time.
"use strict";
const api = globalThis.browser ?? globalThis.chrome;
let text = "";

// Letters from a fixed seed, made flat once so only the crossing is timed.
function textOf(size) {
  if (text.length !== size) {
    const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const block = [];
    let s = 1;
    for (let i = 0; i < 65536; i++) {
      s = (Math.imul(s, 1103515245) + 12345) >>> 0;
      block.push(letters[s >>> 26]);
    }
    const chunk = block.join("");
    text = Array(Math.ceil(size / chunk.length)).fill(chunk).join("").slice(0, size);
  }
  return text;
}

function relayFromHost(page) {
  const host = api.runtime.connectNative("kel.bidhaven.floor");
  let started = 0;
  let length = 0;
  host.onMessage.addListener((m) => {
    if (m.prepared) return page.postMessage({ prepared: true });
    length += m.data.length;
    if (!m.last) return;
    page.postMessage({ took: performance.now() - started, length });
    length = 0;
  });
  host.onDisconnect.addListener(() =>
    page.postMessage({ failed: "the host ended: " + (host.error ?? api.runtime.lastError)?.message }));
  return (m) => {
    started = performance.now();
    host.postMessage(m);
  };
}

api.runtime.onConnect.addListener((page) => {
  let toHost = null;
  page.onMessage.addListener((m) => {
    if (m.fromHost) {
      toHost ??= relayFromHost(page);
      return toHost({ size: m.size, part: m.part, prepare: m.prepare });
    }
    const body = textOf(m.size);
    if (m.prepare) {
      page.postMessage({ prepared: true });
      return;
    }
    for (let at = 0; at < body.length; at += m.part)
      page.postMessage({ data: body.slice(at, at + m.part), last: at + m.part >= body.length });
  });
});
