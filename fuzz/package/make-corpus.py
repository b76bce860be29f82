#!/usr/bin/env python3
"""Makes the seed corpus of fuzz_package: submission packages as the tender site receives
them (outer archive of certificate.cer, internal.zip and signatory.sgn, with an RSA/SHA-1
signature over internal.zip), written with Python's zipfile and signed with the openssl tool.
The corpus is committed; run this only to change it."""
import io
import os
import subprocess
import tempfile
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class AnsiName(zipfile.ZipInfo):
    """An entry whose name is written in code page 1252 without the UTF-8 flag, as the
    packager writes names ("?" for what 1252 lacks)."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("cp1252", "replace"), self.flag_bits


def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = AnsiName(name, date_time=(2026, 12, 1, 10, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.der")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-subj", "/C=IL/O=Acme Ltd/CN=Vendor One", "-days", "3650", "-set_serial", "0x00A1B2",
                        "-outform", "DER", "-out", cert], check=True, capture_output=True)
        der = open(cert, "rb").read()

        def sign(data):
            path = os.path.join(work, "data")
            open(path, "wb").write(data)
            return subprocess.run(["openssl", "dgst", "-sha1", "-sign", key, path], check=True,
                                  capture_output=True).stdout

        def package(name, inner_entries, signed=True, order=("certificate.cer", "internal.zip", "signatory.sgn")):
            inner = archive(inner_entries)
            parts = {"certificate.cer": der, "internal.zip": inner,
                     "signatory.sgn": sign(inner if signed else inner + b"x")}
            open(os.path.join(OUT, name), "wb").write(archive([(n, parts[n]) for n in order]))

        def documents(records):
            return [("FILE17.html", b"<p>offer</p>"), ("FILE17.xml", b"<offer/>"), ("FILE17.json", records)]

        proposal = ('{"Tender":{"Header":{"Id":4021}},"Attachments":[{"Path":"C:\\\\Offers\\\\price.pdf","Size":3},'
                    '{"Path":"C:\\\\Offers\\\\terms.docx","Size":2}]}').encode()
        package("proposal.zip", documents(proposal) + [("price.pdf", b"pdf"), ("terms.docx", b"dx")])
        package("abstention.zip", documents(b'{"TenderId":4021}'))
        hebrew = '{"Tender":{"Header":{"Id":1}},"Attachments":[{"Path":"/home/v/Offer \u2013 \u05de\u05d7\u05d9\u05e8.pdf","Size":1}]}'
        package("non-ansi-name.zip", documents(hebrew.encode()) + [("Offer \u2013 \u05de\u05d7\u05d9\u05e8.pdf", b"x")])
        package("unsigned.zip", documents(proposal) + [("price.pdf", b"pdf"), ("terms.docx", b"dx")], signed=False)
        package("out-of-order.zip", documents(b'{"TenderId":4021}'),
                order=("internal.zip", "certificate.cer", "signatory.sgn"))
        # A signed bomb: a megabyte of zeros in a few kilobytes.
        bomb = '{"Tender":{"Header":{"Id":1}},"Attachments":[{"Path":"C:\\\\zeros.bin","Size":1}]}'
        package("bomb.zip", documents(bomb.encode()) + [("zeros.bin", bytes(1 << 20))])


if __name__ == "__main__":
    main()
