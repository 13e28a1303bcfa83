#!/usr/bin/python3
"""The flow records of the NetFlow exports in a capture, as tshark's cflow dissector decodes them, and the
top-N totals a flow dump must report over them.

  cflow_records.py CAPTURE RECORDS TOTALS [PORT]

RECORDS gets one line per flow record of sixteen columns separated by single spaces: the datagram's second,
the duration in ms, the exporter, protocol, source address and port, destination address and port, input and
output interface, source and destination AS, bytes, packets, TCP flags and the sampling multiplier (the v5
header's interval, 1 when it is 0 or absent). TOTALS gets, per report file, one line "file key bytes packets
flows" per key, with packets and bytes multiplied."""
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict

capture, records_path, totals_path = sys.argv[1:4]
port = sys.argv[4] if len(sys.argv) > 4 else "2055"
pdml = subprocess.run(["tshark", "-r", capture, "-d", "udp.port==%s,cflow" % port, "-Y", "cflow", "-T", "pdml"],
                      check=True, capture_output=True).stdout


def fields(node):
    out = {}
    for f in node.iter("field"):
        name = f.get("name")
        if name and name not in out:
            out[name] = f.get("show")
    return out


records = []
for packet in ET.fromstring(pdml).iter("packet"):
    frame = {}
    cflow = None
    for proto in packet.findall("proto"):
        if proto.get("name") in ("frame", "ip"):
            frame.update(fields(proto))
        if proto.get("name") == "cflow":
            cflow = proto
    if cflow is None:
        continue
    header = {f.get("name"): f.get("show") for f in cflow.findall("field") if f.get("name")}
    multiplier = int(header.get("cflow.sampling_interval", "0")) & 0x3FFF or 1
    second = int(float(frame["frame.time_epoch"]))
    flows = [f for f in cflow.iter("field") if f.get("name") == "" and (f.get("show") or "").startswith(("Flow ", "pdu "))]
    for flow in flows:
        r = fields(flow)
        if "cflow.octets" not in r:
            continue  # options data, no flow
        num = lambda name: int(r.get(name, "0"), 0)
        src = r.get("cflow.srcaddr") or r.get("cflow.srcaddrv6")
        dst = r.get("cflow.dstaddr") or r.get("cflow.dstaddrv6")
        sport = num("cflow.srcport")
        dport = num("cflow.dstport")
        duration = round(float(r.get("cflow.timedelta", "0")) * 1000)
        records.append([second, duration, frame["ip.src"], num("cflow.protocol"), src, sport, dst, dport,
                        r.get("cflow.inputint", "0"), r.get("cflow.outputint", "0"), num("cflow.srcas"),
                        num("cflow.dstas"), num("cflow.octets"), num("cflow.packets"), num("cflow.tcpflags"),
                        multiplier])

with open(records_path, "w") as out:
    for r in records:
        out.write(" ".join(str(c) for c in r) + "\n")

keys = {
    "router.txt": lambda r: r[2],
    "sourceip.txt": lambda r: r[4],
    "destip.txt": lambda r: r[6],
    "ifin.txt": lambda r: "%s_%s" % (r[2], r[8]),
    "ifout.txt": lambda r: "%s_%s" % (r[2], r[9]),
    "sourceport.txt": lambda r: r[5],
    "destport.txt": lambda r: r[7],
    "sourceas.txt": lambda r: r[10],
    "destas.txt": lambda r: r[11],
    "protocol.txt": lambda r: r[3],
    "protosourceport.txt": lambda r: r[3] << 16 | r[5],
    "protodestport.txt": lambda r: r[3] << 16 | r[7],
    "tcpflags.txt": lambda r: r[14],
}
with open(totals_path, "w") as out:
    for name, key in keys.items():
        sums = defaultdict(lambda: [0, 0, 0])
        for r in records:
            t = sums[key(r)]
            t[0] += r[12] * r[15]
            t[1] += r[13] * r[15]
            t[2] += 1
        for k, (b, p, n) in sums.items():
            out.write("%s %s %d %d %d\n" % (name, k, b, p, n))
