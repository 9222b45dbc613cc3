"""The Python peer of token_request_bench: one discovery GET and one token POST with urllib, each
on a new connection, the way a plain Python client does them.

Reads lines "<CA file> <discovery URL> <token URL> <form>" on standard input; for each, trusts
the CA file through SSL_CERT_FILE (read by the default context of each connection), makes the
two requests and prints the milliseconds they took.
"""

import os
import sys
import time
import urllib.request


def main():
    for line in sys.stdin:
        ca_file, discovery, token, form = line.split()
        os.environ["SSL_CERT_FILE"] = ca_file
        start = time.perf_counter()
        with urllib.request.urlopen(discovery) as response:
            response.read()
        request = urllib.request.Request(token, data=form.encode(), method="POST")
        with urllib.request.urlopen(request) as response:
            response.read()
        print(f"{(time.perf_counter() - start) * 1e3:.4f}", flush=True)


if __name__ == "__main__":
    main()
