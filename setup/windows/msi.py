#!/usr/bin/env python3
"""Builds the Windows Installer package Setup.msi with wixl (msitools), from a manifest of the
Windows build (JSON: the files of the install folder, the product identity).

The package's source (.wxs) is generated here because which files exist depends on the build;
what wixl cannot say is added to its database afterwards with msibuild (SQL): the newer-version
refusal (an error custom action), keys without values, never-overwrite settings components,
vital files, the summary's template.

  msi.py --manifest setup-msi.json --out Setup.msi [--version 0.9.0] [--fail-before-commit]
         [--sign-cert cert.pem --sign-key key.pem]

--version builds the same content as another version (its own ProductCode, derived from the
version), for upgrade tests; --fail-before-commit adds a step that fails after every file and
row is in place, so the installer must roll back.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

from sign import sign

NEWER_INSTALLED = "Unable to install because a newer version of this product is already installed."
AUTOMATION_MARSHALLER = "{00020424-0000-0000-C000-000000000046}"

HELPER_CLSID = "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}"
HELPER_PROGID = "Kel.BidhavenHelper"
HELPER_CLASS = "Kel.Bidhaven.WebPagePlugin.BidhavenHelper"
HELPER_IID = "{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}"
HELPER_LIBID = "{78F2A766-8509-48DC-8E80-2E3B9782737C}"
OCX_LIBID = "{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"
OCX_HOST_CLSID = "{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}"
OCX_SHIM_CLSID = "{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}"
OCX_SHIM_IID = "{980FE29B-FE66-476F-B07A-0F5B9E362AAE}"
OCX_HOST_IID = "{2F415773-D96D-4F2C-BF12-D3F3F740A743}"

PE_SUFFIXES = (".exe", ".dll")


def guid(namespace, name):
    return "{" + str(uuid.uuid5(uuid.UUID(namespace.strip("{}")), name)).upper() + "}"


def ident(text):
    return "".join(c if c.isalnum() else "_" for c in text)


class Rows:
    """Registry rows, grouped into components keyed by one of their values."""

    def __init__(self, upgrade_code, win64):
        self.upgrade_code = upgrade_code
        self.win64 = win64
        self.components = []  # (id, [(root, key, name, value)])
        self.empty_keys = []  # (component, root, key): keys that hold no value of their own

    def component(self, cid, values, empty_keys=()):
        self.components.append((cid, values))
        for root, key in empty_keys:
            self.empty_keys.append((cid, root, key))

    def wxs(self):
        out = []
        for cid, values in self.components:
            out.append('<Component Id="%s" Guid="%s"%s>' % (
                cid, guid(self.upgrade_code, "registry:" + cid), ' Win64="yes"' if self.win64 else ""))
            for i, (root, key, name, value) in enumerate(values):
                attrs = 'Root="%s" Key=%s Type="string" Value=%s' % (root, quoteattr(key), quoteattr(value))
                if name is not None:
                    attrs += " Name=%s" % quoteattr(name)
                if i == 0:
                    attrs += ' KeyPath="yes"'
                out.append("  <RegistryValue %s />" % attrs)
            out.append("</Component>")
        return "\n".join(out)


def registrations(m, rows):
    folder = "[INSTALLFOLDER]"
    win = "win64" if m["arch"] == "x64" else "win32"
    product = m["productName"]
    # NPAPI browsers find the plug-in here; one component per value.
    npkey = r"Software\MozillaPlugins\@KelBidhaven/npgate"
    for name, value in [("ProductName", product), ("Path", folder + "npgate.dll"), ("Vendor", m["manufacturer"]),
                        ("Version", m["npgateVersion"])]:
        rows.component("NpapiPlugin" + name, [("HKLM", npkey, name, value)])
    # The helper component: a native in-process server, so its server value is its library.
    clsid = "CLSID\\" + HELPER_CLSID
    rows.component("HelperClass", [
        ("HKCR", clsid + r"\InprocServer32", None, folder + "Kel.Bidhaven.WebPagePlugin.dll"),
        ("HKCR", clsid + r"\InprocServer32", "ThreadingModel", "Both"),
        ("HKCR", clsid, None, HELPER_CLASS),
        ("HKCR", clsid + r"\ProgId", None, HELPER_PROGID),
        ("HKCR", HELPER_PROGID, None, HELPER_CLASS),
        ("HKCR", HELPER_PROGID + r"\CLSID", None, HELPER_CLSID),
    ])
    iface = "Interface\\" + HELPER_IID
    rows.component("HelperInterface", [
        ("HKCR", iface, None, "_BidhavenHelper"),
        ("HKCR", iface + r"\TypeLib", None, HELPER_LIBID),
        ("HKCR", iface + r"\TypeLib", "Version", "1.0"),
        ("HKCR", iface + r"\ProxyStubClsid", None, AUTOMATION_MARSHALLER),
        ("HKCR", iface + r"\ProxyStubClsid32", None, AUTOMATION_MARSHALLER),
    ])
    # The type libraries, as the system's type-library registration writes them.
    for cid, libid, description, file in [("HelperTypeLib", HELPER_LIBID, "Kel_Bidhaven_WebPagePlugin",
                                            "Kel.Bidhaven.WebPagePlugin.tlb"),
                                           ("OcxgateTypeLib", OCX_LIBID, "OcxgateLib", "Ocxgate.dll")]:
        lib = "TypeLib\\%s\\1.0" % libid
        rows.component(cid, [
            ("HKCR", lib + "\\0\\" + win, None, folder + file),
            ("HKCR", lib, None, description),
            ("HKCR", lib + r"\FLAGS", None, "0"),
            ("HKCR", lib + r"\HELPDIR", None, folder),
        ])
    for cid, iid, name in [("OcxgateShimInterface", OCX_SHIM_IID, "ISimpleShim"),
                           ("OcxgateHostInterface", OCX_HOST_IID, "IPluginHost")]:
        key = "Interface\\" + iid
        rows.component(cid, [
            ("HKCR", key, None, name),
            ("HKCR", key + r"\ProxyStubClsid", None, AUTOMATION_MARSHALLER),
            ("HKCR", key + r"\ProxyStubClsid32", None, AUTOMATION_MARSHALLER),
            ("HKCR", key + r"\TypeLib", None, OCX_LIBID),
            ("HKCR", key + r"\TypeLib", "Version", "1.0"),
        ])
    # The control's classes: what Ocxgate.dll's own registration writes for the machine.
    module = folder + "Ocxgate.dll"
    host = "CLSID\\" + OCX_HOST_CLSID
    rows.component("OcxgatePluginHost", [
        ("HKCR", host + r"\InprocServer32", None, module),
        ("HKCR", host, None, "PluginHost Class"),
        ("HKCR", host + r"\InprocServer32", "ThreadingModel", "Apartment"),
        ("HKCR", host + r"\TypeLib", None, OCX_LIBID),
        ("HKCR", host + r"\Version", None, "1.0"),
    ], empty_keys=[("HKCR", host + r"\Programmable")])
    shim = "CLSID\\" + OCX_SHIM_CLSID
    rows.component("OcxgateSimpleShim", [
        ("HKCR", shim + r"\InprocServer32", None, module),
        ("HKCR", "CorvaneSoftware.SimpleShim.1", None, "SimpleShim Class"),
        ("HKCR", r"CorvaneSoftware.SimpleShim.1\CLSID", None, OCX_SHIM_CLSID),
        ("HKCR", "CorvaneSoftware.SimpleShim", None, "SimpleShim Class"),
        ("HKCR", r"CorvaneSoftware.SimpleShim\CurVer", None, "CorvaneSoftware.SimpleShim.1"),
        ("HKCR", shim, None, "SimpleShim Class"),
        ("HKCR", shim + r"\ProgID", None, "CorvaneSoftware.SimpleShim.1"),
        ("HKCR", shim + r"\VersionIndependentProgID", None, "CorvaneSoftware.SimpleShim"),
        ("HKCR", shim + r"\InprocServer32", "ThreadingModel", "Apartment"),
        ("HKCR", shim + r"\ToolboxBitmap32", None, module + ", 106"),
        ("HKCR", shim + r"\MiscStatus", None, "0"),
        ("HKCR", shim + r"\MiscStatus\1", None, "131473"),
        ("HKCR", shim + r"\TypeLib", None, OCX_LIBID),
        ("HKCR", shim + r"\Version", None, "1.0"),
    ], empty_keys=[("HKCR", shim + r"\Programmable"), ("HKCR", shim + r"\Control")])
    # The native-messaging host, for the browsers vendors use on Windows.
    name = m["nmhostName"]
    for cid, key, manifest in [
        ("NativeHostChrome", r"Software\Google\Chrome\NativeMessagingHosts", name + ".json"),
        ("NativeHostEdge", r"Software\Microsoft\Edge\NativeMessagingHosts", name + ".json"),
        ("NativeHostChromium", r"Software\Chromium\NativeMessagingHosts", name + ".json"),
        ("NativeHostFirefox", r"Software\Mozilla\NativeMessagingHosts", name + ".firefox.json"),
    ]:
        rows.component(cid, [("HKLM", key + "\\" + name, None, folder + manifest)])


def host_manifests(m, stage):
    """The host's manifests, naming the host program relative to themselves (both browser
    families allow that on Windows), so they hold wherever the package is installed."""
    common = {"name": m["nmhostName"], "description": "Bidhaven tender helper", "path": m["nmhostProgram"],
              "type": "stdio"}
    chromium = dict(common, allowed_origins=["chrome-extension://%s/" % m["chromiumId"]])
    firefox = dict(common, allowed_extensions=[m["geckoId"]])
    files = []
    for file, content in [(m["nmhostName"] + ".json", chromium), (m["nmhostName"] + ".firefox.json", firefox)]:
        path = os.path.join(stage, file)
        with open(path, "w", newline="\r\n") as f:
            json.dump(content, f, indent=2)
            f.write("\n")
        files.append(path)
    return files


def sql(msi, *queries):
    args = ["msibuild", msi]
    for q in queries:
        args += ["-q", q]
    subprocess.run(args, check=True)


def build(args):
    with open(args.manifest) as f:
        m = json.load(f)
    version = args.version or m["version"]
    product_code = m["productCode"] if version == m["version"] else guid(m["upgradeCode"], "product:" + version)
    win64 = m["arch"] == "x64"
    stage = tempfile.mkdtemp(prefix="msi-", dir=os.path.dirname(os.path.abspath(args.out)))
    try:
        # Every file the build lists is a product file: one missing is a fault of the build,
        # never a smaller package. (An empty name is a program this build does not make.)
        files = [f for f in m["files"] if f]
        absent = [f for f in files if not os.path.isfile(f)]
        if absent:
            sys.exit("msi.py: the build lists files that do not exist: " + ", ".join(absent))
        files += host_manifests(m, stage)
        staged = []
        for f in files:
            dest = os.path.join(stage, os.path.basename(f))
            if os.path.abspath(f) != os.path.abspath(dest):
                shutil.copyfile(f, dest)
            if args.sign_cert and dest.lower().endswith(PE_SUFFIXES):
                sign(dest, args.sign_cert, args.sign_key)
            staged.append(dest)
        # wixl takes sources relative to the folder it runs in.
        shutil.copyfile(m["icon"], os.path.join(stage, "product.ico"))
        settings = set(m.get("settings", []))
        rows = Rows(m["upgradeCode"], win64)
        registrations(m, rows)
        comps = []
        file_xml = []
        never_overwrite = []
        for path in staged:
            name = os.path.basename(path)
            cid = "File_" + ident(name)
            comps.append(cid)
            if name in settings:
                never_overwrite.append(cid)
            file_xml.append('<Component Id="%s" Guid="%s"%s><File Id="%s" Name=%s Source=%s KeyPath="yes" /></Component>'
                            % (cid, guid(m["upgradeCode"], "file:" + name), ' Win64="yes"' if win64 else "",
                               cid, quoteattr(name), quoteattr(name)))
        comps += [cid for cid, _ in rows.components]
        program_files = "ProgramFiles64Folder" if win64 else "ProgramFilesFolder"
        wxs = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
<Product Id="{product_code}" Name={quoteattr(m["productName"])} Language="1033" Version="{version}"
         Manufacturer={quoteattr(m["manufacturer"])} UpgradeCode="{m["upgradeCode"]}">
<Package InstallerVersion="200" Compressed="yes" Manufacturer={quoteattr(m["manufacturer"])}
         Description={quoteattr(m["productName"])} SummaryCodepage="1252" />
<Media Id="1" Cabinet="product.cab" EmbedCab="yes" />
<Property Id="ALLUSERS" Value="2" />
<Property Id="ARPCONTACT" Value={quoteattr(m["manufacturer"])} />
<Property Id="ARPURLINFOABOUT" Value={quoteattr(m["homepage"])} />
<Property Id="ARPPRODUCTICON" Value="ProductIcon" />
<Icon Id="ProductIcon" SourceFile="product.ico" />
<Condition Message="Windows 7 or later is required.">Installed OR VersionNT &gt;= 601</Condition>
<Upgrade Id="{m["upgradeCode"]}">
  <UpgradeVersion Minimum="0.0.0" IncludeMinimum="yes" Maximum="{version}" IncludeMaximum="no"
                  Property="PREVIOUSVERSIONSINSTALLED" />
  <UpgradeVersion Minimum="{version}" IncludeMinimum="yes" OnlyDetect="yes" Property="NEWERPRODUCTFOUND" />
</Upgrade>
<Directory Id="TARGETDIR" Name="SourceDir">
  <Directory Id="{program_files}">
    <Directory Id="INSTALLFOLDER" Name="Kel Bidhaven">
{chr(10).join(file_xml)}
{rows.wxs()}
    </Directory>
  </Directory>
</Directory>
<Feature Id="DefaultFeature" Level="1">
{chr(10).join('  <ComponentRef Id="%s" />' % c for c in comps)}
</Feature>
<InstallExecuteSequence>
  <RemoveExistingProducts After="InstallExecute" />
</InstallExecuteSequence>
</Product>
</Wix>
"""
        wxs_path = os.path.join(stage, "Setup.wxs")
        with open(wxs_path, "w") as f:
            f.write(wxs)
        if args.keep_wxs:
            shutil.copyfile(wxs_path, args.keep_wxs)
        out = os.path.abspath(args.out)
        tmp_msi = out + ".tmp"
        if os.path.exists(tmp_msi):
            os.remove(tmp_msi)
        subprocess.run(["wixl", "-a", "x64" if win64 else "x86", "-o", tmp_msi, "Setup.wxs"], check=True, cwd=stage)
        queries = [
            # A newer version present under another product code: refused, before anything changes.
            "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
            "('NewerProductFound', 19, '', '%s')" % NEWER_INSTALLED,
        ]
        for table in ("InstallExecuteSequence", "InstallUISequence"):
            queries.append("INSERT INTO `%s` (`Action`, `Condition`, `Sequence`) VALUES "
                           "('NewerProductFound', 'NEWERPRODUCTFOUND AND NOT Installed', 30)" % table)
        # Keys without values of their own, created at install and removed with the product.
        for i, (cid, root, key) in enumerate(rows.empty_keys):
            queries.append("INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES "
                           "('EmptyKey%d', 0, '%s', '*', '%s')" % (i, key.replace("'", "''"), cid))
        # The deployment's settings: an administrator's edits survive a repair and an upgrade.
        for cid in never_overwrite:
            queries.append("UPDATE `Component` SET `Attributes` = %d WHERE `Component` = '%s'"
                           % (128 | (256 if win64 else 0), cid))
        # Every file is vital: one that cannot be installed fails the installation.
        queries.append("UPDATE `File` SET `Attributes` = 512")
        if args.fail_before_commit:
            queries.append("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                           "('InjectedFailure', 19, '', 'This package is built to fail before it commits.')")
            queries.append("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                           "('InjectedFailure', 'NOT REMOVE', 6550)")
        sql(tmp_msi, *queries)
        template = ("x64" if win64 else "Intel") + ";1033"
        subprocess.run(["msibuild", tmp_msi, "-s", m["productName"], m["manufacturer"], template,
                        guid(m["upgradeCode"], "package:%s:%s:%d" % (version, m["arch"], args.fail_before_commit))],
                       check=True)
        if args.sign_cert:
            sign(tmp_msi, args.sign_cert, args.sign_key)
        os.replace(tmp_msi, out)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--manifest", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--version")
    p.add_argument("--fail-before-commit", action="store_true")
    p.add_argument("--sign-cert")
    p.add_argument("--sign-key")
    p.add_argument("--keep-wxs")
    args = p.parse_args()
    if bool(args.sign_cert) != bool(args.sign_key):
        p.error("--sign-cert and --sign-key go together")
    build(args)


if __name__ == "__main__":
    sys.exit(main())
