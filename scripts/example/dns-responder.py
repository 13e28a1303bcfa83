#!/usr/bin/python3
"""A DNS responder for the example capture: answers every A query with one address and every other query
with an empty answer, so that dig has a real peer."""
import socket
import struct
import sys

addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, port))
while True:
    data, peer = s.recvfrom(512)
    if len(data) < 12:
        continue
    qid, flags, qd = struct.unpack('!HHH', data[:6])
    end = 12
    while end < len(data) and data[end] != 0:
        end += data[end] + 1
    end += 1
    if end + 4 > len(data):
        continue
    qtype = struct.unpack('!H', data[end:end + 2])[0]
    question = data[12:end + 4]
    answers = b''
    if qtype == 1:
        answers = b'\xc0\x0c' + struct.pack('!HHIH', 1, 1, 300, 4) + socket.inet_aton('10.77.0.2')
    header = struct.pack('!HHHHHH', qid, 0x8180, 1, 1 if answers else 0, 0, 0)
    s.sendto(header + question + answers, peer)
