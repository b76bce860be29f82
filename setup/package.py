#!/usr/bin/env python3
"""Builds the installed package: a Debian package of the product's install folder.

  package.py --manifest MANIFEST.json --out PACKAGE.deb [--version V] [--stage DIR]

The manifest (written by setup/CMakeLists.txt) names the product identity, the files of the
install folder and the roles of some of them (the plug-in, the helper component, the tools
that register them). Every shared library those files need that lies in one of the build's
library folders is carried along into the install folder, so the product's libraries are
private to it (they find each other through RUNPATH $ORIGIN); every other library comes from
a Debian package named in Depends:, found with dpkg-shlibdeps.

--version builds the same content under another version (tests build lower and higher ones);
the recorded product version follows it.

--firefox-xpi SIGNED.xpi (or the manifest's "firefoxXpi") installs the Firefox extension as
that file, signed by addons.mozilla.org, instead of the unsigned folder: Firefox ESR loads only
signed extensions. The file must hold this build's extension files unchanged and a signature.

--store-update-url STORE=URL (or the manifest's "storeUpdateUrls") gives the update address of
a store, "chrome" or "edge": the browsers that take the extension from it get an
external-extension file naming it, which offers the extension once (never forces it). Empty:
no such file.

  package.py --from PACKAGE.deb --out OTHER.deb --version V [--drop FILE]... [--broken TOOL]...

makes a copy of a built package under another version at once (without the install folder's
FILE, with its program TOOL replaced by one that always fails), for tests. --failing-call
TOOL=N instead lets the program work except on its Nth call (counted in the install folder's
.TOOL.calls), a passing fault.
"""
import argparse
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

ELF_MAGIC = b"\x7fELF"


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == ELF_MAGIC


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            libs.append(line[line.index("[") + 1:line.rindex("]")])
    return libs


def private_closure(files, library_dirs):
    """The files plus every library they need (transitively) found in the build's folders."""
    result = list(files)
    seen = {os.path.basename(f) for f in files}
    queue = [f for f in files if is_elf(f)]
    while queue:
        current = queue.pop()
        for lib in needed_libraries(current):
            if lib in seen:
                continue
            for d in library_dirs:
                candidate = os.path.join(d, lib)
                if os.path.isfile(candidate):
                    seen.add(lib)
                    result.append(candidate)
                    queue.append(candidate)
                    break
    return result


def fill(template, values):
    for key, value in values.items():
        template = template.replace("@" + key + "@", value)
    leftover = re.search(r"@[A-Z_]+@", template)
    if leftover:
        raise SystemExit("package.py: unfilled placeholder in a maintainer script: " + leftover.group(0))
    return template


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def depends(work, package, elf_files):
    """Depends: of the ELF files, from the Debian packages that provide their libraries."""
    if not elf_files:
        return ""
    os.makedirs(os.path.join(work, "debian"), exist_ok=True)
    with open(os.path.join(work, "debian", "control"), "w") as f:
        f.write("Source: %s\n\nPackage: %s\nArchitecture: any\n" % (package, package))
    cmd = ["dpkg-shlibdeps", "-O", "-S" + os.path.join(work, "debian", package)] + ["-e" + p for p in elf_files]
    proc = subprocess.run(cmd, cwd=work, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("package.py: dpkg-shlibdeps failed:\n" + proc.stderr)
    for line in proc.stdout.splitlines():
        if line.startswith("shlibs:Depends="):
            return line.split("=", 1)[1]
    return ""


def copy_package(args):
    work = tempfile.mkdtemp(prefix="bidhaven-package-")
    try:
        tree = os.path.join(work, "tree")
        subprocess.run(["dpkg-deb", "-R", args.from_deb, tree], check=True)
        fields = subprocess.run(["dpkg-deb", "--field", args.from_deb, "Version"], check=True,
                                capture_output=True, text=True).stdout.strip()
        edits = {os.path.join("DEBIAN", "control"): ("Version: " + fields + "\n", "Version: " + args.version + "\n")}
        for name in ("preinst", "postinst", "prerm", "postrm"):
            edits[os.path.join("DEBIAN", name)] = ("\nversion=" + fields + "\n", "\nversion=" + args.version + "\n")
        ini = None
        for dirpath, _, filenames in os.walk(tree):
            if "product.ini" in filenames:
                ini = os.path.relpath(os.path.join(dirpath, "product.ini"), tree)
        edits[ini] = ("ProductVersion=" + fields + "\n", "ProductVersion=" + args.version + "\n")
        for rel, (old, new) in edits.items():
            path = os.path.join(tree, rel)
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        dropped = []
        for name in args.drop or []:
            os.remove(os.path.join(tree, os.path.dirname(ini), name))
            dropped.append(os.path.join(os.path.dirname(ini), name))
        changed = [ini]
        for name in args.broken or []:
            with open(os.path.join(tree, os.path.dirname(ini), name), "w") as f:
                f.write("#!/bin/sh\necho \"%s: this test build always fails\" >&2\nexit 1\n" % name)
            changed.append(os.path.join(os.path.dirname(ini), name))
        for failing in args.failing_call or []:
            name, _, call = failing.partition("=")
            program = os.path.join(tree, os.path.dirname(ini), name)
            os.rename(program, program + ".real")
            with open(program, "w") as f:
                f.write("#!/bin/sh\n"
                        "calls=\"$(dirname \"$0\")/.%s.calls\"\n"
                        "n=$(( $(cat \"$calls\" 2>/dev/null || echo 0) + 1 ))\n"
                        "echo $n > \"$calls\"\n"
                        "if [ $n -eq %d ]; then echo \"%s: call $n of this test build fails\" >&2; exit 1; fi\n"
                        "exec \"$0.real\" \"$@\"\n" % (name, int(call), name))
            os.chmod(program, 0o755)
            changed += [os.path.join(os.path.dirname(ini), name), os.path.join(os.path.dirname(ini), name + ".real")]
        sums = []
        summed = set()
        with open(os.path.join(tree, "DEBIAN", "md5sums")) as f:
            for line in f:
                digest, rel = line.rstrip("\n").split("  ", 1)
                if rel in dropped:
                    continue
                if rel in changed:
                    with open(os.path.join(tree, rel), "rb") as g:
                        digest = hashlib.md5(g.read()).hexdigest()
                sums.append("%s  %s\n" % (digest, rel))
                summed.add(rel)
        for rel in changed:
            if rel not in summed:
                with open(os.path.join(tree, rel), "rb") as g:
                    sums.append("%s  %s\n" % (hashlib.md5(g.read()).hexdigest(), rel))
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as f:
            f.writelines(sums)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Z" + args.compression, "--build", tree, args.out],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---- The browser extension and its native-messaging host ---------------------------------
# Outside the install folder, where the browsers look (nmhost/browsers.json lists them; for
# Debian's chromium and firefox-esr the layout of Debian's own webext-* packages). dpkg owns
# every one of these paths, so removing the package takes them away. A manifest folder under
# /etc, where a regular file would have to be a conffile (kept at removal), gets a link to the
# manifest in the install folder.
# What a signature from addons.mozilla.org adds to an XPI (the PKCS#7 signature and its
# manifests; newer signatures add META-INF/cose.* beside them).
SIGNATURE_FILES = ("META-INF/manifest.mf", "META-INF/mozilla.sf", "META-INF/mozilla.rsa")


def check_signed_xpi(xpi, b):
    """Refuses an XPI that is not signed or does not hold this build's extension unchanged
    (signed from another version, or for another extension id)."""
    how = "; see setup/README.md, \"The Firefox extension\""
    try:
        z = zipfile.ZipFile(xpi)
    except (OSError, zipfile.BadZipFile) as e:
        raise SystemExit("package.py: the Firefox extension %s is not an XPI (a ZIP archive): %s" % (xpi, e))
    with z:
        names = set(z.namelist())
        missing = [n for n in SIGNATURE_FILES if n not in names]
        if missing:
            raise SystemExit("package.py: the Firefox extension %s is not signed (it has no %s)%s"
                             % (xpi, ", ".join(missing), how))
        try:
            gecko = json.loads(z.read("manifest.json")).get("browser_specific_settings", {}).get("gecko", {})
        except (KeyError, ValueError) as e:
            raise SystemExit("package.py: the Firefox extension %s has no readable manifest.json: %s" % (xpi, e))
        if gecko.get("id") != b["geckoId"]:
            raise SystemExit("package.py: the Firefox extension %s is the extension %s, not %s"
                             % (xpi, gecko.get("id"), b["geckoId"]))
        for file in b["extensionFiles"]:
            with open(os.path.join(b["extension"], file), "rb") as f:
                ours = f.read()
            if file not in names or z.read(file) != ours:
                raise SystemExit("package.py: the Firefox extension %s %s this build's %s (signed from another "
                                 "version?)%s" % (xpi, "differs from" if file in names else "lacks", file, how))


def store_update_url(store, url):
    """The store's update address for an external-extension file, or a build error."""
    if not re.fullmatch(r"https://[^\s\"\\]+", url):
        raise SystemExit("package.py: the %s store's update address is not an https address: %r" % (store, url))
    return url


def stage_browser_files(stage, m, folder, xpi=None, store_urls=None):
    """Writes the host's manifests and the extension into the staged package; returns the ids
    of the browsers served and whether the Firefox extension is signed (for the record the
    setup launcher reads). store_urls maps a store ("chrome", "edge") to its update address:
    the browsers that install from it get an external-extension file naming it (none for an
    empty one). That file only offers the extension, which the user may refuse or remove;
    no policy forces it in."""
    files_path = m.get("browserFiles")
    if not files_path or not os.path.isfile(files_path):
        return [], False
    with open(files_path) as f:
        b = json.load(f)
    with open(b["browsers"]) as f:
        browsers = json.load(f)["browsers"]
    values = {"NMHOST_NAME": b["hostName"], "NMHOST_PATH": os.path.join(folder, b["hostProgram"]),
              "NMHOST_CHROMIUM_ID": b["chromiumId"], "NMHOST_GECKO_ID": b["geckoId"]}
    templates = {"chromium": b["chromiumManifest"], "firefox": b["firefoxManifest"]}

    def manifest(family):
        with open(templates[family]) as f:
            text = f.read()
        for k, v in values.items():
            text = text.replace("@%s@" % k, v)
        json.loads(text)  # a template that no longer gives JSON fails the build here
        return text

    def put(relative, text, mode=0o644):
        path = os.path.join(stage, relative.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    name = b["hostName"] + ".json"
    store_urls = {k: v for k, v in (store_urls or {}).items() if v}
    for browser in browsers:
        family = browser["family"]
        for manifest_folder in browser["manifestFolders"]:
            if manifest_folder.startswith("/etc/"):
                inside = os.path.join(folder, family + "-" + name)
                if not os.path.exists(os.path.join(stage, inside.lstrip("/"))):
                    put(inside, manifest(family))
                link = os.path.join(stage, manifest_folder.lstrip("/"), name)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(inside, link)
            else:
                put(os.path.join(manifest_folder, name), manifest(family))
                # The install folder keeps a copy too, from which a check of the
                # installation puts a lost one back.
                put(os.path.join(folder, family + "-" + name), manifest(family))
        url = store_urls.get(browser["store"]) if browser["store"] else None
        if browser["externalExtensionFolder"] and url:
            put(os.path.join(browser["externalExtensionFolder"], b["chromiumId"] + ".json"),
                json.dumps({"external_update_url": store_update_url(browser["store"], url)}, indent=2) + "\n")
        target = browser["extensionFolder"]
        if not target:
            continue
        if family == "chromium":
            destination = os.path.join(target, b["extensionFolder"])
        elif xpi:
            # Firefox takes a system-wide extension as a folder or as an XPI named after its
            # id; its signature check covers both, so only a signed XPI makes it load in a
            # stock Firefox ESR. The unsigned folder stays for deployments that turn the check off.
            check_signed_xpi(xpi, b)
            installed = os.path.join(stage, target.lstrip("/"), b["geckoId"] + ".xpi")
            os.makedirs(os.path.dirname(installed), exist_ok=True)
            shutil.copyfile(xpi, installed)
            os.chmod(installed, 0o644)
            continue
        else:
            destination = os.path.join(target, b["geckoId"])
        for file in b["extensionFiles"]:
            with open(os.path.join(b["extension"], file)) as f:
                put(os.path.join(destination, file), f.read())
    return [browser["id"] for browser in browsers], bool(xpi)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest")
    ap.add_argument("--from", dest="from_deb")
    ap.add_argument("--drop", action="append")
    ap.add_argument("--broken", action="append", help="a program of the install folder replaced by one that fails")
    ap.add_argument("--failing-call", action="append", metavar="TOOL=N",
                    help="a program of the install folder that fails on its Nth call only")
    ap.add_argument("--firefox-xpi", help="the Firefox extension signed by addons.mozilla.org")
    ap.add_argument("--store-update-url", action="append", metavar="STORE=URL",
                    help="the update address of the store (chrome, edge) the browser installs the extension from")
    ap.add_argument("--out", required=True)
    ap.add_argument("--version")
    ap.add_argument("--stage")
    ap.add_argument("--compression", default="xz", help="dpkg-deb's -Z: xz, gzip, zstd or none")
    args = ap.parse_args()
    if args.from_deb:
        if not args.version:
            ap.error("--from needs --version")
        return copy_package(args)
    if not args.manifest:
        ap.error("--manifest or --from is required")

    with open(args.manifest) as f:
        m = json.load(f)
    version = args.version or m["version"]
    package = m["package"]
    folder = m["installFolder"]  # "/opt/Kel Bidhaven"

    work = tempfile.mkdtemp(prefix="bidhaven-package-")
    try:
        stage = os.path.join(work, "debian", package)
        target = os.path.join(stage, folder.lstrip("/"))
        os.makedirs(target)

        files = [p for p in m["files"] if p]
        missing = [p for p in files if not os.path.isfile(p)]
        if missing:
            raise SystemExit("package.py: files of the install folder are missing: " + ", ".join(missing))
        elf_installed = []
        for src in private_closure(files, m["libraryDirs"]):
            dst = os.path.join(target, os.path.basename(src))
            shutil.copyfile(src, dst)
            if is_elf(src):
                # Debug information stays in the build; the installed copies are stripped.
                subprocess.run(["strip", "--strip-unneeded", "--remove-section=.comment",
                                "--remove-section=.note", dst], check=True)
                # Programs built into bin/ find the build's libraries in ../lib; installed, every
                # file finds them beside itself.
                dyn = subprocess.run(["readelf", "-d", "-W", dst], check=True, capture_output=True, text=True).stdout
                if "(RUNPATH)" in dyn or "(RPATH)" in dyn:
                    subprocess.run(["chrpath", "-r", "$ORIGIN", dst], check=True, stdout=subprocess.DEVNULL)
                program = os.access(src, os.X_OK) and not os.path.basename(src).endswith(".so")
                os.chmod(dst, 0o755 if program else 0o644)
                elf_installed.append(dst)
            else:
                os.chmod(dst, 0o644)

        # The deployment's settings: shipped as defaults beside the components, and as
        # conffiles in the machine's settings folder, which the components read first. dpkg
        # keeps an administrator's edits there across repairs and upgrades (and removal; only
        # purge deletes them).
        conffiles = []
        settings_folder = m.get("settingsFolder", "")
        settings = [p for p in m.get("settings", []) if p]
        missing = [p for p in settings if not os.path.isfile(p)]
        if missing:
            raise SystemExit("package.py: settings files are missing: " + ", ".join(missing))
        if settings:
            etc = os.path.join(stage, settings_folder.lstrip("/"))
            os.makedirs(etc, exist_ok=True)
            for src in settings:
                for folder_in_stage, installed in ((target, None), (etc, settings_folder)):
                    dst = os.path.join(folder_in_stage, os.path.basename(src))
                    shutil.copyfile(src, dst)
                    os.chmod(dst, 0o644)
                    if installed:
                        conffiles.append(os.path.join(installed, os.path.basename(src)))

        # The translations of the texts the components show, under the install folder, where
        # they look for them ("locale" beside the module).
        locales = m.get("locales", "")
        if locales:
            for dirpath, _, filenames in os.walk(locales):
                for name in filenames:
                    if not name.endswith(".mo"):
                        continue
                    rel = os.path.relpath(os.path.join(dirpath, name), locales)
                    dst = os.path.join(target, "locale", rel)
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    shutil.copyfile(os.path.join(dirpath, name), dst)
                    os.chmod(dst, 0o644)

        # The check of an installation, by its name on the PATH.
        check = os.path.basename(m["roles"].get("check", ""))
        if check:
            os.makedirs(os.path.join(stage, "usr/bin"), exist_ok=True)
            os.symlink(os.path.join(folder, check), os.path.join(stage, "usr/bin", check))
            man = os.path.join(stage, "usr/share/man/man1")
            os.makedirs(man)
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "check", "bidhaven-check.1"), "rb") as f, \
                    gzip.GzipFile(os.path.join(man, check + ".1.gz"), "wb", mtime=0) as gz:
                gz.write(f.read())
            os.chmod(os.path.join(man, check + ".1.gz"), 0o644)

        xpi = args.firefox_xpi if args.firefox_xpi is not None else m.get("firefoxXpi", "")
        store_urls = dict(m.get("storeUpdateUrls", {}))
        for item in args.store_update_url or []:
            store, sep, url = item.partition("=")
            if not sep or store not in store_urls:
                ap.error("--store-update-url takes STORE=URL, STORE one of " + ", ".join(sorted(store_urls)))
            store_urls[store] = url
        browsers, signed = stage_browser_files(stage, m, folder, xpi or None, store_urls)
        identity = {
            "ProductName": m["productName"], "Manufacturer": m["manufacturer"],
            "ProductVersion": version, "ProductCode": m["productCode"],
            "UpgradeCode": m["upgradeCode"], "ProductLanguage": "1033",
            "ARPCONTACT": m["manufacturer"], "ARPURLINFOABOUT": m["homepage"],
            "ARPPRODUCTICON": m["icon"],
        }
        if browsers:
            identity["Browsers"] = ",".join(browsers)
            # Whether Firefox ESR can load the extension as shipped: the launcher's final page
            # (and whatever checks an installation) reads it here.
            identity["FirefoxExtension"] = "signed" if signed else "unsigned"
        with open(os.path.join(target, "product.ini"), "w") as f:
            f.write("; The installed product's identity; the setup launcher reads it.\n[Product]\n")
            for k, v in identity.items():
                f.write("%s=%s\n" % (k, v))
        os.chmod(os.path.join(target, "product.ini"), 0o644)

        doc = os.path.join(stage, "usr", "share", "doc", package)
        os.makedirs(doc)
        shutil.copyfile(m["copyright"], os.path.join(doc, "copyright"))
        with gzip.GzipFile(os.path.join(doc, "changelog.gz"), "wb", mtime=0) as gz:
            gz.write(("%s (%s) stable; urgency=medium\n\n  * Release %s of %s.\n\n -- %s  %s\n" % (
                package, version, version, m["productName"], m["maintainer"],
                "Mon, 14 Dec 2026 00:00:00 +0000")).encode())
        overrides = os.path.join(stage, "usr", "share", "lintian", "overrides")
        os.makedirs(overrides)
        shutil.copyfile(m["lintianOverrides"], os.path.join(overrides, package))

        control_dir = os.path.join(stage, "DEBIAN")
        os.makedirs(control_dir)
        roles = m["roles"]
        values = {
            "PRODUCT_NAME": shell_quote(m["productName"]),
            "PRODUCT_VERSION": version,
            "MANUFACTURER": shell_quote(m["manufacturer"]),
            "INSTALL_FOLDER": shell_quote(folder),
            "NPGATE_FILE": shell_quote(os.path.basename(roles.get("npgate", ""))),
            "NPGATE_VERSION": m["npgateVersion"],
            "OCXGATE_FILE": shell_quote(os.path.basename(roles.get("ocxgate", ""))),
            "HELPER_FILE": shell_quote(os.path.basename(roles.get("helper", ""))),
            "HELPER_TOOL": shell_quote(os.path.basename(roles.get("helperTool", ""))),
            "REGSVR_TOOL": shell_quote(os.path.basename(roles.get("regsvr", ""))),
            "REG_TOOL": shell_quote(os.path.basename(roles["reg"])),
        }
        with open(m["scriptLibrary"]) as f:
            library = f.read()
        for name in ("preinst", "postinst", "prerm", "postrm"):
            with open(os.path.join(m["scriptsDir"], name)) as f:
                text = f.read().replace("#@LIBRARY@\n", library)
            path = os.path.join(control_dir, name)
            with open(path, "w") as f:
                f.write(fill(text, values))
            os.chmod(path, 0o755)

        dep = depends(work, package, elf_installed)
        size_kb = 0
        sums = []
        for dirpath, dirnames, filenames in os.walk(stage):
            dirnames.sort()
            if os.path.samefile(dirpath, control_dir):
                continue
            for name in sorted(filenames):
                p = os.path.join(dirpath, name)
                if os.path.islink(p):
                    continue  # dpkg sums regular files only
                size_kb += (os.path.getsize(p) + 1023) // 1024
                # dpkg records conffiles' sums itself (in its status database), as debhelper does.
                if "/" + os.path.relpath(p, stage) in conffiles:
                    continue
                with open(p, "rb") as f:
                    sums.append("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), os.path.relpath(p, stage)))
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        with open(os.path.join(control_dir, "md5sums"), "w") as f:
            f.writelines(sums)
        os.chmod(os.path.join(control_dir, "md5sums"), 0o644)
        if conffiles:
            with open(os.path.join(control_dir, "conffiles"), "w") as f:
                f.writelines(c + "\n" for c in conffiles)
            os.chmod(os.path.join(control_dir, "conffiles"), 0o644)

        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        description = m["description"].strip().splitlines()
        control = [
            "Package: " + package,
            "Version: " + version,
            "Architecture: " + arch,
            "Maintainer: " + m["maintainer"],
            "Installed-Size: %d" % size_kb,
        ]
        if dep:
            control.append("Depends: " + dep)
        control += [
            "Section: web",
            "Priority: optional",
            "Homepage: " + m["homepage"],
            "Description: " + description[0],
        ]
        control += [" " + (line if line.strip() else ".") for line in description[1:]]
        with open(os.path.join(control_dir, "control"), "w") as f:
            f.write("\n".join(control) + "\n")
        os.chmod(os.path.join(control_dir, "control"), 0o644)
        os.chmod(stage, 0o755)

        if args.stage:
            shutil.rmtree(args.stage, ignore_errors=True)
            shutil.copytree(stage, args.stage, symlinks=True)
        tmp_out = args.out + ".part"
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Z" + args.compression, "--build", stage, tmp_out], check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(tmp_out, args.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
