"""A small HTTP(S) file server for the network tests, bound to 127.0.0.1.

usage: http_server.py ROOT [--tls CERT KEY] [--require-header NAME VALUE]
                           [--stall-after BYTES]

Prints the port it listens on as the first line of stdout, then serves until
stdin closes (the test process holds the other end), so it never outlives
the test. With --require-header, requests without that header get 403.
With --stall-after, responses stop after that many body bytes and the
connection is held open (a stalling source)."""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("root")
ap.add_argument("--tls", nargs=2)
ap.add_argument("--require-header", nargs=2)
ap.add_argument("--stall-after", type=int, default=-1)
args = ap.parse_args()
os.chdir(args.root)


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def _allowed(self):
        if not args.require_header:
            return True
        name, value = args.require_header
        return self.headers.get(name) == value

    def do_GET(self):
        if not self._allowed():
            self.send_error(403, "missing header")
            return
        if args.stall_after < 0:
            return super().do_GET()
        path = self.translate_path(self.path)
        try:
            data = open(path, "rb").read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: args.stall_after])
        self.wfile.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not stop.is_set():
            time.sleep(0.05)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if args.tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
stop = threading.Event()
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()  # until the test closes our stdin
stop.set()
server.shutdown()
