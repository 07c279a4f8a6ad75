#!/usr/bin/python3
"""Holds idle keep-alive connections to a server, each after one answered scrape.

  hold_idle.py HOST PORT COUNT [PATH]

Opens COUNT connections, sends one GET of PATH (default /metrics) on each, reads every answer,
prints "ready COUNT" and holds the connections open until standard input closes. Answers
must be 200 with a length or chunked body; anything else ends it with status 1.
"""
import selectors
import socket
import sys


def answer_done(data):
    """Whether data holds one whole answer."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    head = data[:head_end].lower()
    if not head.startswith(b"http/1.1 200"):
        sys.exit("hold_idle: answer " + data[:40].decode(errors="replace"))
    for line in head.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            return len(data) - head_end - 4 >= int(line.split(b":")[1])
    return data.endswith(b"0\r\n\r\n")


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/metrics"
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
    selector = selectors.DefaultSelector()
    received = {}
    conns = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.sendall(request)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        received[s] = b""
        conns.append(s)
    pending = count
    while pending > 0:
        events = selector.select(timeout=30)
        if not events:
            sys.exit("hold_idle: %d answers did not come" % pending)
        for key, _ in events:
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("hold_idle: the server closed a connection")
            received[s] += chunk
            if answer_done(received[s]):
                selector.unregister(s)
                received[s] = b""
                pending -= 1
    print("ready", count, flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
