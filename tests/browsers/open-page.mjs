// Opens one page in Debian's chromium or firefox-esr with the extension and the native host
// as the package installed them into a machine root, and prints the page's console until the
// page closes itself (or the vendor closes it, in a window).
//   node open-page.mjs --browser chromium|firefox --root ROOT --url URL [--window] [--timeout S]
// The browser's environment (BIDHAVEN_ROOT, the dialog script, SSL_CERT_FILE...) reaches the
// host it starts. Exit status 0 when the page ended in time.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { HOST, launchBrowser, placeHostManifest } from "./browser.mjs";

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 ? args[i + 1] : fallback;
};
const browserName = opt("browser", "chromium");
const root = path.resolve(opt("root", "/"));
const url = new URL(opt("url", ""));
const seconds = Number(opt("timeout", "300"));
const inWindow = args.includes("--window");

// An absolute path of the installed system, as it lies inside the root; a link inside the
// root points at where the package put its target, which is inside the root too.
const inRoot = (p) => path.join(root, p);
function readInstalled(p) {
  const at = inRoot(p);
  const link = fs.lstatSync(at).isSymbolicLink() ? fs.readlinkSync(at) : null;
  return fs.readFileSync(link && path.isAbsolute(link) ? inRoot(link) : at, "utf8");
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), `bidhaven-page-${browserName}-`));
const home = path.join(work, "home");
const profile = path.join(work, "profile");
fs.mkdirSync(home);
fs.mkdirSync(profile);

// The installed host manifest, naming the host installed in the root.
const manifestAt = browserName === "chromium" ? `/etc/chromium/native-messaging-hosts/${HOST}.json`
                                              : `/usr/lib/mozilla/native-messaging-hosts/${HOST}.json`;
const hostManifest = JSON.parse(readInstalled(manifestAt));
hostManifest.path = inRoot(hostManifest.path);
placeHostManifest(browserName, JSON.stringify(hostManifest), { profile, home });

// The installed extension. Its pages are the site's own address and loopback; a deployment
// whose site lives elsewhere (the demo's site on https://localhost) adds that address, as it
// adds it to the plug-in's list. The copy leaves the installed files as the package made them.
const installedExtension = browserName === "chromium"
  ? path.join(inRoot("/usr/share/chromium/extensions"), fs.readdirSync(inRoot("/usr/share/chromium/extensions"))[0])
  : (() => {
      const apps = inRoot("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}");
      return path.join(apps, fs.readdirSync(apps)[0]);
    })();
const extension = path.join(work, "extension");
fs.cpSync(installedExtension, extension, { recursive: true });
const extManifest = JSON.parse(fs.readFileSync(path.join(extension, "manifest.json"), "utf8"));
const sitePattern = `${url.protocol}//${url.hostname}/*`;
let added = false;
for (const script of extManifest.content_scripts) {
  if (!script.matches.includes(sitePattern)) script.matches.push(sitePattern), added = true;
}
fs.writeFileSync(path.join(extension, "manifest.json"), JSON.stringify(extManifest, null, 2));
// The host serves only the pages the extension does: the machine's setting for it lists the
// added address as well (the extension copy and the host's list are one deployment's).
if (added) {
  const settings = inRoot("/etc/bidhaven/nmhost.config");
  const listed = fs.existsSync(settings) ? fs.readFileSync(settings, "utf8").split("\n").map((l) => l.trim()) : [];
  if (!listed.includes(sitePattern)) {
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.appendFileSync(settings, sitePattern + "\n");
  }
}

const env = { ...process.env, HOME: home };
let status = 1;
const browser = await launchBrowser(browserName, {
  env, profile, extension, headless: !inWindow, acceptInsecureCerts: true,
});
try {
  const page = await browser.newPage();
  const ended = new Promise((resolve) => {
    page.on("close", resolve);
    browser.on("disconnected", resolve);
    // A page closing itself is not always allowed to (a tab the browser opened); it says so.
    page.on("console", (m) => {
      if (m.text() === "[browser] the page closed itself") resolve();
      else console.log(m.text());
    });
  });
  await page.evaluateOnNewDocument(() => {
    const close = window.close.bind(window);
    window.close = () => {
      console.log("[browser] the page closed itself");
      close();
    };
  });
  await page.goto(url.href);
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve("late"), seconds * 1000); });
  const how = await Promise.race([ended, late]);
  clearTimeout(timer);
  if (how === "late") console.log(`[browser] the page did not end within ${seconds} s`);
  else status = 0;
} finally {
  if (browser.connected) await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
