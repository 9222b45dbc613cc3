"""One refresh through the extension next to Python's urllib doing the same two exchanges.

Run with the project's interpreter after `make install-py`:

    .venv/bin/python bench/refresh_ca_bench.py [runs] [package-dir ...]

A refresh is a discovery GET and a token POST, each on a new TLS connection, against a loopback
HTTPS server in a process of its own. The trust store is either the system bundle with the
test CA appended (what users have) or a file holding only the test CA, each with SSL_CERT_DIR
unset and set to the system directory. Each worker process takes one trust setting, warms up,
then runs in a random order per round a refresh (`OAuthSession.request_access_token`), the
urllib pair as urllib makes it by default (a new SSL context, so a new read of the trust store,
per connection) and the urllib pair on one shared context, so that all see the same machine
load; the medians and their ratios are printed.
Further arguments name directories that hold other builds of the `kiv_api_client_common`
package, each measured the same way.
"""

import json
import os
import random
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_ca(directory):
    """A CA and a certificate for 127.0.0.1 that it signed, made with the openssl command."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    with open(os.path.join(directory, "ca.pem")) as f:
        ca = f.read()
    with open(SYSTEM_BUNDLE) as f:
        system = f.read()
    with open(os.path.join(directory, "bundle.pem"), "w") as f:
        f.write(system + "\n" + ca)


def serve(directory):
    """The server process: prints its port, then answers until killed."""
    port_holder = {}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body):
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            base = f"https://127.0.0.1:{port_holder['port']}"
            self.answer({"issuer": base + "/", "authorization_endpoint": base + "/authorize",
                         "token_endpoint": base + "/token", "jwks_uri": base + "/jwks",
                         "scopes_supported": ["openid", "offline_access"]})

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer({"access_token": "a" * 900, "refresh_token": "r" * 60,
                         "token_type": "Bearer", "expires_in": 3600})

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, address = super().get_request()
            # Session tickets go out before the response: no waiting for delayed ACKs.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock, address

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_holder["port"] = server.server_address[1]
    print(port_holder["port"], flush=True)
    server.serve_forever()


SYSTEM_DIR = "/etc/ssl/certs"


def work(port, ca_file, ca_dir, runs):
    """A worker process: mixes refreshes and urllib pairs; prints the three lists as JSON."""
    os.environ["SSL_CERT_FILE"] = ca_file
    if ca_dir == "-":
        os.environ.pop("SSL_CERT_DIR", None)
    else:
        os.environ["SSL_CERT_DIR"] = ca_dir
    from kiv_api_client_common._kiv_api_client_common import configuration as C

    base = f"https://127.0.0.1:{port}"
    server = C.AuthServer("bench-client", base)

    def refresh():
        C.OAuthSession(C.RefreshToken("r" * 60), server).request_access_token()

    def plain(context=None):
        with urllib.request.urlopen(base + "/.well-known/openid-configuration",
                                    context=context) as r:
            token_url = json.load(r)["token_endpoint"]
        form = b"grant_type=refresh_token&client_id=bench-client&refresh_token=" + b"r" * 60
        with urllib.request.urlopen(urllib.request.Request(token_url, data=form),
                                    context=context) as r:
            json.load(r)

    # urllib's default makes a context, and so reads the trust store, per connection; a client
    # that keeps one context keeps the store as the extension does.
    shared = ssl.create_default_context()
    order = [("refresh", refresh), ("urllib", plain), ("urllib, one context", lambda: plain(shared))]
    for _ in range(2):
        for _, fn in order:
            fn()
    times = {name: [] for name, _ in order}
    for _ in range(runs):
        random.shuffle(order)
        for name, fn in order:
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
    print(json.dumps(times), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--work":
        work(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    packages = sys.argv[2:] or [None]
    with tempfile.TemporaryDirectory() as directory:
        make_ca(directory)
        server = subprocess.Popen([sys.executable, __file__, "--serve", directory],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            stores = {}
            for ca_dir, dir_name in (("-", "dir unset"), (SYSTEM_DIR, "dir set")):
                stores[f"system bundle, {dir_name}"] = (
                    os.path.join(directory, "bundle.pem"), ca_dir)
                stores[f"one-cert CA file, {dir_name}"] = (
                    os.path.join(directory, "ca.pem"), ca_dir)
            results = {}
            # Rounds of short workers, alternating builds and stores, so that a change in the
            # machine's load reaches every combination alike.
            rounds = 5
            for _ in range(rounds):
                for package in packages:
                    env = dict(os.environ)
                    if package:
                        env["PYTHONPATH"] = package
                    for store, (ca_file, ca_dir) in stores.items():
                        out = subprocess.run(
                            [sys.executable, __file__, "--work", str(port), ca_file, ca_dir,
                             str(max(1, runs // rounds))],
                            env=env, capture_output=True, text=True, check=True).stdout
                        times = json.loads(out)
                        slot = results.setdefault((package, store), {k: [] for k in times})
                        for k in slot:
                            slot[k] += times[k]
            for (package, store), times in results.items():
                r = statistics.median(times["refresh"]) * 1e3
                u = statistics.median(times["urllib"]) * 1e3
                c = statistics.median(times["urllib, one context"]) * 1e3
                label = package or "installed"
                print(f"{label}  {store:28s} refresh {r:6.2f} ms  urllib {u:6.2f} ms "
                      f"(ratio {r / u:4.2f})  urllib one context {c:6.2f} ms "
                      f"(ratio {r / c:4.2f})  {len(times['refresh'])} runs")
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
