"""An outside VRP client of the query daemon: Debian's python3-zmq and python3-protobuf over the classes that
protoc generated from idl/vrp.proto. Each request argument is a Message in protobuf text format; it is
built and serialized by those classes, sent in one REQ exchange, and the reply is parsed by them.

  vrp_query.py MODULE_DIR ENDPOINT REQUEST...

One output line per request: "REPLY <hex of the reply as received>", or "TIMEOUT".
"""
import sys

sys.path.insert(0, sys.argv[1])

import zmq  # noqa: E402
from google.protobuf import text_format  # noqa: E402
from idl import vrp_pb2  # noqa: E402


def main():
    ctx = zmq.Context()
    for text in sys.argv[3:]:
        request = vrp_pb2.Message()
        text_format.Parse(text, request)
        s = ctx.socket(zmq.REQ)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.RCVTIMEO, 60000)
        s.connect(sys.argv[2])
        s.send(request.SerializePartialToString())
        try:
            reply = s.recv()
        except zmq.Again:
            print("TIMEOUT", flush=True)
            s.close()
            continue
        vrp_pb2.Message().MergeFromString(reply)  # a reply these classes cannot read fails the client
        print("REPLY " + reply.hex(), flush=True)
        s.close()
    ctx.term()


main()
