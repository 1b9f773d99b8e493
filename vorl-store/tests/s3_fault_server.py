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
#
# When SCRIPT holds an object {"proxy": URL, "keys": KEYFILE, "region": R}
# instead of a list, the server is a checking proxy: each request's body must
# hash to its x-amz-content-sha256, and its signature must equal botocore's
# over the request as it arrived (raw request line, the signed headers, the
# key id and secret from KEYFILE's two lines). A request that passes goes to
# URL and its answer comes back; one that fails gets 400 BadDigest or 403
# SignatureDoesNotMatch. Each log line then also carries "verdict".
#
# Without "keys" the proxy checks nothing (the server behind it does) and,
# with "faults": FILE, misbehaves on the GETs of objects (paths without a
# query): FILE is read at each such request and holds a JSON object whose
# "kind" says how the answer from URL is handed on:
#   "endless"  status 200, no length, the body and then a pattern for ever;
#   "lie"      the answer as it is, but a content-range total of "total";
#   "drip"     the answer as it is, its body at "rate" bytes a second;
#   "silent"   nothing at all, the connection held open;
# any other kind, or an empty FILE, hands the answer on unchanged. Each log
# line then also carries the request's "signature".
import hashlib
import http.client
import json
import socket
import sys
import threading
import time
import urllib.parse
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
        if isinstance(script, dict):
            return self.forward(body)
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

    def verdict(self, body):
        import botocore.auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        import datetime
        claimed = self.headers.get("x-amz-content-sha256", "")
        if claimed != hashlib.sha256(body).hexdigest():
            return "BadDigest"
        auth = self.headers.get("authorization", "")
        fields = dict(part.strip().split("=", 1) for part in auth.split(" ", 1)[-1].split(",") if "=" in part)
        signed = fields.get("SignedHeaders", "").split(";")
        when = datetime.datetime.strptime(self.headers.get("x-amz-date", ""), "%Y%m%dT%H%M%SZ")
        botocore.auth.get_current_datetime = lambda: when
        access, secret = open(script["keys"]).read().split()
        req = AWSRequest(method=self.command, url="http://" + self.headers["host"] + self.path,
                         data=body if body else None)
        for name in signed:
            if name not in ("x-amz-date", "x-amz-content-sha256") and self.headers.get(name) is not None:
                req.headers[name] = self.headers[name]
        req.context["payload_signing_enabled"] = True
        with lock:
            botocore.auth.S3SigV4Auth(Credentials(access, secret), "s3", script["region"]).add_auth(req)
        return "ok" if req.headers["Authorization"] == auth else "SignatureDoesNotMatch"

    def fault(self):
        if "faults" not in script or self.command != "GET" or "?" in self.path:
            return {}
        try:
            return json.loads(open(script["faults"]).read() or "{}")
        except (OSError, ValueError):
            return {}

    def forward(self, body):
        if "keys" in script:
            try:
                verdict = self.verdict(body)
            except Exception as e:  # a request the check cannot even read
                verdict = "unreadable: %s" % e
        else:
            verdict = "ok"
        auth = self.headers.get("authorization", "")
        with lock:
            with open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path, "body": len(body),
                                      "verdict": verdict,
                                      "signature": auth[auth.find("Signature=") + 10:] if "Signature=" in auth
                                      else ""}) + "\n")
        fault = self.fault()
        kind = fault.get("kind")
        if kind == "silent":
            time.sleep(fault.get("seconds", 3600))
            self.close_connection = True
            return
        if verdict != "ok":
            code = "BadDigest" if verdict == "BadDigest" else "SignatureDoesNotMatch"
            out = ("<Error><Code>%s</Code></Error>" % code).encode()
            self.send_response(400 if code == "BadDigest" else 403)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(out)
            return
        up = urllib.parse.urlsplit(script["proxy"])
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "expect")}
        conn.request(self.command, self.path, body=body, headers=headers)
        r = conn.getresponse()
        out = r.read()
        conn.close()
        if kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(out)
            chunk = pattern(0, 65536)
            while True:  # until the client gives up
                self.wfile.write(chunk)
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("connection", "transfer-encoding", "content-length", "server", "date"):
                if kind == "lie" and k.lower() == "content-range":
                    v = v[:v.rfind("/") + 1] + str(fault["total"])
                self.send_header(k, v)
        self.send_header("Content-Length", (r.getheader("content-length") or "0") if self.command == "HEAD"
                         else str(len(out)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if kind == "drip":
            # Whole bytes at the given rate, in steps of at most a tenth of
            # a second.
            rate = fault["rate"]
            step = max(1, rate // 10)
            for at in range(0, len(out), step):
                self.wfile.write(out[at:at + step])
                self.wfile.flush()
                time.sleep(step / rate)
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
