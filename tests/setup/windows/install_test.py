#!/usr/bin/env python3
"""The Windows installation under Wine, in a fresh prefix of its own: Pakrun.exe installs
silently; the registrations are all there; a downgrade is refused; a repair puts back a lost
file and keeps an edited setting; removal leaves only the user's logs; a package that fails
before it commits leaves the machine as it was; an earlier build is replaced by an upgrade,
settings kept.

  install_test.py BIN_DIR SETUP_MSI MSI_MANIFEST MSI_PY WORK_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

BIN, MSI, MANIFEST, MSI_PY, WORK = (os.path.abspath(a) for a in sys.argv[1:6])
PREFIX = os.path.join(WORK, "wineprefix")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
PRODUCT_CODE = "{66596D63-E4D0-42B8-AF77-31183C345632}"
FOLDER = "C:\\Program Files\\Kel Bidhaven\\"
UNIX_FOLDER = os.path.join(PREFIX, "drive_c", "Program Files", "Kel Bidhaven")
UNINSTALL = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
CLASSES = "HKEY_LOCAL_MACHINE\\Software\\Classes\\"
HKLM = "HKEY_LOCAL_MACHINE\\Software\\"
WOW64_INTERFACE = (CLASSES + "Wow6432Node\\Interface\\", HKLM + "Wow6432Node\\Classes\\Interface\\")
NEWER = "Unable to install because a newer version of this product is already installed."
ERROR_INSTALL_FAILURE = 1603

# The rows the machine must have once the product is installed: (key, value name or "" for the
# key's own value, data). Keys are as the registry shows them for a per-machine installation.
AUTOMATION = "{00020424-0000-0000-C000-000000000046}"
HELPER = CLASSES + "CLSID\\{C3ACCEC0-47C2-39D9-870C-22E2D319206D}"
HELPER_IFACE = CLASSES + "Interface\\{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}"
SHIM = CLASSES + "CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}"
HOST = CLASSES + "CLSID\\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}"
OCX_LIB = "{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"
NPAPI = HKLM + "MozillaPlugins\\@KelBidhaven/npgate"
NMHOST = "kel.bidhaven.nmhost"
ROWS = [
    (NPAPI, "ProductName", "Aldmere - Bidhaven (Client Components)"),
    (NPAPI, "Path", FOLDER + "npgate.dll"),
    (NPAPI, "Vendor", "Aldmere"),
    (NPAPI, "Version", "1.0.0.1"),
    (HELPER, "", "Kel.Bidhaven.WebPagePlugin.BidhavenHelper"),
    (HELPER + "\\InprocServer32", "", FOLDER + "Kel.Bidhaven.WebPagePlugin.dll"),
    (HELPER + "\\InprocServer32", "ThreadingModel", "Both"),
    (HELPER + "\\ProgId", "", "Kel.BidhavenHelper"),
    (CLASSES + "Kel.BidhavenHelper", "", "Kel.Bidhaven.WebPagePlugin.BidhavenHelper"),
    (CLASSES + "Kel.BidhavenHelper\\CLSID", "", "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}"),
    (HELPER_IFACE, "", "_BidhavenHelper"),
    (HELPER_IFACE + "\\TypeLib", "", "{78F2A766-8509-48DC-8E80-2E3B9782737C}"),
    (HELPER_IFACE + "\\TypeLib", "Version", "1.0"),
    (HELPER_IFACE + "\\ProxyStubClsid", "", AUTOMATION),
    (HELPER_IFACE + "\\ProxyStubClsid32", "", AUTOMATION),
    (CLASSES + "TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}\\1.0", "", "Kel_Bidhaven_WebPagePlugin"),
    (CLASSES + "TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}\\1.0\\0\\win64", "",
     FOLDER + "Kel.Bidhaven.WebPagePlugin.tlb"),
    (CLASSES + "TypeLib\\" + OCX_LIB + "\\1.0\\0\\win64", "", FOLDER + "Ocxgate.dll"),
    (HOST, "", "PluginHost Class"),
    (HOST + "\\InprocServer32", "", FOLDER + "Ocxgate.dll"),
    (HOST + "\\InprocServer32", "ThreadingModel", "Apartment"),
    (HOST + "\\Programmable", None, None),
    (HOST + "\\TypeLib", "", OCX_LIB),
    (HOST + "\\Version", "", "1.0"),
    (CLASSES + "CorvaneSoftware.SimpleShim.1", "", "SimpleShim Class"),
    (CLASSES + "CorvaneSoftware.SimpleShim.1\\CLSID", "", "{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}"),
    (CLASSES + "CorvaneSoftware.SimpleShim", "", "SimpleShim Class"),
    (CLASSES + "CorvaneSoftware.SimpleShim\\CurVer", "", "CorvaneSoftware.SimpleShim.1"),
    (SHIM, "", "SimpleShim Class"),
    (SHIM + "\\ProgID", "", "CorvaneSoftware.SimpleShim.1"),
    (SHIM + "\\VersionIndependentProgID", "", "CorvaneSoftware.SimpleShim"),
    (SHIM + "\\Programmable", None, None),
    (SHIM + "\\InprocServer32", "", FOLDER + "Ocxgate.dll"),
    (SHIM + "\\InprocServer32", "ThreadingModel", "Apartment"),
    (SHIM + "\\Control", None, None),
    (SHIM + "\\ToolboxBitmap32", "", FOLDER + "Ocxgate.dll, 106"),
    (SHIM + "\\MiscStatus", "", "0"),
    (SHIM + "\\MiscStatus\\1", "", "131473"),
    (SHIM + "\\TypeLib", "", OCX_LIB),
    (SHIM + "\\Version", "", "1.0"),
    (CLASSES + "Interface\\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}\\ProxyStubClsid32", "", AUTOMATION),
    (CLASSES + "Interface\\{2F415773-D96D-4F2C-BF12-D3F3F740A743}\\TypeLib", "", OCX_LIB),
    (HKLM + "Google\\Chrome\\NativeMessagingHosts\\" + NMHOST, "", FOLDER + NMHOST + ".json"),
    (HKLM + "Microsoft\\Edge\\NativeMessagingHosts\\" + NMHOST, "", FOLDER + NMHOST + ".json"),
    (HKLM + "Chromium\\NativeMessagingHosts\\" + NMHOST, "", FOLDER + NMHOST + ".json"),
    (HKLM + "Mozilla\\NativeMessagingHosts\\" + NMHOST, "", FOLDER + NMHOST + ".firefox.json"),
]
# What the install folder must hold: the shims, the helper with its type library, logging
# configuration and settings, the native-messaging host, the package checker, the pictures.
# (The data-model, certificate, ZIP and hosting libraries are linked into these on Windows.)
PRODUCT_FILES = {"npgate.dll", "npgate.config", "Ocxgate.dll", "Kel.Bidhaven.WebPagePlugin.dll",
                 "Kel.Bidhaven.WebPagePlugin.tlb", "Kel.Bidhaven.WebPagePlugin.settings", "nlog.config",
                 "nmhost.exe", "bhverify.exe", "TreskSetupBanner.jpg", "Tresk32.ico"}
NLOG = ["folder = %LOCALAPPDATA%\\Kel.Bidhaven\\log", "file = Bidhaven.log", "archiveAboveSize = 81920",
        "archiveFileName = Bidhaven.{#####}.log", "maxArchiveFiles = 20", "minLevel = Info"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*args, env=None, check=True):
    return subprocess.run(["wine", *args], env=env or ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", timeout=600, check=check)


def registry(env=None):
    """HKLM\\Software as {key: {value name: data}}, read from the registry's own export."""
    env = env or ENV
    out = os.path.join(env["WINEPREFIX"], "export.reg")
    wine("reg", "export", "HKLM\\Software", windows_path(out), "/y", env=env)
    with open(out, "rb") as f:
        text = f.read().decode("utf-16")
    keys = {}
    current = None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1].lower(), {})
        elif current is not None and "=" in line and line.endswith('"'):
            name, _, data = line.partition("=")
            if data.startswith('"'):
                name = "" if name == "@" else name.strip('"').replace('\\\\', '\\')
                current[name.lower()] = data[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return keys


def registrar_rows():
    """What the libraries' own registration entry points write, as `regsvr32` runs them, in a
    fresh prefix of its own with the libraries where the package puts them: {key: {name: data}}
    of the keys and values they add."""
    env = dict(ENV, WINEPREFIX=os.path.join(WORK, "registrars"))
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    folder = os.path.join(env["WINEPREFIX"], "drive_c", "Program Files", "Kel Bidhaven")
    os.makedirs(folder)
    with open(MANIFEST) as f:
        files = [p for p in json.load(f)["files"] if p]
    for path in files:
        shutil.copy(path, folder)
    registrars = [os.path.basename(p) for p in files if p.lower().endswith(".dll") and b"DllRegisterServer" in
                  subprocess.run(["x86_64-w64-mingw32-objdump", "-p", p], stdout=subprocess.PIPE, check=True).stdout]
    before = registry(env)
    for name in registrars:
        done = wine("regsvr32", "/s", FOLDER + name, env=env, check=False)
        assert done.returncode == 0, "regsvr32 %s: %d %s" % (name, done.returncode, done.stdout)
    added = {}
    for key, values in registry(env).items():
        old = before.get(key)
        new = {n: d for n, d in values.items() if old is None or old.get(n) != d}
        if old is None or new:
            added[key] = new
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)  # a prefix is hundreds of MB
    return registrars, added


class Run:
    """One run of the launcher: what it wrote to its result file."""

    def __init__(self, folder):
        self.folder = folder
        self.result = os.path.join(folder, "result.txt")

    def read(self, done=None):
        # No result file means the launcher never got to write it: say what wine said.
        if done is not None and not os.path.exists(self.result):
            raise AssertionError("the launcher wrote no result (wine exit status %d): %s"
                                 % (done.returncode, done.stdout.strip() or "no output"))
        values = {}
        with open(self.result, encoding="utf-8") as f:
            for line in f.read().splitlines():
                k, _, v = line.partition("=")
                values[k] = v
        return int(values["exit"]), values.get("step", "")


runs = 0


def launch(msi, *args):
    """setup.exe with `msi` beside it, silently; its own reading of the installer's exit code."""
    global runs
    runs += 1
    folder = os.path.join(WORK, "run%d" % runs)
    os.makedirs(folder)
    shutil.copy(os.path.join(BIN, "setup.exe"), folder)
    shutil.copy(msi, os.path.join(folder, "Setup.msi"))
    run = Run(folder)
    env = dict(ENV, BIDHAVEN_SETUP_RESULT=windows_path(run.result))
    done = wine(os.path.join(folder, "setup.exe"), "/silent", *args, env=env, check=False)
    return run.read(done)


def installed_version(keys):
    for key, values in keys.items():
        if key.startswith(UNINSTALL.lower()) and values.get("displayname") == "Aldmere - Bidhaven (Client Components)":
            return values.get("displayversion")
    return None


def user_log_folder():
    users = glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Local"))
    users = [u for u in users if "Public" not in u]
    return os.path.join(users[0], "Kel.Bidhaven", "log")


class WindowsInstallation(unittest.TestCase):
    # One prefix for all cases, which run in name order: those before test_whole_road find the
    # machine without the product, test_window after it finds it installed.
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        subprocess.run(["wineboot", "-i"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        cls.variants = {}
        for name, extra in [("0.9.0", ["--version", "0.9.0"]), ("fail", ["--fail-before-commit"])]:
            out = os.path.join(WORK, "Setup-%s.msi" % name)
            subprocess.run([sys.executable, MSI_PY, "--manifest", MANIFEST, "--out", out, *extra], check=True)
            cls.variants[name] = out
        cls.registrars, cls.registrar_rows = registrar_rows()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=ENV, check=False)

    def assertRows(self, keys, present):
        for key, name, data in ROWS:
            values = keys.get(key.lower())
            if not present:
                self.assertTrue(values is None or name is None or name.lower() not in values,
                                "left behind: %s [%s]" % (key, name))
                continue
            self.assertIsNotNone(values, "missing key " + key)
            if name is not None:
                self.assertEqual(values.get(name.lower()), data, "%s [%s]" % (key, name))

    def assertRegistrarRows(self, keys):
        # The package writes as rows what each library's own registration writes: a row the
        # package lacks would leave a class, interface or type library unfindable.
        self.assertEqual(sorted(self.registrars), ["Kel.Bidhaven.WebPagePlugin.dll", "Ocxgate.dll"])
        self.assertTrue(self.registrar_rows, "the registrars wrote nothing")
        for key, values in self.registrar_rows.items():
            if key.startswith(tuple(k.lower() for k in WOW64_INTERFACE)):
                continue  # Windows keeps one Interface key for both views; Wine copies it itself
            self.assertTrue(key in keys, "the package lacks the key " + key)
            for name, data in values.items():
                if name == "" and key.endswith("\\helpdir"):  # a folder, with or without its final separator
                    self.assertEqual(keys[key].get(name, "").rstrip("\\"), data.rstrip("\\"), key)
                elif name == "" and key.endswith("\\flags"):
                    # Wine's registration adds "has a disk image" (8) to every library it loads;
                    # the library's own flags are the rest.
                    self.assertEqual(keys[key].get(name), str(int(data) & ~8), key)
                else:
                    self.assertEqual(keys[key].get(name), data, "%s [%s]" % (key, name or "(default)"))

    def assertInstalledFiles(self):
        # Every file the build lists, and the host's manifests: nothing dropped on the way; and
        # the product's own files among them, so a program left out of the list is seen too.
        with open(MANIFEST) as f:
            listed = {os.path.basename(p) for p in json.load(f)["files"] if p}
        present = set(os.listdir(UNIX_FOLDER))
        self.assertEqual(listed | {NMHOST + ".json", NMHOST + ".firefox.json"}, present)
        self.assertLessEqual(PRODUCT_FILES, present)
        with open(os.path.join(UNIX_FOLDER, "nlog.config")) as f:
            nlog = f.read()
        for line in NLOG:
            self.assertIn(line, nlog)
        with open(os.path.join(UNIX_FOLDER, NMHOST + ".json")) as f:
            chromium = json.load(f)
        self.assertEqual(chromium["name"], NMHOST)
        self.assertEqual(chromium["type"], "stdio")
        self.assertTrue(chromium["allowed_origins"][0].startswith("chrome-extension://"))
        with open(os.path.join(UNIX_FOLDER, NMHOST + ".firefox.json")) as f:
            self.assertEqual(json.load(f)["allowed_extensions"], ["nmhost@bidhaven.example"])

    def test_whole_road(self):
        # Pakrun writes both files into a fresh temporary folder and starts the launcher there,
        # which installs; the launcher's result file says when it is done.
        folder = self.pakrun("Pakrun.exe")
        self.assertEqual(sorted(os.listdir(folder)), ["Setup.log", "Setup.msi", "setup.exe"])
        for name, built in [("setup.exe", os.path.join(BIN, "setup.exe")), ("Setup.msi", MSI)]:
            with open(os.path.join(folder, name), "rb") as a, open(built, "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        keys = registry()
        self.assertRows(keys, present=True)
        self.assertRegistrarRows(keys)
        self.assertEqual(installed_version(keys), "1.0.0")
        self.assertInstalledFiles()

        # An earlier version is refused, and nothing changes.
        code, step = launch(self.variants["0.9.0"])
        self.assertEqual(code, ERROR_INSTALL_FAILURE)
        self.assertEqual(step, "checking the installed version")
        keys = registry()
        self.assertEqual(installed_version(keys), "1.0.0")
        self.assertRows(keys, present=True)

        # A repair puts back a lost file and keeps an administrator's edit of a setting.
        settings = os.path.join(UNIX_FOLDER, "Kel.Bidhaven.WebPagePlugin.settings")
        with open(settings, "a") as f:
            f.write("LoopbackPorts = 8443\r\n")
        os.remove(os.path.join(UNIX_FOLDER, "nlog.config"))
        self.assertEqual(launch(MSI), (0, ""))
        self.assertInstalledFiles()
        with open(settings) as f:
            self.assertIn("LoopbackPorts = 8443", f.read())

        # Removal leaves the user's logs and nothing else of ours.
        logs = user_log_folder()
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "Bidhaven.log"), "w") as f:
            f.write("2027-01-05 01:00:00.0000 Info [  123/  1] BidhavenHelper Info started \r\n")
        self.assertEqual(launch(MSI, "/remove"), (0, ""))
        keys = registry()
        self.assertRows(keys, present=False)
        self.assertIsNone(installed_version(keys))
        self.assertFalse(os.path.exists(UNIX_FOLDER), os.listdir(UNIX_FOLDER) if os.path.exists(UNIX_FOLDER) else "")
        self.assertTrue(os.path.exists(os.path.join(logs, "Bidhaven.log")))

        # A package that fails after every file and row is in place rolls all of it back.
        code, step = launch(self.variants["fail"])
        self.assertEqual(code, ERROR_INSTALL_FAILURE)
        self.assertEqual(step, "the installer's step InjectedFailure")
        keys = registry()
        self.assertRows(keys, present=False)
        self.assertIsNone(installed_version(keys))
        self.assertFalse(os.path.exists(UNIX_FOLDER))

        # An earlier build, upgraded: the earlier one is gone, the edited setting stays.
        self.assertEqual(launch(self.variants["0.9.0"]), (0, ""))
        self.assertEqual(installed_version(registry()), "0.9.0")
        with open(settings, "a") as f:
            f.write("LoopbackPorts = 9443\r\n")
        self.assertEqual(launch(MSI), (0, ""))
        keys = registry()
        versions = [v.get("displayversion") for k, v in keys.items()
                    if k.startswith(UNINSTALL.lower()) and v.get("displayname", "").startswith("Aldmere")]
        self.assertEqual(versions, ["1.0.0"])
        self.assertRows(keys, present=True)
        with open(settings) as f:
            self.assertIn("LoopbackPorts = 9443", f.read())

        # The string table names the launcher: a Pakrun whose string 105 says "install.exe"
        # writes and starts it under that name (here it repairs).
        folder = self.pakrun("pakrun_renamed_launcher.exe")
        self.assertEqual(sorted(os.listdir(folder)), ["Setup.log", "Setup.msi", "install.exe"])
        self.assertRows(registry(), present=True)

    @unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("xdotool"), "needs a display and xdotool")
    def test_window(self):
        # Started as Pakrun starts it (no command line), the launcher shows its window while the
        # installer runs and then the outcome in a message box, which a person closes.
        folder = os.path.join(WORK, "interactive")
        os.makedirs(folder)
        shutil.copy(os.path.join(BIN, "setup.exe"), folder)
        shutil.copy(MSI, os.path.join(folder, "Setup.msi"))
        result = os.path.join(folder, "result.txt")
        env = dict(ENV, BIDHAVEN_SETUP_RESULT=windows_path(result))
        env.pop("BIDHAVEN_SETUP_SILENT", None)
        launcher = subprocess.Popen(["wine", os.path.join(folder, "setup.exe")], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 300
            box = ""
            while time.monotonic() < deadline and not box:
                time.sleep(0.3)
                if os.path.exists(result):
                    box = subprocess.run(["xdotool", "search", "--name", "Client Components\\) Setup"],
                                         stdout=subprocess.PIPE, text=True).stdout.split()
            self.assertTrue(box, "no outcome box")
            for window in box:
                subprocess.run(["xdotool", "key", "--window", window, "Return"], check=False)
            self.assertEqual(launcher.wait(timeout=120), 0)
        finally:
            if launcher.poll() is None:
                launcher.kill()
        run = Run(folder)
        self.assertEqual(run.read(), (0, ""))
        self.assertRows(registry(), present=True)

    def test_launcher_refusals(self):
        # What stops the launcher before the installer runs, with the installer's own codes.
        cases = [
            ("no package beside it", None, [], 1619, "opening the installation package"),
            ("an unknown option", MSI, ["/target", "C:\\x"], 1639, "reading the command line"),
        ]
        for what, msi, args, code, step in cases:
            with self.subTest(what):
                global runs
                runs += 1
                folder = os.path.join(WORK, "refusal%d" % runs)
                os.makedirs(folder)
                shutil.copy(os.path.join(BIN, "setup.exe"), folder)
                if msi:
                    shutil.copy(msi, os.path.join(folder, "Setup.msi"))
                run = Run(folder)
                env = dict(ENV, BIDHAVEN_SETUP_RESULT=windows_path(run.result))
                done = wine(os.path.join(folder, "setup.exe"), "/silent", *args, env=env, check=False)
                self.assertEqual(run.read(done), (code, step))
                self.assertIsNone(installed_version(registry()))

    @unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("xdotool"), "needs a display and xdotool")
    def test_damaged_pakrun(self):
        # Without its package Pakrun shows the "Setup Error" box, writes nothing, starts nothing,
        # and ends with exit code 0 once the box is closed.
        before = set(temp_folders())
        pakrun = subprocess.Popen(["wine", os.path.join(BIN, "pakrun_without_package.exe")], env=ENV,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            box = []
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and not box and pakrun.poll() is None:
                time.sleep(0.3)
                box = subprocess.run(["xdotool", "search", "--name", "^Setup Error$"], stdout=subprocess.PIPE,
                                     text=True).stdout.split()
            self.assertTrue(box, "no error box")
            for window in box:
                subprocess.run(["xdotool", "key", "--window", window, "Return"], check=False)
            self.assertEqual(pakrun.wait(timeout=120), 0)
        finally:
            if pakrun.poll() is None:
                pakrun.kill()
        # A folder may be made before the first resource is looked for; no file is in it.
        for folder in set(temp_folders()) - before:
            self.assertEqual(os.listdir(folder), [])

    def pakrun(self, program):
        """Runs a Pakrun silently and waits for its launcher: the folder it made."""
        before = set(temp_folders())
        result = os.path.join(WORK, program + "-result.txt")
        env = dict(ENV, BIDHAVEN_SETUP_SILENT="1", BIDHAVEN_SETUP_RESULT=windows_path(result))
        done = wine(os.path.join(BIN, program), env=env, check=False)
        self.assertEqual(done.returncode, 0, done.stdout)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                with open(result, encoding="utf-8") as f:
                    if f.read().endswith("\n"):  # the launcher's last step, both lines written
                        break
            except OSError:
                pass
            time.sleep(0.2)
        run = Run(WORK)
        run.result = result
        self.assertEqual(run.read(), (0, ""))
        made = sorted(set(temp_folders()) - before)
        self.assertEqual(len(made), 1, made)
        return made[0]


def temp_folders():
    users = os.path.join(PREFIX, "drive_c", "users", "*")
    return glob.glob(os.path.join(users, "Temp", "setup*")) + glob.glob(
        os.path.join(users, "AppData", "Local", "Temp", "setup*"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
