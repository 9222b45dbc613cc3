"""The Python peer of token_request_bench: one discovery GET and one token POST with urllib, each
on a new connection, the way a Python client that keeps one SSL context does them.

Reads lines "<CA file> <CA directory or -> <discovery URL> <token URL> <form>" on standard input;
for each, trusts the CA file through SSL_CERT_FILE and the directory through SSL_CERT_DIR (unset
for "-"), read by one default context kept for those two settings, makes the two requests and
prints the milliseconds they took.
"""

import os
import ssl
import sys
import time
import urllib.request


def main():
    contexts = {}
    for line in sys.stdin:
        ca_file, ca_dir, discovery, token, form = line.split()
        context = contexts.get((ca_file, ca_dir))
        if context is None:
            os.environ["SSL_CERT_FILE"] = ca_file
            if ca_dir == "-":
                os.environ.pop("SSL_CERT_DIR", None)
            else:
                os.environ["SSL_CERT_DIR"] = ca_dir
            context = contexts[(ca_file, ca_dir)] = ssl.create_default_context()
        start = time.perf_counter()
        with urllib.request.urlopen(discovery, context=context) as response:
            response.read()
        request = urllib.request.Request(token, data=form.encode(), method="POST")
        with urllib.request.urlopen(request, context=context) as response:
            response.read()
        print(f"{(time.perf_counter() - start) * 1e3:.4f}", flush=True)


if __name__ == "__main__":
    main()
