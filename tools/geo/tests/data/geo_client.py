#!/usr/bin/python3
"""An outside client of veltor_geoserver (python3-zmq, the classes protoc made from idl/vrp.proto) and the
test data it is judged against, with Python's ipaddress module as the reference.

  geo_client.py make DIR GEN SEED             write GeoLite2-layout CSV files "incoming_GEN_..." into DIR
  geo_client.py MODULES ENDPOINT lookup DIR GEN
        1,000 IP lookups (both families, some outside every prefix) with each pair of skip flags, compared with
        a longest-prefix reference over DIR's GEN files and DIR/ASKEYS.SQT; prints "ok" or the first difference
  geo_client.py MODULES ENDPOINT best DB ROUTER SEED
        BEST_MATCH of 500 random targets compared with the most specific covering row of DB
  geo_client.py MODULES ENDPOINT twice        two DEALER clients ask at once; prints their station ids
  geo_client.py MODULES ENDPOINT REQUEST...
        one request each, one reply per line in protobuf text form:
        hello:STATION  asn:N,N,...  ip:ADDR,ADDR,...  code:N  raw:N (any command code, named or not)
        hex:BYTES  bgp:TEXT (a BGPQueryRequest in text form)
"""
import ipaddress
import random
import sqlite3
import sys


def make(dirname, gen, seed):
    """Writes every file under a temporary name first and renames them into place, the locations file first,
    as a feed agent would: a reload check in between never sees a half-written file."""
    import os
    rng = random.Random(int(seed))
    final = "%s/incoming_%s_" % (dirname, gen)
    pre = "%s/.staging_%s_" % (dirname, gen)
    countries = [(1000 + i, "C%d" % i, "Country %d" % i) for i in range(40)]
    with open(pre + "GeoLite2-Country-Locations-en.csv", "w") as f:
        f.write("geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
                "is_in_european_union\n")
        for gid, code, name in countries:
            f.write('%d,en,EU,Europe,%s,"%s",0\n' % (gid, code, name))
    nets4, nets6 = set(), set()
    for _ in range(1500):
        first = rng.choice([10, 11, 100, 172])
        length = rng.randint(8, 28)
        nets4.add(ipaddress.ip_network((first << 24 | rng.getrandbits(24), length), strict=False))
    for _ in range(600):
        length = rng.choice([32, 40, 48, 56, 64])
        nets6.add(ipaddress.ip_network(((0x2001 << 112) | (rng.randint(0, 7) << 96) | (rng.getrandbits(32) << 64),
                                        length), strict=False))
    gen_n = int(gen, 0)
    with open(pre + "GeoLite2-Country-Blocks-IPv4.csv", "w") as f4, \
            open(pre + "GeoLite2-Country-Blocks-IPv6.csv", "w") as f6:
        for f, nets in ((f4, nets4), (f6, nets6)):
            f.write("network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
                    "is_anonymous_proxy,is_satellite_provider\n")
            for n in sorted(nets, key=str):
                gid = countries[(hash(str(n)) + gen_n) % len(countries)][0]
                f.write("%s,%d,%d,,0,0\n" % (n, gid, gid))
    with open(pre + "GeoLite2-ASN-Blocks-IPv4.csv", "w") as f4, \
            open(pre + "GeoLite2-ASN-Blocks-IPv6.csv", "w") as f6:
        for f, nets in ((f4, nets4), (f6, nets6)):
            f.write("network,autonomous_system_number,autonomous_system_organization\n")
            for n in sorted(nets, key=str):
                asn = 64500 + (n.prefixlen * 7 + gen_n) % 40
                f.write('%s,%d,"Org %d"\n' % (n, asn, asn))
    for feed in ("Country-Locations-en", "Country-Blocks-IPv4", "Country-Blocks-IPv6", "ASN-Blocks-IPv4",
                 "ASN-Blocks-IPv6"):
        os.rename(pre + "GeoLite2-%s.csv" % feed, final + "GeoLite2-%s.csv" % feed)


def read_csv(path):
    import csv
    with open(path) as f:
        rows = list(csv.reader(f))
    return rows[1:]


def reference(dirname, gen):
    pre = "%s/incoming_%s_" % (dirname, gen)
    names = {int(r[0]): (r[4], r[5]) for r in read_csv(pre + "GeoLite2-Country-Locations-en.csv")}
    country, asn = {}, {}
    for fam in ("IPv4", "IPv6"):
        for r in read_csv(pre + "GeoLite2-Country-Blocks-%s.csv" % fam):
            country[ipaddress.ip_network(r[0])] = names[int(r[1])]
        for r in read_csv(pre + "GeoLite2-ASN-Blocks-%s.csv" % fam):
            asn[ipaddress.ip_network(r[0])] = (r[1], r[2])
    keys = {}
    try:
        db = sqlite3.connect("file:%s/ASKEYS.SQT?mode=ro" % dirname, uri=True)
        for k, label, desc in db.execute("SELECT KEY, USERLABEL, USERDESCRIPTION FROM KEYS"):
            keys[k] = (label, desc)
    except sqlite3.Error:
        pass
    return country, asn, keys


def longest(table, addr):
    """The value of the longest prefix of table that holds addr; the first one listed of equal prefixes."""
    for length in range(addr.max_prefixlen, -1, -1):
        value = table.get(ipaddress.ip_network((addr, length), strict=False))
        if value is not None:
            return value
    return None


def client(modules, endpoint):
    sys.path.insert(0, modules)
    global zmq, vrp_pb2
    import zmq
    from idl import vrp_pb2
    sock = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.RCVTIMEO, 30000)
    sock.connect(endpoint)
    return sock


def exchange(sock, body):
    sock.send_multipart([b"", body])
    frames = sock.recv_multipart()
    m = vrp_pb2.Message()
    m.ParseFromString(frames[-1])
    return m


def message(command):
    m = vrp_pb2.Message()
    m.command = command
    return m


def lookup(sock, dirname, gen):
    country, asn, keys = reference(dirname, gen)
    rng = random.Random(7)
    nets = list(country)
    addrs = []
    for i in range(1000):
        if i % 10 == 0:
            addrs.append(str(ipaddress.ip_address(rng.choice([0x0A000000 + rng.getrandbits(24), 0xC0000201]))
                             if i % 20 else ipaddress.ip_address((0x3000 << 112) | rng.getrandbits(64))))
            continue
        n = rng.choice(nets)
        addrs.append(str(n[rng.randrange(min(n.num_addresses, 1 << 20))]))
    for skip_asn in (False, True):
        for skip_country in (False, True):
            m = message(vrp_pb2.Message.IP_LOOKUP_REQUEST)
            m.ip_lookup_request.addresses.extend(addrs)
            m.ip_lookup_request.skip_asn = skip_asn
            m.ip_lookup_request.skip_country = skip_country
            r = exchange(sock, m.SerializeToString())
            if r.command != vrp_pb2.Message.IP_LOOKUP_RESPONSE or len(r.ip_lookup_response.details) != len(addrs):
                return "bad reply %s" % r
            for text, d in zip(addrs, r.ip_lookup_response.details):
                a = ipaddress.ip_address(text)
                want = vrp_pb2.IPLookupResponse.IPDetails(address=text)
                c = None if skip_country else longest(country, a)
                if c:
                    want.country_code, want.country_name = c
                s = None if skip_asn else longest(asn, a)
                if s:
                    want.asn = s[0]
                    named = keys.get(s[0])
                    want.as_name = named[1] if named and named[1] else s[1]
                if d != want:
                    return "%s skip_asn=%s skip_country=%s: got {%s} want {%s}" % (text, skip_asn, skip_country, d, want)
    return "ok"


def best(sock, dbpath, router, seed):
    db = sqlite3.connect("file:%s?mode=ro" % dbpath, uri=True)
    rows = {}
    for table in ("PREFIX_PATHS_V4", "PREFIX_PATHS_V6"):
        for prefix, path in db.execute("SELECT PREFIX, ASPATH FROM " + table):
            rows.setdefault(ipaddress.ip_network(prefix), (prefix, path))
    rng = random.Random(int(seed))
    targets = []
    for i in range(500):
        if i % 5 == 0:
            targets.append("2001:%x:%x::%x/48" % (rng.randint(0, 4), rng.randint(0, 3), rng.randint(0, 9)))
        else:
            targets.append(str(ipaddress.ip_address(((10 if i % 3 else 100 + rng.randint(0, 2)) << 24)
                                                    | rng.getrandbits(24))))
    m = message(vrp_pb2.Message.BGP_QUERY_REQUEST)
    m.bgp_query_request.query_type = vrp_pb2.BGPQueryRequest.BEST_MATCH
    m.bgp_query_request.router = router
    m.bgp_query_request.targets.extend(targets)
    r = exchange(sock, m.SerializePartialToString()).bgp_query_response
    want = []
    for t in targets:
        b = longest(rows, ipaddress.ip_address(t.split("/")[0]))
        if b:
            want.append((t, b[0], [int(x) for x in b[1].split()]))
    got = [(x.target, x.prefix, [h.as_number for h in x.hops]) for x in r.routes]
    if r.error or got != want:
        return "error=%r, %d routes, want %d; first difference %s" % (
            r.error, len(got), len(want), next(((g, w) for g, w in zip(got, want) if g != w), None))
    return "ok"


def one(sock, request):
    from google.protobuf import text_format
    kind, _, arg = request.partition(":")
    if kind == "hello":
        m = message(vrp_pb2.Message.HELLO_REQUEST)
        m.hello_request.station_id = arg
    elif kind == "asn":
        m = message(vrp_pb2.Message.ASN_LOOKUP_REQUEST)
        m.asn_lookup_request.as_numbers.extend(int(x) for x in arg.split(","))
    elif kind == "ip":
        m = message(vrp_pb2.Message.IP_LOOKUP_REQUEST)
        m.ip_lookup_request.addresses.extend(arg.split(","))
    elif kind == "code":
        m = message(int(arg))
    elif kind == "bgp":
        m = message(vrp_pb2.Message.BGP_QUERY_REQUEST)
        text_format.Parse(arg, m.bgp_query_request, allow_unknown_field=True)
        m.bgp_query_request.SetInParent()
    elif kind == "raw":
        # A command code the schema may not name, written as the wire has it: field 1, a varint.
        n, body = int(arg), bytearray(b"\x08")
        while True:
            body.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
            n >>= 7
            if not n:
                break
        return text_format.MessageToString(exchange(sock, bytes(body)), as_one_line=True)
    elif kind == "hex":
        return text_format.MessageToString(exchange(sock, bytes.fromhex(arg)), as_one_line=True)
    else:
        raise SystemExit("unknown request " + request)
    return text_format.MessageToString(exchange(sock, m.SerializePartialToString()), as_one_line=True)


def main():
    if sys.argv[1] == "make":
        make(*sys.argv[2:5])
        return
    modules, endpoint, cmd = sys.argv[1:4]
    sock = client(modules, endpoint)
    if cmd == "lookup":
        print(lookup(sock, *sys.argv[4:6]))
    elif cmd == "best":
        print(best(sock, *sys.argv[4:7]))
    elif cmd == "twice":
        other = client(modules, endpoint)
        a, b = message(vrp_pb2.Message.HELLO_REQUEST), message(vrp_pb2.Message.HELLO_REQUEST)
        a.hello_request.station_id, b.hello_request.station_id = "first", "second"
        sock.send_multipart([b"", a.SerializeToString()])
        other.send_multipart([b"", b.SerializeToString()])
        for s in (sock, other):
            r = vrp_pb2.Message()
            r.ParseFromString(s.recv_multipart()[-1])
            print(r.hello_response.station_id)
    else:
        for request in sys.argv[3:]:
            print(one(sock, request))


main()
