# A scripted HTTP server for the S3 backend's tests. Usage:
#   s3_fault_server.py SCRIPT LOG [CERT]
# SCRIPT is a JSON list of answers, used one per request in order (the last
# one repeats). Each answer: "status", "headers" (object), and a body given
# as "body" (text), or "fill" (that many bytes of a repeating pattern,
# "fill_from" being the pattern offset). "action" changes the delivery:
# "reset" closes the connection without an answer; "cut" sends the headers
# and half the body, then closes; "stall" sends the headers and sleeps.
# Every request is appended to LOG as one JSON line (method, path, headers,
# body length and SHA-256, and the text of a short body). With CERT (a PEM file with
# the certificate and its key) the server speaks https. The port is printed
# on standard output.
import hashlib
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()
state = {"next": 0}


def pattern(start, n):
    return bytes((start + i) * 7 % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            i = min(state["next"], len(script) - 1)
            state["next"] += 1
            with open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": len(body), "sha": hashlib.sha256(body).hexdigest(),
                                      "text": body.decode("latin-1") if len(body) < 4096 else ""}) + "\n")
        a = script[i]
        if a.get("action") == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            return
        if "fill" in a:
            out = pattern(a.get("fill_from", 0), a["fill"])
        else:
            out = a.get("body", "").encode()
        self.send_response(a.get("status", 200))
        headers = a.get("headers", {})
        for k, v in headers.items():
            self.send_header(k, v)
        if "content-length" not in {k.lower() for k in headers}:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if a.get("action") == "cut":
            self.wfile.write(out[: len(out) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if a.get("action") == "stall":
            self.wfile.flush()
            time.sleep(a.get("seconds", 5))
            self.close_connection = True
            return
        self.wfile.write(out)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = answer


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that give up on a stalled answer are expected


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
