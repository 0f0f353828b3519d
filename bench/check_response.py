#!/usr/bin/env python3
"""Checks what a server sends back for GET / on HOST:PORT, twice on one keep-alive connection.

Always required: status line "HTTP/1.1 200 OK", Content-Length 13 and the body "Hello, World!".
With --exact the whole response must also match the greeting service's header block byte for
byte (the Date value only has to be a well-formed RFC 1123 date). Prints one line per response
and exits 1 when a required check fails; an --exact mismatch is printed as EXACT=no, not fatal.
"""
import argparse
import re
import socket
import sys

BODY = b"Hello, World!"
EXACT = re.compile(
    rb"HTTP/1\.1 200 OK\r\n"
    rb"Server: larch/0\.1\.0\r\n"
    rb"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n"
    rb"Keep-Alive: timeout=10\r\n"
    rb"Content-Type: text/plain; charset=UTF-8\r\n"
    rb"Content-Length: 13\r\n"
    rb"\r\n"
    rb"Hello, World!"
)


def readResponse(sock, pending):
    """Reads one response (headers plus Content-Length body); returns (response, leftover)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the headers ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    match = re.search(rb"\r\ncontent-length:[ \t]*([0-9]+)", head, re.IGNORECASE)
    if not match:
        raise ValueError("response has no Content-Length")
    length = int(match.group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--exact", action="store_true")
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    hostHeader = f"[{args.host}]" if family == socket.AF_INET6 else args.host
    request = f"GET / HTTP/1.1\r\nHost: {hostHeader}:{args.port}\r\n\r\n".encode()
    ok = True
    exact = True
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(5)
        sock.connect((args.host, args.port))
        pending = b""
        for attempt in (1, 2):
            sock.sendall(request)
            response, pending = readResponse(sock, pending)
            head, _, body = response.partition(b"\r\n\r\n")
            statusOk = head.startswith(b"HTTP/1.1 200 OK\r\n")
            bodyOk = body == BODY
            exactOk = EXACT.fullmatch(response) is not None
            ok = ok and statusOk and bodyOk
            exact = exact and exactOk
            print(f"{args.host} {args.port} response {attempt}: status={'ok' if statusOk else 'BAD'} "
                  f"body={'ok' if bodyOk else 'BAD'}" + (f" EXACT={'yes' if exactOk else 'no'}" if args.exact else ""))
            if not (statusOk and bodyOk) or (args.exact and not exactOk):
                sys.stdout.write(response.decode("latin-1") + "\n")
    if args.exact:
        print(f"EXACT={'yes' if exact else 'no'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
