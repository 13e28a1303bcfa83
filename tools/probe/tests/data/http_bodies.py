#!/usr/bin/python3
"""HTTP server of the stream search fixture: answers every path of BODIES on the ports given, each reply
written as a list of pieces, one send() each with TCP_NODELAY, so that the pieces leave as separate
segments (a chunk-size line or a pattern cut in two). Prints "ready" once every port listens; serves
until killed."""
import gzip
import socket
import sys
import threading


def chunked(*chunks, split_line=None):
    """Pieces of a chunked body; split_line cuts that chunk's size line after its first digit."""
    out = []
    for i, c in enumerate(chunks):
        line = b'%x\r\n' % len(c)
        if i == split_line:
            out += [line[:1], line[1:] + c + b'\r\n']
        else:
            out.append(line + c + b'\r\n')
    out.append(b'0\r\n\r\n')
    return out


def with_length(body, *extra, name=b'Content-Length'):
    head = b'HTTP/1.1 200 OK\r\n' + name + b': %d\r\n' % len(body) + b''.join(h + b'\r\n' for h in extra)
    return [head + b'Connection: close\r\n\r\n', body]


FILLER = bytes(range(32, 127)) * 40
BIG_GZIP = gzip.compress(b'A' * 3000000 + b'gzip-deep-marker-2290' + b'B' * 1000)
CHUNKED_GZIP = gzip.compress(FILLER + b'gzchunk-marker-3318' + FILLER)
HEAD_CHUNKED = b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n'

BODIES = {
    # Delimited by the close only: no body for an HTTP reader that needs a length.
    '/plain': [b'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n', FILLER + b'plain-body-marker-4417' + FILLER],
    '/length': with_length(FILLER + b'length-body-marker-5521' + FILLER),
    '/lower': with_length(FILLER + b'lower-body-marker-6630' + FILLER, name=b'content-length'),
    '/chunked': [HEAD_CHUNKED + b'\r\n'] + chunked(FILLER, FILLER + b'chunk-body-marker-7002' + FILLER,
                                                  b'tail', split_line=1),
    '/gzip': with_length(BIG_GZIP, b'Content-Encoding: gzip'),
    '/gzipchunked': [HEAD_CHUNKED + b'Content-Encoding: gzip\r\n\r\n'] +
                    chunked(CHUNKED_GZIP[:40], CHUNKED_GZIP[40:900], CHUNKED_GZIP[900:]),
    # A pattern cut between two segments, and one whose prefix overlaps itself at the cut.
    '/split': [b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % (len(FILLER) * 2 + 17),
               FILLER + b'split-mar', b'ker-8813' + FILLER],
    '/overlap': [b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % (len(FILLER) * 2 + 9),
                 FILLER + b'zqxzq', b'xzqy' + FILLER],
    # Bytes outside the printable range, for hex patterns and escaped contexts.
    '/binary': with_length(FILLER + b'\x00\xffbin\r\nmark\x01\x7f' + FILLER),
    '/file': with_length(FILLER + b'file-marker\nsecond-line' + FILLER),
    # A long body whose marker lies far from the start, past the first piece an HTTP reader takes, for the
    # flow cut.
    '/long': with_length(FILLER * 150 + b'long-tail-marker-9034' + FILLER),
}


def serve(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b''
        while b'\r\n\r\n' not in request:
            more = conn.recv(65536)
            if not more:
                return
            request += more
        path = request.split(b' ')[1].decode()
        for piece in BODIES.get(path, [b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n']):
            conn.sendall(piece)


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port))
    s.listen(16)
    return s


def accept_loop(s):
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    sockets = [listen(int(p)) for p in sys.argv[1:]]
    print('ready', flush=True)
    threads = [threading.Thread(target=accept_loop, args=(s,), daemon=True) for s in sockets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
