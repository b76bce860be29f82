// Runs the extension and the native host in Debian's chromium or firefox-esr, headless, with
// puppeteer-core, against pages served on http://127.0.0.1. Each run has a private machine
// root (the helper registered in it), a private profile and a scripted dialog transcript.
//   node run.mjs --browser chromium|firefox --build BUILD_DIR [--case NAME ...] [--window]
// Exit status 0 when every case passed. Cases: see `cases` below. --window opens the browser
// in a window (on $DISPLAY) instead of headless.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { HOST, launchBrowser, placeHostManifest } from "./browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../..");
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 ? args[i + 1] : fallback;
};
const browserName = opt("browser", "chromium");
const build = path.resolve(opt("build", path.join(source, "build/asan")));
const only = args.flatMap((a, i) => (args[i - 1] === "--case" ? [a] : []));
const windowed = args.includes("--window");

// ---- the machine: root, helper registration, dialogs, host manifest -----------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), `bidhaven-${browserName}-`));
const root = path.join(work, "root");
const home = path.join(work, "home");
const profile = path.join(work, "profile");
fs.mkdirSync(root);
fs.mkdirSync(home);
fs.mkdirSync(profile);
const dialogs = path.join(work, "dialogs.jsonl");
const transcript = path.join(work, "transcript.jsonl");
fs.writeFileSync(dialogs, "");
const env = {
  ...process.env,
  BIDHAVEN_ROOT: root,
  HOME: home,
  BIDHAVEN_UI: "scripted",
  BIDHAVEN_UI_SCRIPT: dialogs,
  BIDHAVEN_UI_TRANSCRIPT: transcript,
  // The host is an instrumented build: its leak report must not fail the browser's pipe.
  ASAN_OPTIONS: "detect_leaks=0",
  // The upload's TLS trusts the test site's private CA (made by the case that uploads).
  SSL_CERT_FILE: path.join(work, "pki", "ca.pem"),
};
const reg = spawnSync(path.join(build, "bin/bhhelperreg"),
                      ["register", "--user", path.join(build, "lib/libKel.Bidhaven.WebPagePlugin.so")], { env });
if (reg.status !== 0) throw new Error("bhhelperreg: " + reg.stderr);

const hostManifest = (browser) => path.join(build, "nmhost", browser, HOST + ".json");
placeHostManifest(browserName, fs.readFileSync(hostManifest(browserName)), { profile, home });

// ---- the pages: served on loopback; a second origin (localhost) for cross-origin frames ---

const pages = path.join(here, "pages");
const servePages = (req, res) => {
  const url = new URL(req.url, "http://x");
  if (url.pathname === "/frame.html") {
    // The frame's page comes from the other origin; its parent embeds it.
    res.writeHead(200, { "content-type": "text/html" });
    res.end(`<!doctype html><script src="http://localhost:${port}/gate.js"></script>`);
    return;
  }
  if (url.pathname === "/parent.html") {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(`<!doctype html><script src="/gate.js"></script><iframe id="f" src="http://localhost:${port}/frame.html"></iframe>`);
    return;
  }
  const file = path.join(pages, path.basename(url.pathname));
  if (!fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { "content-type": file.endsWith(".js") ? "text/javascript" : "text/html" });
  res.end(fs.readFileSync(file));
};
const server = http.createServer(servePages);
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const port = server.address().port;
const origin = `http://127.0.0.1:${port}`;

// The helper's settings as this machine's administrator writes them: pages of this machine
// only on the pages' port, and the tender site (the upload cases' stand-in, an https server
// on this machine) under the name localhost.
fs.mkdirSync(path.join(root, "etc/bidhaven"), { recursive: true });
fs.writeFileSync(path.join(root, "etc/bidhaven/Kel.Bidhaven.WebPagePlugin.settings"),
                 `TrustedDomain = localhost\nLoopbackPorts = ${port}\n`);

// ---- the browser -----------------------------------------------------------------------------

// The extension as shipped, but also injected into pages of a host name the helper does not
// trust, which the browser resolves to loopback: the refusal is reached along the real path.
// Its key and Gecko id are kept, so the host manifest's allowed caller is still this copy.
const UNTRUSTED = "untrusted.test";
const extension = path.join(work, "extension");
fs.cpSync(path.join(source, "webextension"), extension, { recursive: true });
const extManifest = JSON.parse(fs.readFileSync(path.join(extension, "manifest.json"), "utf8"));
for (const script of extManifest.content_scripts) script.matches.push(`http://${UNTRUSTED}/*`);
fs.writeFileSync(path.join(extension, "manifest.json"), JSON.stringify(extManifest, null, 2));
// The host serves only the extension's pages; this run's copy adds one, so the run's machine
// adds it to the host's list too, as a deployment does (nmhost.config in its settings folder).
fs.mkdirSync(path.join(root, "etc/bidhaven"), { recursive: true });
fs.appendFileSync(path.join(root, "etc/bidhaven/nmhost.config"), `http://${UNTRUSTED}/*\n`);
const launch = () => launchBrowser(browserName, {
  env, profile, extension, headless: !windowed,
  chromiumArgs: [`--host-resolver-rules=MAP ${UNTRUSTED} 127.0.0.1`, "--no-proxy-server"],
  firefoxPrefs: { "network.dns.localDomains": UNTRUSTED, "network.proxy.type": 0, "dom.security.https_first": false },
});

// This run's host processes: the one the browser started for each page and the page's own
// process behind it (`pages`: only those), which outlives the first when the browser ends it.
function hostProcesses({ pages = false } = {}) {
  const out = spawnSync("pgrep", ["-f", "-u", String(process.getuid()), path.join(build, "bin/nmhost")]);
  return out.stdout.toString().split("\n").filter(Boolean).filter((pid) => {
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
      return env.includes("BIDHAVEN_ROOT=" + root) && (!pages || env.includes("BIDHAVEN_NMHOST_PAGE_PROCESS=1"));
    } catch {
      return false;
    }
  });
}

async function until(what, fn, seconds = 30) {
  const limit = Date.now() + seconds * 1000;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > limit) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function openPage(browser, address) {
  const page = await browser.newPage();
  page.on("console", (m) => console.log(`  [page] ${m.text()}`));
  await page.goto(address);
  await until("the page's gate", () => page.evaluate(() => typeof window.steps === "object"));
  return page;
}

function check(cond, text) {
  if (!cond) throw new Error(text);
}

const readOr = (file) => (file && fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "");
const transcriptText = () => readOr(transcript);
// The helper's log lies somewhere under the machine root.
const helperLog = () => fs.readdirSync(root, { recursive: true }).map((p) => path.join(root, p))
  .find((p) => path.basename(p) === "Bidhaven.log");
const writeDialogs = (...answers) => fs.writeFileSync(dialogs, answers.map((a) => JSON.stringify(a) + "\n").join(""));

function openssl(...argv) {
  const r = spawnSync("openssl", argv, { cwd: path.join(work, "pki"), env });
  if (r.status !== 0) throw new Error(`openssl ${argv.join(" ")}: ${r.stderr}`);
  return r.stdout.toString();
}

// A private CA, the site's server certificate for 127.0.0.1 and a vendor's client certificate
// imported (with its key under `passphrase`) into the user's store in the machine root.
// Made once per run: the store then holds one vendor, from the CA the upload trusts.
let vendorPki;
function makeVendorPki(passphrase) {
  vendorPki ??= makeVendorPkiOnce(passphrase);
  return vendorPki;
}
function makeVendorPkiOnce(passphrase) {
  const dir = path.join(work, "pki");
  fs.mkdirSync(dir, { recursive: true });
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key", "-out", "ca.pem",
          "-subj", "/O=Browser Test/CN=Browser Test Root",
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  const issue = (name, subject, serial, ext) => {
    fs.writeFileSync(path.join(dir, name + ".ext"), ext);
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject);
    openssl("x509", "-req", "-sha256", "-days", "2", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "0x" + serial, "-extfile", name + ".ext", "-out", name + ".pem");
  };
  issue("server", "/O=Browser Test/CN=127.0.0.1", "1001",
        "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  const serial = "5EED01";
  issue("vendor", "/C=IL/O=Vendor Ltd/CN=Dana Vendor", serial,
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth\n");
  const secrets = { ...env, BT_P12_PASSWORD: "p12-export", BT_KEY_PASSPHRASE: passphrase };
  const p12 = spawnSync("openssl", ["pkcs12", "-export", "-inkey", "vendor.key", "-in", "vendor.pem", "-certfile", "ca.pem",
                                    "-passout", "env:BT_P12_PASSWORD", "-out", "vendor.p12"], { cwd: dir, env: secrets });
  if (p12.status !== 0) throw new Error("openssl pkcs12: " + p12.stderr);
  const imp = spawnSync(path.join(build, "bin/bhcert"), ["import-pkcs12", path.join(dir, "vendor.p12"),
                        "--password-env", "BT_P12_PASSWORD", "--passphrase-env", "BT_KEY_PASSPHRASE"], { env: secrets });
  if (imp.status !== 0) throw new Error("bhcert import-pkcs12: " + imp.stderr + imp.stdout);
  const read = (name) => fs.readFileSync(path.join(dir, name));
  return { serial, ca: read("ca.pem"), key: read("server.key"), cert: read("server.pem") };
}

// ---- the cases -------------------------------------------------------------------------------

const cases = {
  async scenario(browser) {
    const page = await openPage(browser, origin + "/gate.html");
    const r = await page.evaluate(() => window.steps.connect());
    console.log("  " + JSON.stringify(r));
    check(r.gate, "the page has no BidhavenGate");
    check(r.before === "UpdateAttachmentInfos is not available before CreatePluginDisp", "before: " + r.before);
    check(r.created === null, "CreatePluginDisp: " + r.created);
    check(/0x8007139F/.test(r.second), "second CreatePluginDisp: " + r.second);
    check(typeof r.attachments === "string", "UpdateAttachmentInfos: " + r.attachments);
    if (windowed && spawnSync("sh", ["-c", "command -v xwininfo"]).status === 0) {
      // A window on the display shows the page (its title is the page's).
      await until("a window showing the page", () =>
        / "gate\b/.test(spawnSync("xwininfo", ["-root", "-tree"]).stdout.toString()));
    } else if (windowed) {
      console.log("  (no xwininfo: the window itself is not looked for)");
    }
    await page.close();
  },
  async largeReply(browser) {
    // Drafts larger than the browsers' 1 MiB limit for one message from a host: one that
    // travels deflated and one that does not deflate, and so travels as it is.
    const page = await openPage(browser, origin + "/gate.html");
    await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
    // One page, one host: its dialog answers are all written first.
    const kinds = ["repeated", "random"];
    writeDialogs(...kinds.flatMap((kind) => {
      const file = path.join(work, "large-draft-" + kind);
      return [{ dialog: "file-save", answer: file }, { dialog: "file-open", answer: file + ".tender" }];
    }));
    for (const kind of kinds) {
      const r = await page.evaluate((k) => window.steps.saveAndLoad(3 * 1024 * 1024, k), kind);
      console.log(`  ${kind}: ` + JSON.stringify(r));
      check(r.same && r.length > 3 * 1024 * 1024, `the large draft (${kind}) did not come back whole`);
    }
    await page.close();
  },
  async twoTabs(browser) {
    const a = await openPage(browser, origin + "/gate.html");
    const b = await openPage(browser, origin + "/gate.html?b");
    const ra = await a.evaluate(() => window.steps.connect());
    const rb = await b.evaluate(() => window.steps.connect());
    check(ra.created === null && rb.created === null, "each tab creates its own helper");
    check(hostProcesses({ pages: true }).length === 2, "one host per tab: " + hostProcesses({ pages: true }).length);
    await a.close();
    await until("the first tab's host to end", () => hostProcesses({ pages: true }).length === 1);
    const again = await b.evaluate(() => window.BidhavenGate.UpdateAttachmentInfos("[]"));
    check(typeof again === "string", "the second tab's helper goes on");
    await b.close();
    await until("every host to end", () => hostProcesses().length === 0);
  },
  async crossOriginFrame(browser) {
    const page = await openPage(browser, origin + "/parent.html");
    const frame = await until("the frame", async () => page.frames().find((f) => f.url().includes("/frame.html")));
    await until("the frame's script", () => frame.evaluate(() => typeof window.steps === "object"));
    const inFrame = await frame.evaluate(() => ({ own: typeof window.BidhavenGate, parent: window.steps.parentChannel() }));
    console.log("  " + JSON.stringify(inFrame));
    check(inFrame.own === "undefined", "a frame of another origin got a gate");
    check(inFrame.parent.startsWith("blocked"), "the frame reached its parent's gate: " + inFrame.parent);
    // A forged handshake or reply posted by the frame is not taken by the parent's gate.
    await frame.evaluate(() => window.parent.postMessage({ type: "callback", name: "scenario.saved", json: "1" }, "*"));
    const r = await page.evaluate(() => window.steps.connect());
    check(r.created === null, "the parent's own gate works");
    const received = await page.evaluate(() => window.received.length);
    check(received === 0, "a forged message was delivered");
    await page.close();
  },
  async untrustedPage(browser) {
    // The helper refuses a page on a host it does not trust: its PluginInit says so in a message
    // box, and its methods then answer null (each with a message box of its own), opening no
    // file dialog.
    writeDialogs({ dialog: "message", answer: "ok" }, { dialog: "message", answer: "ok" });
    await until("earlier hosts to end", () => hostProcesses().length === 0);
    const seen = transcriptText().length;
    const page = await openPage(browser, `http://${UNTRUSTED}:${port}/gate.html`);
    const r = await page.evaluate(() => window.steps.createAndLoad());
    console.log("  " + JSON.stringify(r));
    const shown = transcriptText().slice(seen);
    check(r.gate, "the extension did not reach the page on " + UNTRUSTED);
    check(r.created.resolved, "CreatePluginDisp: " + JSON.stringify(r.created));
    check(r.loaded.resolved && r.loaded.value === null, "LoadProposal: " + JSON.stringify(r.loaded));
    check(shown.includes("Failed on: PluginInit"), "no refusal message box: " + shown);
    check(!shown.includes("file-open"), "a refused page opened a file dialog: " + shown);
    await page.close();
    await until("its host to end", () => hostProcesses().length === 0);
  },
  async loopbackPortNotListed(browser) {
    // Another program of this machine serves a page on a port the administrator did not list
    // (a site can send the vendor's tab there): the extension reaches it, the helper refuses
    // it as it refuses a foreign host, and it opens no dialog of its own.
    writeDialogs({ dialog: "message", answer: "ok" }, { dialog: "message", answer: "ok" });
    const other = http.createServer(servePages);
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    try {
      await until("earlier hosts to end", () => hostProcesses().length === 0);
      const seen = transcriptText().length;
      const page = await openPage(browser, `http://127.0.0.1:${other.address().port}/gate.html`);
      const r = await page.evaluate(() => window.steps.createAndLoad());
      console.log("  " + JSON.stringify(r));
      const shown = transcriptText().slice(seen);
      check(r.gate, "the extension did not reach the page on the other port");
      check(r.loaded.resolved && r.loaded.value === null, "LoadProposal: " + JSON.stringify(r.loaded));
      check(shown.includes("Failed on: PluginInit"), "no refusal message box: " + shown);
      check(!shown.includes("file-open"), "a refused page opened a file dialog: " + shown);
      await page.close();
      await until("its host to end", () => hostProcesses().length === 0);
    } finally {
      other.close();
    }
  },
  async uploadToAnotherOrigin(browser) {
    // A page of this machine on its listed port submits to another listener of this machine:
    // refused during the call, before the key is asked for, and the listener gets nothing.
    const pki = makeVendorPki("vendor-pass");
    writeDialogs();
    const attachment = path.join(work, "secret-file");
    fs.writeFileSync(attachment, "what the page wants");
    const proposal = { Tender: { Header: { Id: 5 } }, Attachments: [{ Path: attachment }] };
    const approval = JSON.stringify({ Id: "A-17", Xml: "<a/>", Html: "<p>a</p>", Type: 0, Json: JSON.stringify(proposal) });
    const requests = [];
    const listener = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
      requests.push(req.url);
      res.end("A-17");
    });
    await new Promise((r) => listener.listen(0, "127.0.0.1", r));
    try {
      await until("earlier hosts to end", () => hostProcesses().length === 0);
      const seen = transcriptText().length;
      const logBefore = readOr(helperLog()).length;
      const page = await openPage(browser, origin + "/gate.html");
      await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
      const result = await page.evaluate((url, serial, json) => window.steps.upload(url, serial, json),
                                         `https://127.0.0.1:${listener.address().port}/steal`, pki.serial, approval);
      const received = await page.evaluate(() => window.received);
      console.log("  " + JSON.stringify(result));
      check(result && result.success === false, "the upload was not refused: " + JSON.stringify(result));
      check(result.data.Message === "Approvals are uploaded only to the page's own site or to the tender site, " +
            "not to 127.0.0.1.", "message: " + result.data.Message);
      check(received.length === 1 && received[0].event === "uploaded", "callbacks: " + JSON.stringify(received));
      // The page learns the method that failed, no place in the sources.
      const text = JSON.stringify(received[0].result);
      check(!text.includes("/") && !text.includes(".cpp"), "the callback names a path: " + text);
      check(!readOr(helperLog()).slice(logBefore).includes(".cpp"), "the log names a source file");
      check(requests.length === 0, "the listener received " + JSON.stringify(requests));
      check(!transcriptText().slice(seen).includes("secret"), "the key was asked for");
      await page.close();
      await until("its host to end", () => hostProcesses().length === 0);
    } finally {
      listener.close();
      listener.closeAllConnections();
    }
  },
  async tabClosedMidUpload(browser) {
    // The upload goes on when its tab closes; its outcome then has no page to go to, and the
    // host ends once the upload has.
    const passphrase = "vendor-pass";
    const pki = makeVendorPki(passphrase);
    writeDialogs({ dialog: "secret", answer: passphrase });
    const attachment = path.join(work, "offer.pdf");
    fs.writeFileSync(attachment, "%PDF-1.4 offer");
    const proposal = { Tender: { Header: { Id: 5 } }, Attachments: [{ Path: attachment, Size: fs.statSync(attachment).size }] };
    const approval = JSON.stringify({ Id: "A-17", Xml: "<a/>", Html: "<p>a</p>", Type: 0, Json: JSON.stringify(proposal) });

    // The site: wants the vendor's certificate, answers 5 s after the whole request is in.
    const uploads = [];
    const site = https.createServer({ key: pki.key, cert: pki.cert, ca: pki.ca, requestCert: true, rejectUnauthorized: true },
                                    (req, res) => {
      const u = { client: req.socket.getPeerCertificate().subject?.CN, bytes: 0 };
      uploads.push(u);
      req.socket.on("close", () => { u.closed ??= Date.now(); });
      req.on("data", (chunk) => { u.bytes += chunk.length; });
      req.on("end", () => {
        u.whole = Date.now();
        setTimeout(() => {
          u.answered = Date.now();
          res.end("A-17");
        }, 5000);
      });
    });
    await new Promise((r) => site.listen(0, "127.0.0.1", r));
    try {
      await until("earlier hosts to end", () => hostProcesses().length === 0);
      const logBefore = readOr(helperLog()).length;
      const page = await openPage(browser, origin + "/gate.html");
      await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
      check(hostProcesses({ pages: true }).length === 1, "hosts: " + hostProcesses({ pages: true }).length);
      // Not awaited: UploadApproval settles only when the upload ends.
      await page.evaluate((url, serial, json) => { window.steps.upload(url, serial, json).catch(() => {}); },
                          `https://localhost:${site.address().port}/approvals`, pki.serial, approval);
      await until("the site to receive the package", () => uploads[0]?.whole, 60);
      check(uploads[0].client === "Dana Vendor", "client certificate: " + uploads[0].client);
      const closed = Date.now();
      await page.close();
      let ended;
      await until("the host to end", () => hostProcesses().length === 0 && (ended = Date.now()), 60);
      const u = uploads[0];
      console.log(`  package of ${u.bytes} bytes in; tab closed +${closed - u.whole} ms, site answered ` +
                  `+${u.answered - u.whole} ms, connection closed +${u.closed - u.whole} ms, host gone +${ended - u.whole} ms`);
      check(uploads.length === 1, "requests: " + uploads.length);
      check(u.answered, `the host was gone ${ended - closed} ms after its tab closed, before the site answered`);
      check(!(u.closed < u.answered), "the upload's connection was dropped before the site answered");
      const log = readOr(helperLog()).slice(logBefore);
      check(log.includes("RaiseJsCallback failure"), "the log has no dropped callback: " + log);
    } finally {
      site.close();
      site.closeAllConnections();
    }
  },
  async settling(browser) {
    // Every call settles: refused arguments at once, and every pending call when the host goes.
    await until("earlier hosts to end", () => hostProcesses().length === 0);
    const page = await openPage(browser, origin + "/gate.html");
    await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
    const refused = await page.evaluate(() => window.steps.refusedArguments());
    console.log("  " + JSON.stringify(refused));
    for (const [name, r] of Object.entries(refused)) check(r.settled && !r.resolved, `${name}: ${JSON.stringify(r)}`);
    check(/lone surrogate/.test(refused.loneSurrogate.error), "loneSurrogate: " + refused.loneSurrogate.error);
    check(/64 MiB/.test(refused.wholeMessage.error), "wholeMessage: " + refused.wholeMessage.error);
    check(await page.evaluate(() => window.BidhavenGate.UpdateAttachmentInfos("[]")) !== undefined,
          "the helper goes on after the refusals");
    // A dialog held open (its script is a pipe nobody writes) and a call behind it; then the
    // page's host dies. Both calls fail.
    fs.rmSync(dialogs);
    spawnSync("mkfifo", [dialogs]);
    try {
      await page.evaluate(() => {
        window.held = [window.BidhavenGate.OpenFileDialog("Attach", "All files|*.*"),
                       window.BidhavenGate.UpdateAttachmentInfos("[]")].map((p) => window.steps.within(p, 60000));
      });
      await new Promise((r) => setTimeout(r, 1000));
      const hosts = hostProcesses({ pages: true });
      check(hosts.length === 1, "page hosts: " + hosts.length);
      process.kill(Number(hosts[0]), "SIGKILL");
      const gone = await page.evaluate(() => Promise.all(window.held));
      console.log("  host gone: " + JSON.stringify(gone));
      for (const r of gone) check(r.settled && !r.resolved, "a call pending when the host died: " + JSON.stringify(r));
    } finally {
      fs.rmSync(dialogs, { force: true });
      fs.writeFileSync(dialogs, "");
    }
    await page.close();
  },
  async callbackNames(browser) {
    // A callback name reaches only a function of the page's own: not a built-in that would
    // evaluate its argument, nothing through a prototype. The page has no CSP, so an evaluated
    // text would show as a script error.
    writeDialogs(...Array(20).fill({ dialog: "message", answer: "ok" }));
    const page = await openPage(browser, origin + "/callbacks.html");
    const consoleText = [];
    page.on("console", (m) => consoleText.push(m.text()));
    await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
    const own = await page.evaluate(() => window.steps.callbackNamed("scenario.uploaded"));
    check(own.settled && own.resolved, "the page's own callback: " + JSON.stringify(own));
    check(await page.evaluate(() => window.received.some((r) => r.event === "uploaded")), "the page's own callback was not called");
    for (const name of ["setTimeout", "constructor.constructor", "__proto__.constructor.constructor", "Function",
                        "scenario.uploaded.call", "scenario.constructor.constructor"]) {
      const r = await page.evaluate((n) => window.steps.callbackNamed(n), name);
      check(r.settled, `${name}: the upload's call did not settle`);
      check(consoleText.some((t) => t.includes("no function of the page's own named " + name)), `${name} was not refused`);
    }
    await new Promise((r) => setTimeout(r, 500));
    const errors = await page.evaluate(() => window.pageErrors);
    check(errors.length === 0, "a callback's text ran as script: " + errors.join("; "));
    check(!consoleText.some((t) => /SyntaxError|Unexpected/.test(t)), "a callback's text was compiled: " + consoleText.join("\n"));
    await page.close();
  },
  async filePage(browser) {
    // The extension serves no file page: a downloaded HTML file gets no gate.
    const file = path.join(work, "downloaded.html");
    fs.writeFileSync(file, "<!doctype html><title>downloaded</title><p>a file</p>");
    const page = await browser.newPage();
    await page.goto("file://" + file);
    await new Promise((r) => setTimeout(r, 1000));
    const gate = await page.evaluate(() => typeof window.BidhavenGate);
    check(gate === "undefined", "a file page got BidhavenGate");
    await page.close();
  },
  async window() {
    // `scripts/demo --desktop` opens its page in a window: the scenario in a run of its own,
    // not headless, on this display or else on a virtual one.
    if (windowed) return { skip: "already in a window" };
    const xvfb = spawnSync("sh", ["-c", "command -v xvfb-run"]).status === 0;
    if (!process.env.DISPLAY && !xvfb) return { skip: "neither DISPLAY nor xvfb-run" };
    const run = [process.execPath, fileURLToPath(import.meta.url), "--browser", browserName, "--build", build,
                 "--window", "--case", "scenario"];
    const argv = process.env.DISPLAY ? run : ["xvfb-run", "-a", ...run];
    const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], timeout: 300_000 });
    let out = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { out += d; });
    const status = await new Promise((r) => child.on("close", (code, signal) => r(code ?? signal)));
    check(status === 0 && out.includes(`PASS ${browserName} scenario`),
          `the windowed run (${argv.join(" ")}) ended with ${status}:\n${out}`);
    console.log(`  ${process.env.DISPLAY ? "on DISPLAY " + process.env.DISPLAY : "under xvfb-run"}: ` +
                out.split("\n").filter((l) => l.startsWith("PASS")).join("; "));
  },
  async bench(browser) {
    const page = await openPage(browser, origin + "/gate.html");
    await page.evaluate(() => window.BidhavenGate.CreatePluginDisp("Kel.BidhavenHelper", "scenario"));
    const times = await page.evaluate(() => window.steps.roundTrips(200));
    times.sort((x, y) => x - y);
    console.log(`BENCH ${browserName} small call UpdateAttachmentInfos("[]"): median ${times[100].toFixed(2)} ms, ` +
                `p90 ${times[180].toFixed(2)} ms (goal: median at most 5 ms)`);
    // One letter repeated (deflates to almost nothing), item lines as a large tender's draft
    // has them, and text that does not deflate.
    const kinds = ["repeated", "items", "random"];
    writeDialogs(...kinds.flatMap((kind) => {
      const file = path.join(work, "bench-draft-" + kind);
      return [{ dialog: "file-save", answer: file }, ...Array(5).fill({ dialog: "file-open", answer: file + ".tender" })];
    }));
    for (const kind of kinds) {
      const loads = [];
      const saved = await page.evaluate((k) => window.steps.saveAndLoad(5 * 1024 * 1024, k), kind);
      check(saved.same, `the 5 MB draft (${kind}) did not come back whole`);
      for (let i = 0; i < 4; i++) {
        loads.push(await page.evaluate(async () => {
          const t = performance.now();
          await window.BidhavenGate.LoadProposal();
          return performance.now() - t;
        }));
      }
      loads.sort((x, y) => x - y);
      console.log(`BENCH ${browserName} LoadProposal of a 5 MB draft (${kind}): median ${loads[2].toFixed(1)} ms ` +
                  `(goal: at most 150 ms)`);
    }
    await page.close();
  },
};

let failed = 0;
const browser = await launch();
try {
  for (const [name, fn] of Object.entries(cases)) {
    if (only.length ? !only.includes(name) : name === "bench") continue;
    try {
      const outcome = await fn(browser);
      console.log(outcome?.skip ? `SKIP ${browserName} ${name}: ${outcome.skip}` : `PASS ${browserName} ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${browserName} ${name}: ${e.stack || e}`);
      if (fs.existsSync(transcript)) console.log("  transcript: " + fs.readFileSync(transcript, "utf8"));
    }
  }
} finally {
  await browser.close();
  server.close();
}
if (!process.env.BIDHAVEN_KEEP_TEST_ROOT) fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
