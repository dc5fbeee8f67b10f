#!/usr/bin/python3
"""A small HTTPS enrollment server for tests.

    zte_test_server.py CERT KEY DIR

Answers by the file DIR/scenario.json, read again for every request: a map
from request path to an answer, or to {"sequence": [answer, ...]} where the
n-th request to that path gets the n-th answer (the last one repeats). An
answer has "status" (200), and "body" (text; "{base}" becomes the server's
https base URL), "file" (a file of DIR), or "size" bytes of "x" with
"announce" false to leave out Content-Length; "delay" seconds before it
answers, "location" for redirects, "headers" (a map) to add further headers;
"drop" true closes the connection without any answer. Unknown paths get 404.

Every request is appended to DIR/requests.log as "N METHOD PATH T", T the
CLOCK_MONOTONIC seconds at which it arrived; its headers
and body go to DIR/request-N.headers and DIR/request-N.body. The port goes to
DIR/port, then READY=1 to NOTIFY_SOCKET when set; SIGTERM ends it."""
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from sd_notify import notify  # noqa: E402

kHost = "zte.nimbal.test"
kChunk = 1 << 16


class State:
    lock = threading.Lock()
    counts = {}
    generation = None
    requests = 0


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: a body without Content-Length ends when the connection closes.
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length))

    def pick(self):
        directory = self.server.directory
        try:
            with open(os.path.join(directory, "scenario.json"), "rb") as f:
                text = f.read()
        except OSError:
            text = b"{}"
        with State.lock:
            if text != State.generation:
                State.generation = text
                State.counts = {}
            State.requests += 1
            number = State.requests
            entry = json.loads(text).get(self.path)
            if entry is not None and "sequence" in entry:
                seen = State.counts.get(self.path, 0)
                State.counts[self.path] = seen + 1
                entry = entry["sequence"][min(seen, len(entry["sequence"]) - 1)]
        return number, entry

    def profile(self):
        prefix = "/profiles/"
        name = self.path[len(prefix):] if self.path.startswith(prefix) else ""
        if name and "/" not in name and os.path.isfile(os.path.join(self.server.directory, name)):
            return {"file": name}
        return None

    def answer(self, body):
        arrived = time.monotonic()
        number, entry = self.pick()
        directory = self.server.directory
        with open(os.path.join(directory, "request-%d.headers" % number), "w") as f:
            f.write("".join("%s: %s\n" % (k, v) for k, v in self.headers.items()))
        with open(os.path.join(directory, "request-%d.body" % number), "wb") as f:
            f.write(body)
        with open(os.path.join(directory, "requests.log"), "a") as f:
            f.write("%d %s %s %.6f\n" % (number, self.command, self.path, arrived))
        if entry is None:
            entry = self.profile() or {"status": 404, "body": ""}
        time.sleep(entry.get("delay", 0))
        if entry.get("drop"):
            return
        try:
            self.send(entry)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def send(self, entry):
        base = "https://%s:%d" % (kHost, self.server.server_address[1])
        if "file" in entry:
            with open(os.path.join(self.server.directory, entry["file"]), "rb") as f:
                payload = f.read()
        else:
            payload = entry.get("body", "").replace("{base}", base).encode()
        size = entry.get("size", len(payload))
        self.send_response(entry.get("status", 200))
        if "location" in entry:
            self.send_header("Location", entry["location"].replace("{base}", base))
        for name, value in entry.get("headers", {}).items():
            self.send_header(name, value)
        if entry.get("announce", True):
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if "size" not in entry:
            self.wfile.write(payload)
            return
        left = size
        block = b"x" * kChunk
        while left > 0:
            self.wfile.write(block[: min(left, kChunk)])
            left -= kChunk


def main():
    cert, key, directory = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.directory = directory
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    notify("READY=1")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
