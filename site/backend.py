#!/usr/bin/env python3
"""The demo tender site's upload backend, behind nginx.

nginx terminates TLS, requires the vendor's client certificate on /upload and passes the
request here with the certificate (URL-escaped PEM) in X-Client-Cert. Each upload is
checked with bhverify against that certificate and the approval Id of the query string
(?id=...); the site answers with the Id alone only when every check holds, and keeps the
accepted package. Every verdict is appended to verdicts.jsonl as one JSON line.

usage: backend.py --port N --state DIR --bhverify PATH
"""
import argparse
import http.server
import json
import os
import subprocess
import tempfile
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--bhverify", required=True)
    args = ap.parse_args()
    accepted = os.path.join(args.state, "accepted")
    rejected = os.path.join(args.state, "rejected")
    os.makedirs(accepted, exist_ok=True)
    os.makedirs(rejected, exist_ok=True)
    verdicts = os.path.join(args.state, "verdicts.jsonl")
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def answer(self, status, text):
            body = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/upload":
                return self.answer(404, "not found")
            approval = urllib.parse.parse_qs(url.query).get("id", [""])[0]
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            cert = urllib.parse.unquote(self.headers.get("X-Client-Cert", ""))
            if not approval or not cert:
                return self.answer(400, "an upload names its approval (?id=) and comes with a client certificate")
            stamp = time.strftime("%Y%m%d-%H%M%S")
            with tempfile.TemporaryDirectory(dir=args.state) as work:
                pkg = os.path.join(work, "package.zip")
                pem = os.path.join(work, "client.pem")
                with open(pkg, "wb") as f:
                    f.write(body)
                with open(pem, "w") as f:
                    f.write(cert)
                run = subprocess.run([args.bhverify, "--json", "--id", approval, "--client-cert", pem, pkg],
                                     capture_output=True, text=True)
                try:
                    report = json.loads(run.stdout)
                except ValueError:
                    report = {"valid": False, "error": run.stderr.strip()}
                ok = run.returncode == 0 and report.get("valid") is True
                # The package's own name is the approval Id; callers never choose a path.
                safe = "".join(c for c in approval if c.isalnum() or c in "-_")[:64] or "unnamed"
                keep = os.path.join(accepted if ok else rejected, f"{safe}-{stamp}-{os.getpid()}-{threading.get_ident()}.zip")
                os.replace(pkg, keep)
            with lock, open(verdicts, "a") as f:
                f.write(json.dumps({"id": approval, "method": self.command, "bytes": len(body), "valid": ok,
                                    "package": keep, "report": report}) + "\n")
            if ok:
                return self.answer(200, approval)
            failed = [c["name"] + ": " + c["detail"] for c in report.get("checks", []) if not c.get("passed")]
            return self.answer(422, "package refused: " + ("; ".join(failed) or report.get("error", "not valid")))

        do_PUT = do_POST

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
