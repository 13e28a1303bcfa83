#!/usr/bin/python3
# Reference longest-prefix answers for a route database: argv[1] the database, argv[2] a file of targets, one a
# line. Prints "target<TAB>prefix<TAB>aspath" for every target some row covers (the first row of a prefix wins).
import ipaddress
import sqlite3
import sys

db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
rows = {}
for table in ("PREFIX_PATHS_V4", "PREFIX_PATHS_V6"):
    for prefix, aspath in db.execute("SELECT PREFIX, ASPATH FROM " + table):
        net = ipaddress.ip_network(prefix, strict=False)
        rows.setdefault(net, (prefix, aspath))
for line in open(sys.argv[2]):
    target = line.strip()
    if not target:
        continue
    addr = ipaddress.ip_address(target.split("/")[0])
    best = None
    for net, row in rows.items():
        if net.version == addr.version and addr in net and (best is None or net.prefixlen > best[0].prefixlen):
            best = (net, row)
    if best:
        print("%s\t%s\t%s" % (target, best[1][0], best[1][1]))
