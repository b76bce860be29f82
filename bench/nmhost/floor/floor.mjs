// The browsers' own floor for a long reply, in its two hops: 5 MB of text carried from a native
// host that does nothing but write ready parts (host.mjs) to an extension's background, timed
// there; and from the background to a page (through the content script and a MessageChannel,
// as the helper's extension does), timed in the page, as one message and in 128 KiB parts.
// Medians of five.
//   node floor.mjs chromium|firefox
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, placeHostManifest } from "../../../tests/browsers/browser.mjs";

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
  return new Promise((resolve, reject) => {
    const parts = [];
    port.onmessage = (e) => {
      if (e.data.prepared) return resolve();
      if (e.data.failed) return reject(new Error(e.data.failed));
      if (e.data.took !== undefined) return resolve(e.data);
      parts.push(e.data.data);
      if (e.data.last) resolve(parts.join("").length);
    };
    port.postMessage(request);
  });
}
</script>`;
// Each measurement in turn, never two at once.
async function medianOfFive(measure) {
  const times = [];
  for (let i = 0; i < 5; i++) times.push(await measure());
  return times.sort((x, y) => x - y)[2];
}

const server = http.createServer((_, res) => {
  res.writeHead(200, { "content-type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const work = fs.mkdtempSync(path.join(os.tmpdir(), `floor-${browserName}-`));
const home = path.join(work, "home");
fs.mkdirSync(home);
// Chromium names an extension by its key: the first 32 hex digits of its SHA-256, as a to p.
const key = JSON.parse(fs.readFileSync(path.join(here, "manifest.json"))).key;
const chromiumId = [...crypto.createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32)]
  .map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
placeHostManifest(browserName, JSON.stringify({
  name: "kel.bidhaven.floor", description: "floor probe", path: path.join(here, "host.mjs"), type: "stdio",
  ...(browserName === "chromium" ? { allowed_origins: [`chrome-extension://${chromiumId}/`] }
                                 : { allowed_extensions: ["floor@bidhaven.example"] }),
}), { profile: work, home });
const browser = await launchBrowser(browserName, { env: { ...process.env, HOME: home }, profile: work, extension: here });
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  const partSize = 128 * 1024;
  await tab.evaluate((size, part) => ask({ fromHost: true, size, part, prepare: true }), size, partSize);
  const fromHost = await medianOfFive(async () => {
    const { took, length } = await tab.evaluate((size, part) => ask({ fromHost: true, size, part }), size, partSize);
    if (length !== size) throw new Error(`${length} characters arrived from the host, not ${size}`);
    return took;
  });
  console.log(`BENCH ${browserName} host to background, 5 MB of text (128 KiB parts): median ${fromHost.toFixed(1)} ms`);
  await tab.evaluate((size) => ask({ size, prepare: true }), size);
  for (const [label, part] of [["one message", size], ["128 KiB parts", partSize]]) {
    const toPage = await medianOfFive(() => tab.evaluate(async (size, part) => {
      const t = performance.now();
      const length = await ask({ size, part });
      if (length !== size) throw new Error(`${length} characters arrived, not ${size}`);
      return performance.now() - t;
    }, size, part));
    console.log(`BENCH ${browserName} background to page, 5 MB of text (${label}): median ${toPage.toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
