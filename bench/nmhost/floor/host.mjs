#!/usr/bin/env node
// A native host that does nothing but answer: asked for `size` characters in parts of `part`,
// it writes frames it made beforehand (on the `prepare` ask), so only the browser's crossing
// from a host to the background is timed.
import crypto from "node:crypto";

let frames = [];
function frame(message) {
  const body = Buffer.from(JSON.stringify(message));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length);
  return Buffer.concat([head, body]);
}
function answer(ask) {
  if (ask.prepare) {
    // base64 letters: nothing to escape in JSON, nothing for deflate to gain.
    const text = crypto.randomBytes(Math.ceil(ask.size * 3 / 4)).toString("base64").slice(0, ask.size);
    frames = [];
    for (let at = 0; at < text.length; at += ask.part)
      frames.push(frame({ data: text.slice(at, at + ask.part), last: at + ask.part >= text.length }));
    process.stdout.write(frame({ prepared: true }));
    return;
  }
  for (const f of frames) process.stdout.write(f);
}

let pending = Buffer.alloc(0);
process.stdin.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32LE(0)) {
    const length = pending.readUInt32LE(0);
    answer(JSON.parse(pending.subarray(4, 4 + length).toString()));
    pending = pending.subarray(4 + length);
  }
});
process.stdin.on("end", () => process.exit(0));
