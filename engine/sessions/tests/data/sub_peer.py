"""A hub's subscriber to the probe's live publications: binds a SUB socket at the endpoint, subscribes to the
prefix and appends each frame it hears to the file, one a line, flushed at once, until it is killed or hears
nothing for a minute.

usage: sub_peer.py ENDPOINT PREFIX FILE
"""
import sys

import zmq


def main():
    endpoint, prefix, path = sys.argv[1:4]
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, prefix.encode())
    sub.setsockopt(zmq.RCVTIMEO, 60000)
    sub.bind(endpoint)
    with open(path, "ab", buffering=0) as out:
        while True:
            try:
                frame = sub.recv()
            except zmq.Again:
                return
            out.write(frame + b"\n")


if __name__ == "__main__":
    main()
