"""Reads FLUSHER messages as a checking protobuf reader does and tells which of them it refuses.

Usage: check_utf8.py SCHEMA_DIR FRAMES_FILE. The frames file holds each message after its length in four
bytes (big-endian). Prints one line "messages N strings S refused R", then one line per refused message with
the reader's reason. The pure-Python runtime refuses a string field that is not UTF-8.
"""
import os
import struct
import sys

os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")
sys.path.insert(0, sys.argv[1])
from google.protobuf import message as pbmessage  # noqa: E402
from google.protobuf.descriptor import FieldDescriptor  # noqa: E402

from idl import flusher_pb2  # noqa: E402


def walk(m, path, out):
    for field, value in m.ListFields():
        values = value if field.label == FieldDescriptor.LABEL_REPEATED else [value]
        for v in values:
            if field.type == FieldDescriptor.TYPE_MESSAGE:
                walk(v, path + field.name + ".", out)
            elif field.type == FieldDescriptor.TYPE_STRING:
                out.append((path + field.name, v))


data = open(sys.argv[2], "rb").read()
messages = strings = 0
refused = []
at = 0
while at + 4 <= len(data):
    (n,) = struct.unpack(">I", data[at:at + 4])
    frame = data[at + 4:at + 4 + n]
    at += 4 + n
    messages += 1
    m = flusher_pb2.Message()
    try:
        m.MergeFromString(frame)  # the fields alone: required ones are the hub's check
    except (pbmessage.DecodeError, UnicodeDecodeError) as e:
        refused.append(("?", "(message)", str(e)))
        continue
    fields = []
    walk(m, "", fields)
    for path, v in fields:
        strings += 1
        if not isinstance(v, str):
            refused.append((m.command, path, repr(v)))  # a runtime that hands the bytes back
print("messages %d strings %d refused %d" % (messages, strings, len(refused)))
for command, path, v in refused:
    print(command, path, v)
