// Starting Debian's chromium or firefox-esr under puppeteer-core with our extension and a
// native host manifest, shared by the browser tests and the demo.
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

export const HOST = "kel.bidhaven.nmhost";

// Puts the host manifest where this browser looks for a user's own: Chromium in its profile,
// Firefox in $HOME (the `home` the browser is started with). The browsers find it by the
// host's name, so the file takes the name the manifest gives.
export function placeHostManifest(browserName, manifestText, { profile, home }) {
  const dir = browserName === "chromium" ? path.join(profile, "NativeMessagingHosts")
                                         : path.join(home, ".mozilla/native-messaging-hosts");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, JSON.parse(manifestText).name + ".json"), manifestText);
}

// `env` reaches the native host too: the browser passes its environment to the host it starts.
// `acceptInsecureCerts` is for a site whose certificate comes from a private CA the browser's
// own store does not hold. `chromiumArgs` and `firefoxPrefs` add to the browser's own settings
// (a test resolving a made-up host name to loopback, say).
export async function launchBrowser(browserName, { env, profile, extension, headless = true, acceptInsecureCerts = false,
                                                   chromiumArgs = [], firefoxPrefs = {} }) {
  if (browserName === "chromium") {
    return puppeteer.launch({
      executablePath: "/usr/bin/chromium",
      headless,
      env,
      userDataDir: profile,
      pipe: true,
      acceptInsecureCerts,
      enableExtensions: [extension],
      args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--disable-gpu", "--disable-quic", ...chromiumArgs],
    });
  }
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless,
    env,
    userDataDir: profile,
    acceptInsecureCerts,
    extraPrefsFirefox: { "extensions.enabledScopes": 15, "xpinstall.signatures.required": false, ...firefoxPrefs },
  });
  await browser.installExtension(extension);
  return browser;
}
