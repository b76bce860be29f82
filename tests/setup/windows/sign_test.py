#!/usr/bin/env python3
"""Authenticode signing of the Windows build's outputs with a test certificate made here:
programs and the installer package signed by sign.py and msi.py verify with osslsigncode, the
files inside a signed package are signed too, and a changed byte breaks the signature.

  sign_test.py BIN_DIR MSI_MANIFEST SETUP_DIR WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

BIN, MANIFEST, SETUP, WORK = (os.path.abspath(a) for a in sys.argv[1:5])


def verify(path, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace")


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.cert = os.path.join(WORK, "cert.pem")
        cls.key = os.path.join(WORK, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Bidhaven test code signing", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", cls.key, "-out", cls.cert], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def sign(self, *files):
        subprocess.run([sys.executable, os.path.join(SETUP, "sign.py"), "--cert", self.cert, "--key", self.key, *files],
                       check=True)

    def test_programs(self):
        for name in ("Pakrun.exe", "setup.exe"):
            path = os.path.join(WORK, name)
            shutil.copy(os.path.join(BIN, name), path)
            self.assertNotEqual(verify(path, self.cert).returncode, 0, name + " is signed before signing")
            self.sign(path)
            result = verify(path, self.cert)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("Bidhaven test code signing", result.stdout)

    def test_package_and_its_files(self):
        with open(MANIFEST) as f:
            manifest = json.load(f)
        # A program among the package's files, to see that what goes in is signed as well.
        probe = os.path.join(WORK, "probe.exe")
        shutil.copy(os.path.join(BIN, "setup.exe"), probe)
        manifest["files"].append(probe)
        signed_manifest = os.path.join(WORK, "manifest.json")
        with open(signed_manifest, "w") as f:
            json.dump(manifest, f)
        msi = os.path.join(WORK, "Setup.msi")
        subprocess.run([sys.executable, os.path.join(SETUP, "msi.py"), "--manifest", signed_manifest, "--out", msi,
                        "--sign-cert", self.cert, "--sign-key", self.key], check=True)
        result = verify(msi, self.cert)
        self.assertEqual(result.returncode, 0, result.stdout)
        inside = os.path.join(WORK, "extracted")
        subprocess.run(["msiextract", "-C", inside, msi], check=True, stdout=subprocess.DEVNULL)
        found = [os.path.join(d, f) for d, _, fs in os.walk(inside) for f in fs if f == "probe.exe"]
        self.assertEqual(len(found), 1)
        result = verify(found[0], self.cert)
        self.assertEqual(result.returncode, 0, result.stdout)
        # The source file itself stays as it was: only the package's copy is signed.
        self.assertNotEqual(verify(probe, self.cert).returncode, 0)

        # One changed byte in the signed program breaks its signature.
        with open(found[0], "r+b") as f:
            f.seek(0x400)
            b = f.read(1)
            f.seek(0x400)
            f.write(bytes([b[0] ^ 0xFF]))
        self.assertNotEqual(verify(found[0], self.cert).returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
