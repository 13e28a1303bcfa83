"""An outside implementation of the VRP wire: Debian's python3-protobuf over classes that protoc generated
from the same schema text. Messages go in and out as lines of "<type name> <payload>".

  vrp_peer.py MODULE_DIR samples          a valid sample of every message type: "<type> <hex>"
  vrp_peer.py MODULE_DIR decode  < lines  "<type> <hex>" in, "<type> <text format>" out (checking parse)
  vrp_peer.py MODULE_DIR encode  < lines  "<type> <text format>" in, "<type> <hex>" out
  vrp_peer.py MODULE_DIR defaults         every singular field whose default is not 0, false or empty:
                                          "<type> <field number> <default>"
"""
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import descriptor, message_factory, text_format  # noqa: E402
from idl import vrp_pb2  # noqa: E402

F = descriptor.FieldDescriptor


def all_types():
    out = []

    def walk(d):
        out.append(d)
        for n in d.nested_types:
            walk(n)

    for d in vrp_pb2.DESCRIPTOR.message_types_by_name.values():
        walk(d)
    return out


def new(type_name):
    d = vrp_pb2.DESCRIPTOR.pool.FindMessageTypeByName(type_name)
    return message_factory.MessageFactory(vrp_pb2.DESCRIPTOR.pool).GetPrototype(d)()


def scalar(f):
    if f.type == F.TYPE_BOOL:
        return True
    if f.type == F.TYPE_DOUBLE:
        return f.number + 0.5
    if f.type == F.TYPE_STRING:
        return "s%d" % f.number
    if f.type == F.TYPE_BYTES:
        return b"\x00\xff%d" % f.number
    if f.type == F.TYPE_ENUM:
        return f.enum_type.values[-1].number
    if f.type == F.TYPE_UINT64:
        return (1 << 64) - f.number
    return -f.number if f.number % 2 else f.number


def fill(msg, path):
    """Sets every field; repeated ones get two elements. A message type already on the path is left out
    (the envelope nests inside an asynchronous response), unless the field is required."""
    for f in msg.DESCRIPTOR.fields:
        if f.type == F.TYPE_MESSAGE:
            sub = f.message_type
            if sub.full_name in path and f.label != F.LABEL_REQUIRED:
                continue
            if f.label == F.LABEL_REPEATED:
                for _ in range(2):
                    fill(getattr(msg, f.name).add(), path | {sub.full_name})
            else:
                fill(getattr(msg, f.name), path | {sub.full_name})
        elif f.label == F.LABEL_REPEATED:
            getattr(msg, f.name).extend([scalar(f), scalar(f)])
        else:
            setattr(msg, f.name, scalar(f))


def main():
    cmd = sys.argv[2]
    if cmd == "samples":
        for d in all_types():
            m = new(d.full_name)
            fill(m, {d.full_name})
            print(d.full_name, m.SerializeToString().hex())
        return
    if cmd == "defaults":
        for d in all_types():
            for f in d.fields:
                if f.label != F.LABEL_REPEATED and f.type != F.TYPE_MESSAGE and f.default_value not in (0, "", b""):
                    value = f.default_value
                    print(d.full_name, f.number, "true" if value is True else value)
        return
    for line in sys.stdin:
        type_name, _, payload = line.rstrip("\n").partition(" ")
        m = new(type_name)
        if cmd == "decode":
            m.ParseFromString(bytes.fromhex(payload))
            print(type_name, text_format.MessageToString(m, as_one_line=True))
        elif cmd == "encode":
            text_format.Parse(payload, m)
            print(type_name, m.SerializeToString().hex())
        else:
            sys.exit("unknown command " + cmd)


main()
