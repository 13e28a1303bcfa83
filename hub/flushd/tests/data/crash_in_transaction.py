#!/usr/bin/python3
# Leaves a hot journal beside an SQLite file, as a writer killed inside a transaction does: runs the
# statement (its ?1 bound to the row number) 3000 times in one transaction with a one-page cache, so that
# pages reach the file, then ends without committing or closing.
import os, sqlite3, sys

db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('PRAGMA cache_size=1')
db.execute('BEGIN')
for i in range(3000):
    db.execute(sys.argv[2], (i,) if '?1' in sys.argv[2] else ())
os._exit(0)
