// Sends the page `size` characters of text made here beforehand, as one message or in parts of
// `part` characters: the hop from the background to the page that every host reply takes,
// without the host.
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

api.runtime.onConnect.addListener((page) => {
  page.onMessage.addListener((m) => {
    const body = textOf(m.size);
    if (m.prepare) {
      page.postMessage({ prepared: true });
      return;
    }
    for (let at = 0; at < body.length; at += m.part)
      page.postMessage({ data: body.slice(at, at + m.part), last: at + m.part >= body.length });
  });
});
