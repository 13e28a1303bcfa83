#!/usr/bin/python3
"""A small DNS responder for the watcher's capture: CNAME chains with several addresses, an NXDOMAIN with
an SOA in the authority section, an answer with the AD flag, and an OPT record in the additional section
whenever the query carried one (as dig's do)."""
import socket
import struct
import sys

ZONE = {
    'mail.example.com': [('CNAME', 'edge.example.net'), ('A', 'edge.example.net', '192.0.2.7'),
                         ('A', 'edge.example.net', '192.0.2.8')],
    'www.example.com': [('CNAME', 'cdn.example.net'), ('CNAME', 'edge2.example.org'),
                        ('A', 'edge2.example.org', '198.51.100.1'), ('A', 'edge2.example.org', '198.51.100.2'),
                        ('A', 'edge2.example.org', '198.51.100.3')],
    'plain.example.com': [('A', 'plain.example.com', '203.0.113.5')],
}
SIGNED = {'plain.example.com'}


def name(text):
    out = b''
    for label in text.split('.'):
        out += bytes([len(label)]) + label.encode()
    return out + b'\0'


def record(owner, rtype, rclass, ttl, data):
    return owner + struct.pack('!HHIH', rtype, rclass, ttl, len(data)) + data


addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, port))
while True:
    data, peer = s.recvfrom(4096)
    if len(data) < 12:
        continue
    qid, flags, qd, an, ns, ar = struct.unpack('!HHHHHH', data[:12])
    end, labels = 12, []
    while end < len(data) and data[end] != 0:
        labels.append(data[end + 1:end + 1 + data[end]].decode())
        end += data[end] + 1
    end += 1
    qname = '.'.join(labels).lower()
    question = data[12:end + 4]
    answers, authority, rcode, owner = [], [], 0, b'\xc0\x0c'
    if qname in ZONE:
        for entry in ZONE[qname]:
            if entry[0] == 'CNAME':
                answers.append(record(owner, 5, 1, 300, name(entry[1])))
                owner = name(entry[1])
            else:
                answers.append(record(name(entry[1]), 1, 1, 300, socket.inet_aton(entry[2])))
    else:
        rcode = 3
        soa = name('ns1.example.org') + name('admin.example.org') + struct.pack('!IIIII', 1, 7200, 900, 86400, 60)
        authority.append(record(name('example.org'), 6, 1, 60, soa))
    additional = [record(b'\0', 41, 1232, 0, b'')] if ar else []
    out_flags = 0x8180 | rcode | (0x20 if qname in SIGNED else 0)
    header = struct.pack('!HHHHHH', qid, out_flags, 1, len(answers), len(authority), len(additional))
    s.sendto(header + question + b''.join(answers + authority + additional), peer)
