"""A small HTTP(S) file server for the network tests, bound to 127.0.0.1.

usage: http_server.py ROOT [--tls CERT KEY] [--require-header NAME VALUE]
                           [--stall-after BYTES] [--cut-after BYTES] [--endless] [--log FILE] [--raw]
                           [--rate BYTES_PER_SECOND]

Prints the port it listens on as the first line of stdout, then serves until
stdin closes (the test process holds the other end), so it never outlives
the test. Byte ranges ("Range: bytes=A-B") are answered with 206, as real
servers do, so that sources can be sought. With --require-header, requests
without that header get 403.
With --stall-after, responses stop after that many body bytes and the
connection is held open (a stalling source). With --cut-after, every
response announces the whole file but its body ends at that byte of the file
and the connection is closed (a cut connection); ranges are served up to
that byte. With --endless, a file is sent over and over without a length
until the client hangs up (a source without end).


A file NAME.redirect beside a requested NAME (NAME itself need not exist)
answers with a 302 to the URL it holds, before any header check.
With --log, every request appends one line to FILE: the path, then each
header as " | Name: value".
With --raw, ROOT is one file sent as it is to every TCP connection, without
HTTP (a plain tcp:// source); --stall-after applies.
While it runs, a line "rate N" on stdin limits every response body to N
bytes per second from then on (0 lifts the limit), so that a test can change
the bandwidth during playback."""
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
ap.add_argument("--endless", action="store_true")
ap.add_argument("--cut-after", type=int, default=-1)
ap.add_argument("--log")
ap.add_argument("--raw", action="store_true")
ap.add_argument("--rate", type=int, default=0)
args = ap.parse_args()
log_lock = threading.Lock()
rate = [args.rate]  # body bytes per second, 0 for no limit (--rate, then stdin)


def paced_write(wfile, data):
    """Writes data, no faster than the current rate allows."""
    view = memoryview(data)
    while len(view):
        limit = rate[0]
        if limit <= 0:
            wfile.write(view)
            return
        n = max(512, min(len(view), limit // 50))
        wfile.write(view[:n])
        wfile.flush()
        view = view[n:]
        time.sleep(n / limit)


def read_commands():
    """Takes "rate N" lines until stdin closes."""
    for line in sys.stdin:
        f = line.split()
        if len(f) == 2 and f[0] == "rate" and f[1].isdigit():
            rate[0] = int(f[1])


def serve_raw():
    import socketserver

    data = open(args.root, "rb").read()
    if args.stall_after >= 0:
        data = data[: args.stall_after]

    class Raw(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                self.request.sendall(data)
            except OSError:
                return
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not stop.is_set():
                time.sleep(0.05)

    class RawServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    raw = RawServer(("127.0.0.1", 0), Raw)
    print(raw.server_address[1], flush=True)
    threading.Thread(target=raw.serve_forever, daemon=True).start()
    sys.stdin.read()
    stop.set()
    raw.shutdown()
    sys.exit(0)


if not args.raw:
    os.chdir(args.root)


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def copyfile(self, source, outputfile):
        try:
            paced_write(outputfile, source.read())
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _allowed(self):
        if not args.require_header:
            return True
        name, value = args.require_header
        return self.headers.get(name) == value

    def _file(self):
        """The requested file's bytes, or None after answering 404."""
        try:
            with open(self.translate_path(self.path), "rb") as f:
                return f.read()
        except OSError:
            self.send_error(404)
            return None

    def _log(self):
        if not args.log:
            return
        line = self.path + "".join(" | %s: %s" % (k, v) for k, v in self.headers.items())
        with log_lock, open(args.log, "a") as f:
            f.write(line.replace("\n", " ") + "\n")

    def _redirect(self):
        path = self.translate_path(self.path.split("?")[0])
        try:
            target = open(path + ".redirect").read().strip()
        except OSError:
            return False
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return True

    def do_GET(self):
        self._log()
        if self._redirect():
            return
        if not self._allowed():
            self.send_error(403, "missing header")
            return
        if args.endless:
            return self._endless()
        if args.cut_after >= 0:
            return self._cut()
        if args.stall_after < 0:
            if self.headers.get("Range", "").startswith("bytes="):
                return self._range()
            return super().do_GET()
        data = self._file()
        if data is None:
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: args.stall_after])
        self.wfile.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not stop.is_set():
            time.sleep(0.05)

    def _endless(self):
        data = self._file()
        if data is None:
            return
        self.send_response(200)
        self.send_header("Connection", "close")
        super().end_headers()
        try:
            while not stop.is_set():
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _cut(self):
        data = self._file()
        if data is None:
            return
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng[6:].split("-")[0].strip().isdigit():
            start = min(int(rng[6:].split("-")[0]), len(data))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        try:
            if start < args.cut_after:
                self.wfile.write(data[start : args.cut_after])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def end_headers(self):
        if args.stall_after < 0:
            self.send_header("Accept-Ranges", "bytes")
        super().end_headers()

    def _range(self):
        data = self._file()
        if data is None:
            return
        first, _, last = self.headers["Range"][6:].split(",")[0].strip().partition("-")
        try:
            if first:
                start = int(first)
                end = int(last) if last else len(data) - 1
            else:  # the last N bytes
                start = max(0, len(data) - int(last))
                end = len(data) - 1
        except ValueError:
            self.send_error(400)
            return
        end = min(end, len(data) - 1)
        if start >= len(data) or start > end:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        try:
            paced_write(self.wfile, data[start : end + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


stop = threading.Event()
if args.raw:
    serve_raw()
server = Server(("127.0.0.1", 0), Handler)
if args.tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
read_commands()  # until the test closes our stdin
stop.set()
server.shutdown()
