"""An outside VRP client of the query daemon: Debian's python3-zmq and python3-protobuf over classes that
protoc generated from idl/vrp.proto. One REQ exchange per request argument, one output line per reply.

  vrp_client.py MODULE_DIR ENDPOINT REQUEST...
    hello:STATION    a HELLO_REQUEST with that station id
    code:N           an envelope whose command field holds N (any number, in the enumeration or not)
    hex:BYTES        a body of these bytes as it stands

  Replies: "HELLO_RESPONSE <node_id> <station_id> <greeting> <local_time_secs>",
           "ERROR_RESPONSE <original_command> <error_code> <error_message>", or "<command name>".
"""
import sys

sys.path.insert(0, sys.argv[1])

import zmq  # noqa: E402
from idl import vrp_pb2  # noqa: E402


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def body(request):
    kind, _, arg = request.partition(":")
    if kind == "hello":
        m = vrp_pb2.Message()
        m.command = vrp_pb2.Message.HELLO_REQUEST
        m.hello_request.station_id = arg
        m.hello_request.message = "from python"
        return m.SerializeToString()
    if kind == "code":
        return b"\x08" + varint(int(arg))
    if kind == "hex":
        return bytes.fromhex(arg)
    raise SystemExit("unknown request " + request)


def describe(reply):
    m = vrp_pb2.Message()
    m.ParseFromString(reply)
    name = vrp_pb2.Message.Command.Name(m.command)
    if m.command == vrp_pb2.Message.HELLO_RESPONSE:
        h = m.hello_response
        return "%s %s %s %s %d" % (name, h.node_id, h.station_id, h.greeting.replace(" ", "_"), h.local_time_secs)
    if m.command == vrp_pb2.Message.ERROR_RESPONSE:
        e = m.error_response
        return "%s %d %d %s" % (name, e.original_command, e.error_code, e.error_message)
    return name


def main():
    ctx = zmq.Context()
    for request in sys.argv[3:]:
        s = ctx.socket(zmq.REQ)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.RCVTIMEO, 20000)
        s.connect(sys.argv[2])
        s.send(body(request))
        try:
            print(describe(s.recv()), flush=True)
        except zmq.Again:
            print("TIMEOUT", flush=True)
        s.close()
    ctx.term()


main()
