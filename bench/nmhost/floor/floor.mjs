// The browsers' own floor for a long reply: 5 MB of text carried from an extension's
// background to a page (through the content script and a MessageChannel, as the helper's
// extension does), with no native host at all, as one message and in 128 KiB parts. Timed in
// the page, medians of five.
//   node floor.mjs chromium|firefox
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../../../tests/browsers/browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const browserName = process.argv[2] ?? "chromium";
const size = 5 * 1024 * 1024;
const page = `<!doctype html><title>floor</title><script>
let port;
const ready = new Promise((resolve) => window.addEventListener("message", (e) => {
  if (e.source === window && e.data && e.data.floorChannel) { port = e.ports[0]; resolve(); }
}));
async function ask(request) {
  await ready;
  return new Promise((resolve) => {
    const parts = [];
    port.onmessage = (e) => {
      if (e.data.prepared) return resolve();
      parts.push(e.data.data);
      if (e.data.last) resolve(parts.join("").length);
    };
    port.postMessage(request);
  });
}
</script>`;
const server = http.createServer((_, res) => {
  res.writeHead(200, { "content-type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const work = fs.mkdtempSync(path.join(os.tmpdir(), `floor-${browserName}-`));
const browser = await launchBrowser(browserName, { env: process.env, profile: work, extension: here });
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  await tab.evaluate((size) => ask({ size, prepare: true }), size);
  for (const [label, part] of [["one message", size], ["128 KiB parts", 128 * 1024]]) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      times.push(await tab.evaluate(async (size, part) => {
        const t = performance.now();
        const length = await ask({ size, part });
        if (length !== size) throw new Error(`${length} characters arrived, not ${size}`);
        return performance.now() - t;
      }, size, part));
    }
    times.sort((x, y) => x - y);
    console.log(`BENCH ${browserName} background to page, 5 MB of text, no host (${label}): median ` +
                `${times[2].toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
