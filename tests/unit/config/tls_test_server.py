#!/usr/bin/env python3
"""An https server on 127.0.0.1 for the update-check tests.

Usage: tls_test_server.py DIR
Makes a self-signed certificate for 127.0.0.1 in DIR (DIR/ca.pem is the
authority to trust), then serves:
  /version          200, body "V3.9.10"
  /redirect?TARGET  302 to TARGET
Prints "<port> <pid>" on one line once it listens; serves until killed, and
ends by itself after ten minutes so that a lost test cannot leave it behind.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

LIFETIME_S = 600


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/version":
            self.answer(200, b"V3.9.10")
        elif path == "/redirect":
            self.answer(302, b"", {"Location": urllib.parse.unquote(query)})
        else:
            self.answer(404, b"")

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    folder = sys.argv[1]
    cert = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(LIFETIME_S, lambda: os._exit(0)).start()
    print(server.server_address[1], os.getpid(), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
