#!/usr/bin/env python3
"""Measures a server's resident memory per idle keep-alive connection.

Opens COUNT connections to HOST:PORT (at most BATCH connecting at a time), sends one GET on each,
reads the complete answer, and holds them all open. The server's VmRSS (summed over PID and its
descendants, so nginx's worker counts) is read before the first connection and once all are
held; the difference divided by the number held is printed as
    IDLE held=N failed=N closed_early=N rss_before_kib=N rss_after_kib=N bytes_per_conn=N
Connections the server closed before the second reading count as closed_early, not as held.
Loopback only; the whole run is bounded by --deadline seconds.
"""
import argparse
import errno
import os
import re
import selectors
import socket
import sys
import time

LOOPBACK = {"127.0.0.1", "::1"}


def processTree(root):
    """Returns root and every descendant process id."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after the last ')' don't.
        ppid = int(stat.rpartition(")")[2].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def rssKib(root):
    total = 0
    for pid in processTree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Conn:
    __slots__ = ("sock", "out", "data", "need")

    def __init__(self, sock, request):
        self.sock = sock
        self.out = request
        self.data = b""
        self.need = None  # total bytes of the answer, known once the headers are in


def answerComplete(conn):
    if conn.need is None:
        end = conn.data.find(b"\r\n\r\n")
        if end < 0:
            return False
        match = re.search(rb"\r\ncontent-length:[ \t]*([0-9]+)", conn.data[:end], re.IGNORECASE)
        if not match:
            raise ValueError("answer without Content-Length")
        conn.need = end + 4 + int(match.group(1))
    return len(conn.data) >= conn.need


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True, help="server process (its descendants count too)")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--batch", type=int, default=256, help="connections in progress at once")
    parser.add_argument("--deadline", type=float, default=30.0, help="seconds for the whole run")
    args = parser.parse_args()
    if args.host not in LOOPBACK:
        parser.error("only loopback addresses are allowed")
    if not 1 <= args.count <= 50000:
        parser.error("--count must be between 1 and 50000")

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    hostHeader = f"[{args.host}]" if family == socket.AF_INET6 else args.host
    request = f"GET / HTTP/1.1\r\nHost: {hostHeader}:{args.port}\r\n\r\n".encode()
    stopAt = time.monotonic() + args.deadline

    before = rssKib(args.pid)
    selector = selectors.DefaultSelector()
    held, failed, started, active = [], 0, 0, 0

    def finish(conn, ok):
        nonlocal failed, active
        selector.unregister(conn.sock)
        active -= 1
        if ok:
            held.append(conn.sock)
        else:
            failed += 1
            conn.sock.close()

    while (started < args.count or active) and time.monotonic() < stopAt:
        while started < args.count and active < args.batch:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setblocking(False)
            started += 1
            code = sock.connect_ex((args.host, args.port))
            if code not in (0, errno.EINPROGRESS):
                failed += 1
                sock.close()
                continue
            conn = Conn(sock, request)
            selector.register(sock, selectors.EVENT_WRITE, conn)
            active += 1
        for key, events in selector.select(timeout=0.5):
            conn = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        finish(conn, False)
                        continue
                    sent = conn.sock.send(conn.out)
                    conn.out = conn.out[sent:]
                    if not conn.out:
                        selector.modify(conn.sock, selectors.EVENT_READ, conn)
                elif events & selectors.EVENT_READ:
                    chunk = conn.sock.recv(65536)
                    if not chunk:
                        finish(conn, False)
                        continue
                    conn.data += chunk
                    if answerComplete(conn):
                        conn.data = b""
                        finish(conn, True)
            except (OSError, ValueError):
                finish(conn, False)
    for key in list(selector.get_map().values()):
        key.fileobj.close()
        failed += 1
    selector.close()

    time.sleep(0.3)  # let the server finish whatever it does after the last answer
    after = rssKib(args.pid)

    # A held connection that reads as ready now was closed (or written to) by the server.
    closedEarly = 0
    probe = selectors.DefaultSelector()
    for sock in held:
        probe.register(sock, selectors.EVENT_READ)
    closedEarly = len(probe.select(timeout=0))
    probe.close()
    kept = len(held) - closedEarly
    perConn = round((after - before) * 1024 / kept) if kept else 0
    print(f"IDLE held={kept} failed={failed} closed_early={closedEarly} "
          f"rss_before_kib={before} rss_after_kib={after} bytes_per_conn={perConn}")
    for sock in held:
        sock.close()
    return 0 if kept else 1


if __name__ == "__main__":
    sys.exit(main())
