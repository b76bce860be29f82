#!/usr/bin/env python3
"""A stand-in for the tender site's upload endpoint: an HTTPS server that requires a client
certificate from a given CA, keeps everything it receives, and answers per path.

Usage:
  tender_site.py --dir DIR --cert server.pem --key server.key --client-ca ca.pem
                 [--host 127.0.0.1] [--port 0] [--tls-max 1.2|1.3]

It listens on the given (by default a free) loopback port and prints "PORT <n>" on standard
output once it accepts connections. It stops on SIGTERM or when its standard input closes
(so it never outlives the test that started it).

Answers come from DIR/routes.json, read again for every request:
  { "/path": { "status": 200, "body": "text", "bodyBase64": "...",
               "delay": 1.5,        # seconds before the answer starts
               "trickle": 0.5,      # seconds between body bytes
               "repeat": 1000,      # the body sent this many times over (a huge answer, streamed)
               "stall": true,       # read the request, then never answer
               "early": true,       # answer before reading the body, then close
               "dropAfter": 4096,   # read this many body bytes, then drop the connection
               "noAnswer": true,    # read the whole request, then close without a word
               "location": "url",   # Location header (for 3xx)
               "headers": {"Name": "value"} } }
A path missing from the table answers 404. The query string is not part of the path.

What it received goes to DIR/requests/<n>.json (method, path, target, headers, client
certificate subject, body length; written last, atomically) with the body in <n>.body and
the client certificate (DER) in <n>.cer. A connection refused during the TLS handshake (no
client certificate, an unknown issuer) is written to DIR/refused/<n>.txt with OpenSSL's
reason.
"""

import argparse
import base64
import http.server
import itertools
import json
import os
import select
import signal
import socketserver
import ssl
import sys
import threading
import time

counter = itertools.count(1)
counter_lock = threading.Lock()


def next_number():
    with counter_lock:
        return next(counter)


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU",
               "countryName": "C", "localityName": "L", "stateOrProvinceName": "ST",
               "streetAddress": "STREET", "domainComponent": "DC", "userId": "UID"}


def subject_text(cert):
    """The subject in RFC 2253 order (most specific first), without escaping."""
    if not cert:
        return None
    parts = []
    for rdn in cert.get("subject", ()):
        parts.append("+".join("%s=%s" % (SHORT_NAMES.get(k, k), v) for k, v in rdn))
    return ",".join(reversed(parts))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: what matters is recorded in files
        pass

    def handle_one_request(self):
        # The verb decides nothing here: every method is recorded and answered alike.
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.serve()
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def serve(self):
        route = self.route()
        if route is not None and route.get("early"):
            # As a busy server does: the answer goes out before the body is read, and the
            # connection closes with the body unread.
            self.record(b"")
            self.answer(int(route.get("status", 503)), route.get("body", "").encode("utf-8"),
                        dict(route.get("headers", {})))
            self.wfile.flush()
            self.drop()
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        if route is not None and "dropAfter" in route:
            length = min(length, int(route["dropAfter"]))
        body = bytearray(length)
        view = memoryview(body)
        got = 0
        while got < length:
            n = self.rfile.readinto(view[got:min(length, got + (1 << 20))])
            if not n:
                break
            got += n
        del view
        body = bytes(body[:got])
        self.record(body)
        if route is not None and ("dropAfter" in route or route.get("noAnswer")):
            self.drop()
            return
        if route is None:
            self.answer(404, b"no such route", {})
            return
        if route.get("stall"):
            while True:
                time.sleep(3600)
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if "bodyBase64" in route:
            data = base64.b64decode(route["bodyBase64"])
        else:
            data = route.get("body", "").encode("utf-8")
        headers = dict(route.get("headers", {}))
        if "location" in route:
            headers["Location"] = route["location"]
        self.answer(int(route.get("status", 200)), data, headers, float(route.get("trickle", 0)),
                    int(route.get("repeat", 1)))

    def route(self):
        path = self.path.split("?", 1)[0]
        try:
            with open(os.path.join(self.server.dir, "routes.json"), "rb") as f:
                return json.load(f).get(path)
        except FileNotFoundError:
            return None

    def drop(self):
        # Closed as a killed process's socket is: no TLS close_notify, and whatever the client
        # sent that was not read makes the kernel reset the connection.
        self.close_connection = True

    def answer(self, status, data, headers, trickle=0.0, repeat=1):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data) * repeat))
        self.end_headers()
        if repeat != 1:
            for _ in range(repeat):
                self.wfile.write(data)
        elif trickle > 0:
            self.wfile.flush()
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(trickle)
        else:
            self.wfile.write(data)

    def record(self, body):
        n = "%04d" % next_number()
        base = os.path.join(self.server.dir, "requests", n)
        der = self.connection.getpeercert(binary_form=True)
        if der:
            write_atomic(base + ".cer", der)
        write_atomic(base + ".body", body)
        rec = {
            "method": self.command,
            "path": self.path.split("?", 1)[0],
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "clientSubject": subject_text(self.connection.getpeercert()),
            "tlsVersion": self.connection.version(),
            "bodyLength": len(body),
        }
        write_atomic(base + ".json", json.dumps(rec, indent=1).encode("utf-8"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, directory):
        self.context = context
        self.dir = directory
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow client holds up no one.
        tls = self.context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            n = "%04d" % next_number()
            write_atomic(os.path.join(self.dir, "refused", n + ".txt"), str(e).encode("utf-8"))
            # Take in what the client sent after its part of the handshake before closing, so
            # that the close is orderly and the client reads the alert instead of a reset.
            try:
                while select.select([tls.fileno()], [], [], 0.5)[0] and os.read(tls.fileno(), 65536):
                    pass
            except OSError:
                pass
            tls.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    a = p.parse_args()

    for sub in ("requests", "refused"):
        os.makedirs(os.path.join(a.dir, sub), exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2 if a.tls_max == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(a.cert, a.key)
    ctx.load_verify_locations(a.client_ca)
    ctx.verify_mode = ssl.CERT_REQUIRED

    server = Server((a.host, a.port), ctx, a.dir)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
