"""An outside peer for the framing tests, written only against pyzmq and the classes protoc generates.

Every mode connects to endpoints the C++ side has bound, prints what it saw one line per message, and
exits 0 when its own checks held; a receive time-out ends it with an error instead of hanging.
"""

import sys

import zmq

from idl import flusher_pb2, vrp_pb2

TIMEOUT_MS = 20000


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def no_unknown_fields(msg):
    """True when neither the message nor any sub-message holds fields the schema does not know."""
    if len(msg.UnknownFields()) != 0:
        return False
    for field, value in msg.ListFields():
        if field.message_type is None:
            continue
        values = value if field.label == field.LABEL_REPEATED else [value]
        if not all(no_unknown_fields(v) for v in values):
            return False
    return True


def socket(ctx, kind, endpoint):
    s = ctx.socket(kind)
    s.setsockopt(zmq.LINGER, 5000)
    s.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
    s.connect(endpoint)
    return s


def flusher_echo(pull_endpoint, push_endpoint, count):
    """Decodes COUNT FLUSHER frames, checks them, names the field each carries, and sends them back."""
    ctx = zmq.Context()
    pull = socket(ctx, zmq.PULL, pull_endpoint)
    push = socket(ctx, zmq.PUSH, push_endpoint)
    for _ in range(int(count)):
        frame = pull.recv()
        if pull.getsockopt(zmq.RCVMORE):
            fail("multipart FLUSHER message")
        msg = flusher_pb2.Message()
        msg.ParseFromString(frame)
        if not msg.IsInitialized():
            fail("envelope lacks a required field")
        if not no_unknown_fields(msg):
            fail("unknown fields in " + flusher_pb2.Message.Command.Name(msg.command))
        bodies = [f for f, _ in msg.ListFields() if f.message_type is not None]
        if len(bodies) != 1:
            fail("expected one sub-message, got %d" % len(bodies))
        print("%s %s %d %s" % (flusher_pb2.Message.Command.Name(msg.command), bodies[0].name,
                               bodies[0].number, msg.probe_id), flush=True)
        push.send(msg.SerializeToString())
    pull.close()
    push.close()
    ctx.term()


def envelope(command, probe="py-probe"):
    msg = flusher_pb2.Message()
    msg.command = command
    msg.probe_id = probe
    return msg


def flusher_flush(push_endpoint):
    """Pushes one engine conversation of its own making, with two bad frames inside it."""
    M = flusher_pb2.Message
    msgs = []

    m = envelope(M.OPEN_ENGINE)
    m.open_engine.engine_id = 1
    m.open_engine.open_time = 1700000000
    m.open_engine.run_mode = "offline"
    msgs.append(m.SerializeToString())

    m = envelope(M.BEGIN_ENGINE_FLUSH)
    m.begin_engine_flush.engine_id = 1
    m.begin_engine_flush.timestamp = 1700000060
    msgs.append(m.SerializeToString())

    m = envelope(M.BEGIN_CG_FLUSH)
    m.begin_cg_flush.guid = "{00000000-0000-0000-0000-0000000000C1}"
    m.begin_cg_flush.timestamp = 1700000060
    m.begin_cg_flush.bucket_size = 60
    m.begin_cg_flush.cardinality_bits = 8
    msgs.append(m.SerializeToString())

    m = envelope(M.CG_FLUSH)
    m.cg_flush.timestamp = 1700000000
    m.cg_flush.key = "C0.A8.00.01"
    m.cg_flush.values.extend([7, -2, 1 << 40])
    msgs.append(m.SerializeToString())

    # A truncated frame and one over the limit: the receiver refuses both and reads on.
    msgs.append(msgs[-1][:-2])
    big = envelope(M.NOOP)
    big.noop.text = "x" * 40000
    msgs.append(big.SerializeToString())

    m = envelope(M.END_CG_FLUSH)
    m.end_cg_flush.name = "Hosts"
    msgs.append(m.SerializeToString())

    m = envelope(M.ALERT_FLUSH)
    m.alert_flush.timestamp = 1700000030
    m.alert_flush.dispatch_message_1 = "caf\u00e9 alert"
    msgs.append(m.SerializeToString())

    m = envelope(M.FTS_FLUSH)
    m.fts_flush.timestamp = 1700000031
    m.fts_flush.doc_id = 4000000000
    m.fts_flush.flow_key = "06A:0A.00.00.01:p-D431_0A.00.00.02:p-0050"
    msgs.append(m.SerializeToString())

    m = envelope(M.END_ENGINE_FLUSH)
    m.end_engine_flush.engine_id = 1
    msgs.append(m.SerializeToString())

    m = envelope(M.CLOSE_ENGINE)
    m.close_engine.text = "Close Engine sent to flushd"
    msgs.append(m.SerializeToString())

    ctx = zmq.Context()
    push = socket(ctx, zmq.PUSH, push_endpoint)
    for frame in msgs:
        push.send(frame)
        print("sent %d" % len(frame), flush=True)
    push.close()
    ctx.term()


def split_labels(frames):
    """Labels and body of a labelled VRP message: each label must be followed by its own empty frame."""
    if len(frames) % 2 != 1:
        fail("even number of frames: %r" % frames)
    labels = frames[0:-1:2]
    if any(f != b"" for f in frames[1:-1:2]) or any(l == b"" for l in labels):
        fail("labels and empty frames do not alternate: %r" % frames)
    return labels, frames[-1]


def hello(station=None):
    msg = vrp_pb2.Message()
    msg.command = vrp_pb2.Message.HELLO_REQUEST
    if station is None:
        msg.hello_request.message = "no station"
    else:
        msg.hello_request.station_id = station
    return msg


def vrp_server(endpoint, count):
    """A ROUTER that answers COUNT labelled hellos; a hello lacking its station id gets an error reply."""
    ctx = zmq.Context()
    router = socket(ctx, zmq.ROUTER, endpoint)
    for _ in range(int(count)):
        frames = router.recv_multipart()
        identity, rest = frames[0], frames[1:]
        labels, body = split_labels(rest)
        request = vrp_pb2.Message()
        request.ParseFromString(body)
        reply = vrp_pb2.Message()
        if request.IsInitialized():
            reply.command = vrp_pb2.Message.HELLO_RESPONSE
            reply.hello_response.node_id = "py-server"
            reply.hello_response.station_id = request.hello_request.station_id
        else:
            reply.command = vrp_pb2.Message.ERROR_RESPONSE
            reply.error_response.original_command = request.command
            reply.error_response.error_code = -1
            reply.error_response.error_message = "missing station_id"
        print("request %s %s %s" % (b"|".join(labels).decode(), vrp_pb2.Message.Command.Name(request.command),
                                    request.hello_request.station_id), flush=True)
        out = [identity]
        for label in labels:
            out += [label, b""]
        router.send_multipart(out + [reply.SerializeToString()])
    router.close()
    ctx.term()


def vrp_client(endpoint):
    """DEALER and REQ clients of a C++ ROUTER: labelled, unlabelled and malformed requests."""
    ctx = zmq.Context()
    dealer = socket(ctx, zmq.DEALER, endpoint)
    dealer.send_multipart([b"route-a", b"", hello("py-dealer").SerializeToString()])
    dealer.send_multipart([b"route-b", b"", b"\x0a\xff\xff"])
    dealer.send_multipart([hello().SerializePartialToString()])
    for _ in range(3):
        frames = dealer.recv_multipart()
        if frames[0] != b"":
            fail("reply to a DEALER must start with the empty frame: %r" % frames)
        labels, body = split_labels(frames[1:])
        reply = vrp_pb2.Message()
        reply.ParseFromString(body)
        if not reply.IsInitialized():
            fail("reply lacks a required field")
        print("dealer %s %s %s %s" % (b"|".join(labels).decode() or "-", vrp_pb2.Message.Command.Name(reply.command),
                                      reply.hello_response.station_id or "-",
                                      reply.error_response.error_message or "-"), flush=True)
    req = socket(ctx, zmq.REQ, endpoint)
    req.send(hello("py-req").SerializeToString())
    reply = vrp_pb2.Message()
    reply.ParseFromString(req.recv())
    print("req %s %s" % (vrp_pb2.Message.Command.Name(reply.command), reply.hello_response.station_id), flush=True)
    dealer.close()
    req.close()
    ctx.term()


MODES = {
    "vrp-server": vrp_server,
    "vrp-client": vrp_client,
    "flusher-echo": flusher_echo,
    "flusher-flush": flusher_flush,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        fail("usage: zmq_peer.py MODE ARGS...")
    try:
        MODES[sys.argv[1]](*sys.argv[2:])
    except zmq.Again:
        fail("timed out waiting for the C++ side")
