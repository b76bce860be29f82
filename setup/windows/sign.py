#!/usr/bin/env python3
"""Signs Windows programs, libraries and installer packages in place with Authenticode
(osslsigncode, SHA-256).

  sign.py --cert cert.pem --key key.pem [--timestamp URL] FILE...
"""
import argparse
import os
import subprocess
import sys

DESCRIPTION = "Aldmere - Bidhaven (Client Components)"


def sign(path, cert, key, timestamp=None):
    signed = path + ".signed"
    args = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-n", DESCRIPTION]
    if timestamp:
        args += ["-ts", timestamp]
    if os.path.exists(signed):
        os.remove(signed)
    subprocess.run(args + ["-in", path, "-out", signed], check=True, stdout=subprocess.DEVNULL)
    os.replace(signed, path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--timestamp", help="an RFC 3161 time-stamping service, so signatures outlive the certificate")
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    for f in a.files:
        sign(f, a.cert, a.key, a.timestamp)


if __name__ == "__main__":
    sys.exit(main())
