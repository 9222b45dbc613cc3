"""A loopback HTTPS authorization server for the login tests: a throwaway CA (trusted through
SSL_CERT_FILE), OpenID discovery, a device authorization endpoint and a token endpoint whose
answers the test scripts. Importable by the child processes of the tests, too."""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs


def make_certificates(directory):
    """CA and server certificate for 127.0.0.1 under `directory`; returns (ca, cert, key)."""
    d = str(directory)
    ca_key, ca, key, csr, cert, ext = (os.path.join(d, n) for n in (
        "ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "server.ext"))
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=kiv test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def wait_for_close(connection):
    """Returns when the client has closed the connection (it is never answered)."""
    try:
        while connection.recv(1):
            pass
    except OSError:
        pass


class AuthorizationServer:
    """Answers discovery, /device and /token. `token` is a function of the form fields returning
    (status, JSON object); `discovery` replaces the discovery document when set. A request for a
    path in `silent` is read and never answered: `on_silent()` is called, and `silent_closed`
    counts such connections once the client has closed them."""

    def __init__(self, cert, key, device=True):
        self.device = device
        self.token = lambda form: (400, {"error": "authorization_pending"})
        self.discovery = None
        self.silent = ()
        self.on_silent = lambda: None
        self.silent_closed = 0
        self.requests = []  # (method, path, form)
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                form = {k: v[0] for k, v in parse_qs(self.rfile.read(length).decode()).items()}
                path = self.path.split("?")[0]
                with server.lock:
                    server.requests.append((self.command, path, form))
                if path in server.silent:
                    server.on_silent()
                    wait_for_close(self.connection)
                    with server.lock:
                        server.silent_closed += 1
                    self.close_connection = True
                elif path == "/.well-known/openid-configuration":
                    self.answer(200, server.discovery or server.document())
                elif path == "/device":
                    self.answer(200, {"device_code": "dc", "user_code": "WDJB-MJHT",
                                      "verification_uri": server.url + "/verify",
                                      "expires_in": 600, "interval": 1})
                elif path == "/token":
                    self.answer(*server.token(form))
                else:
                    self.answer(404, {"error": "not_found"})

            do_GET = do_POST = handle_any

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            # Many clients at once (the exit tests): a short backlog drops connections.
            request_queue_size = 256

            def handle_error(self, request, client_address):
                # A client that exits mid-answer is no fault of the server's.
                if not isinstance(sys.exc_info()[1], (ssl.SSLEOFError, ConnectionError)):
                    super().handle_error(request, client_address)

            def get_request(self):
                conn, addr = super().get_request()
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return conn, addr

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def document(self):
        doc = {"issuer": self.url, "authorization_endpoint": self.url + "/authorize",
               "token_endpoint": self.url + "/token", "jwks_uri": self.url + "/jwks",
               "response_types_supported": ["code"]}
        if self.device:
            doc["device_authorization_endpoint"] = self.url + "/device"
        return doc

    def paths(self):
        with self.lock:
            return [p for _, p, _ in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_config(directory, issuer, secrets="", profile_extra=""):
    """Settings with one profile, "default", and its server; returns (settings, secrets) paths."""
    settings_path = os.path.join(str(directory), "settings.toml")
    secrets_path = os.path.join(str(directory), "secrets.toml")
    with open(settings_path, "w") as f:
        f.write(f'[profiles.default]\n{profile_extra}\n[auth_servers.default]\n'
                f'client_id = "the-client"\nissuer = "{issuer}"\n')
    with open(secrets_path, "w") as f:
        f.write(secrets)
    return settings_path, secrets_path
