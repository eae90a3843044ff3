#!/usr/bin/env python3
"""A stand-in for the provisioning API, and a small CONNECT proxy, for tests.

Server mode:
  fake_api_server.py server --cert C --key K --routes R --log L --port-file P
Listens on 127.0.0.1 on a port the OS picks (written to P), speaks HTTPS
with HTTP/1.1 keep-alive, and answers from the routes file R, which is read
anew for every request so a test can change it between calls:
  {"routes": [{"method": "GET", "path": "/cluster?os=windows&locale=en",
               "responses": [{"status": 200, "body": "...", ...}, ...]}]}
"path" matches the request target exactly; "path_prefix" matches its start.
The n-th request to a route gets the n-th response (the last one repeats);
counts start afresh whenever the routes file changes.
A response may hold: status, body (text), headers (object), gzip (bool),
encoding (a content coding the body is sent in: deflate, br or zstd are
encoded for real, any other name only labels the body), transfer_encoding
(the same as a transfer coding, the body then sent chunked), delay_ms (before anything is sent), big (a JSON string value of that many
bytes as the body), reversed (the body is sent back to front, so that the
test's own copies of it never hold what the client reads). Every request is appended to L as one JSON line with its
method, target, headers in order and body.

Proxy mode:
  fake_api_server.py proxy --log L --port-file P
Accepts CONNECT to 127.0.0.1 or localhost only, logs the target to L and
relays bytes.
"""
import argparse
import gzip
import json
import os
import select
import socket
import ssl
import sys
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
COUNTS = {}
LAST_ROUTES = [None]


def log_line(path, record):
    with LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, path)


def brotli_stored(data):
    """A brotli stream of one uncompressed meta-block (RFC 7932): a 16-bit
    window, MLEN-1 in four nibbles, ISUNCOMPRESSED, then the bytes and an
    empty last meta-block."""
    assert 0 < len(data) <= 65536
    head = ((len(data) - 1) << 4) | (1 << 20)
    return head.to_bytes(3, "little") + data + b"\x03"


def zstd_raw(data):
    """A zstd frame (RFC 8878) of one raw block: single segment, a 4-byte
    content size, no checksum."""
    assert len(data) < 128 * 1024
    return (b"\x28\xb5\x2f\xfd" + bytes([0xA0]) + struct.pack("<I", len(data)) +
            (1 | (len(data) << 3)).to_bytes(3, "little") + data)


ENCODERS = {"deflate": zlib.compress, "br": brotli_stored, "zstd": zstd_raw}


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        log_line(self.server.log_path, {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "peer_port": self.client_address[1],
        })
        with open(self.server.routes_path, encoding="utf-8") as f:
            text = f.read()
        routes = json.loads(text)["routes"]
        with LOCK:
            # New routes start their reply sequences afresh.
            if text != LAST_ROUTES[0]:
                LAST_ROUTES[0] = text
                COUNTS.clear()
        for i, route in enumerate(routes):
            if route.get("method", self.command) != self.command:
                continue
            if "path" in route and route["path"] != self.path:
                continue
            if "path_prefix" in route and not self.path.startswith(route["path_prefix"]):
                continue
            with LOCK:
                n = COUNTS.get(i, 0)
                COUNTS[i] = n + 1
            responses = route["responses"]
            self.respond(responses[min(n, len(responses) - 1)])
            return
        self.respond({"status": 404, "body": "no route"})

    def respond(self, r):
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        if "big" in r:
            data = b'"' + b"a" * int(r["big"]) + b'"'
        else:
            data = r.get("body", "").encode("utf-8")
        if r.get("reversed"):
            data = data[::-1]
        headers = dict(r.get("headers", {}))
        if r.get("gzip"):
            data = gzip.compress(data)
            headers["Content-Encoding"] = "gzip"
        if r.get("encoding"):
            data = ENCODERS.get(r["encoding"], lambda d: d)(data)
            headers["Content-Encoding"] = r["encoding"]
        if r.get("transfer_encoding"):
            data = ENCODERS.get(r["transfer_encoding"], lambda d: d)(data)
            headers["Transfer-Encoding"] = r["transfer_encoding"] + ", chunked"
            data = b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)
        try:
            self.send_response(r.get("status", 200))
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Type", "application/json")
            if "Transfer-Encoding" not in headers:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any


def run_server(args):
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), ApiHandler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.routes_path = args.routes
    httpd.log_path = args.log
    write_port(args.port_file, httpd.server_address[1])
    httpd.serve_forever()


def relay(a, b):
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 30)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        a.close()
        b.close()


def proxy_client(conn, log_path):
    conn.settimeout(10)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            conn.close()
            return
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    first = head.split(b"\r\n")[0].decode("latin-1")
    parts = first.split(" ")
    log_line(log_path, {"request": first})
    if len(parts) < 2 or parts[0] != "CONNECT":
        conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    host, _, port = parts[1].rpartition(":")
    if host not in ("127.0.0.1", "localhost"):
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    except OSError:
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    conn.settimeout(None)
    upstream.settimeout(None)
    relay(conn, upstream)


def run_proxy(args):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    write_port(args.port_file, srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=proxy_client, args=(conn, args.log), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["server", "proxy"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--routes")
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    if args.mode == "server":
        run_server(args)
    else:
        run_proxy(args)


if __name__ == "__main__":
    sys.exit(main())
