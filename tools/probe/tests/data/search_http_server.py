#!/usr/bin/python3
"""A small HTTP server for the stream search tests: serve.py DIR PORT.

Answers GET requests (keep-alive) with bodies of every framing the search stage decodes, each holding a
needle of its own: /plain (HTTP/1.0, no length: ends with the connection), /length (Content-Length, a needle
in a header field too), /chunked (the needle split across two chunks, and a chunk-size line split across
two segments), /gzip (gzip with Content-Length), /gzipchunked (gzip, chunked, the inflated needle split
across two chunks), /ratio (gzip inflating three-thousand-fold), /big (300,000 bytes in chunks of 16 KiB, the needle at
the end),
/binary (a needle of NUL, 0xFF and CR LF bytes), /lower (gzip with its field names in lower case) and, on any
port but 80, /raw (the needle split across two segments). Parts sent apart are separate segments: the next
part waits until the peer has acknowledged everything sent (the send queue is empty). Writes DIR/ready.PORT
once listening."""

import fcntl
import os
import random
import socket
import struct
import sys
import termios
import time
import zlib

DIR, PORT = sys.argv[1], int(sys.argv[2])
rng = random.Random(102)


def text(n):
    words = [b"alpha", b"bravo", b"delta", b"kilo", b"lima", b"oscar", b"tango", b"zulu"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def gz(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def drained(conn):
    # Until every byte sent is acknowledged (bounded: the peer is a local curl).
    for _ in range(20000):
        left = struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, struct.pack("i", 0)))[0]
        if left == 0:
            return
        time.sleep(0.0005)
    raise RuntimeError("peer never acknowledged")


def send_apart(conn, parts):
    for p in parts:
        conn.sendall(p)
        drained(conn)


def head(status, fields):
    return ("HTTP/1.1 %s\r\n" % status).encode() + b"".join(f.encode() + b"\r\n" for f in fields) + b"\r\n"


def answer(conn, path):
    """Sends the answer; False when the connection ends with it."""
    if path == "/plain":
        body = text(3000) + b" plain-needle " + text(500)
        send_apart(conn, [b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body])
        return False
    if path == "/length":
        body = text(2000) + b" length-needle " + text(2000)
        cut = 2000 + 8
        h = head("200 OK", ["Content-Length: %d" % len(body), "X-Header-Marker: header-needle"])
        send_apart(conn, [h + body[:cut], body[cut:]])
    elif path == "/chunked":
        first, second = text(10) + b" chunk-ne", b"edle " + text(21)
        h = head("200 OK", ["Transfer-Encoding: chunked", "Content-Type: text/plain"])
        send_apart(conn, [h + b"%x\r\n" % len(first) + first + b"\r\n" + (b"%x" % len(second))[:1],
                          (b"%x" % len(second))[1:] + b"\r\n" + second + b"\r\n0\r\n\r\n"])
    elif path == "/gzip":
        body = gz(text(20000) + b" gzip-needle " + text(20000))
        h = head("200 OK", ["Content-Length: %d" % len(body), "Content-Encoding: gzip"])
        send_apart(conn, [h + body[:1000], body[1000:]])
    elif path == "/gzipchunked":
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        one = c.compress(text(3000) + b" zipchunks-nee") + c.flush(zlib.Z_SYNC_FLUSH)
        two = c.compress(b"dle " + text(3000)) + c.flush()
        h = head("200 OK", ["Transfer-Encoding: chunked", "Content-Encoding: gzip"])
        send_apart(conn, [h + b"%x\r\n" % len(one) + one + b"\r\n", b"%x\r\n" % len(two) + two + b"\r\n0\r\n\r\n"])
    elif path == "/ratio":
        body = gz(b"\0" * 3000000 + b" ratio-needle " + b"\0" * 1000)
        send_apart(conn, [head("200 OK", ["Content-Length: %d" % len(body), "Content-Encoding: gzip"]) + body])
    elif path == "/big":
        body = text(300000) + b" big-needle"
        chunks = b"".join(b"%x\r\n" % len(body[i:i + 16384]) + body[i:i + 16384] + b"\r\n"
                          for i in range(0, len(body), 16384))
        send_apart(conn, [head("200 OK", ["Transfer-Encoding: chunked"]) + chunks + b"0\r\n\r\n"])
    elif path == "/binary":
        body = text(500) + b"\x00\xffbin\r\nneedle\x10" + text(500)
        send_apart(conn, [head("200 OK", ["Content-Length: %d" % len(body)]) + body])
    elif path == "/lower":
        body = gz(text(5000) + b" lower-needle " + text(5000))
        h = b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\ncontent-encoding: gzip\r\n\r\n" % len(body)
        send_apart(conn, [h + body])
    elif path == "/raw":
        body = text(1000) + b" raw-needle " + text(1000)
        cut = 1000 + 7
        send_apart(conn, [head("200 OK", ["Content-Length: %d" % len(body)]) + body[:cut], body[cut:]])
    else:
        send_apart(conn, [head("404 Not Found", ["Content-Length: 0"])])
    return True


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                got = conn.recv(65536)
                if not got:
                    return
                pending += got
            request, pending = pending.split(b"\r\n\r\n", 1)
            path = request.split(b" ")[1].decode()
            if not answer(conn, path):
                return


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(16)
    with open(os.path.join(DIR, "ready.%d" % PORT), "w") as f:
        f.write("ready\n")
    while True:
        conn, _ = listener.accept()
        serve(conn)


main()
