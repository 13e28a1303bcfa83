"""What the rows of the hub-side and feed tools share: a hub configuration over a scratch hub tree, the slice
catalogue, databases that are no database or lack their table, and the checks that nothing a user reads
carries an input's raw bytes or the database layer's own text."""

import grp
import os
import pwd
import sqlite3
from xml.sax.saxutils import escape

# The system account of the hub, as scripts/setup.sh adds it; programs run as root hand themselves to it.
HUB_USER = 'veltor'
# Bytes no message may echo raw: a terminal would act on them.
RAW = b'\x01\x02 no database \x1b[2J\x7f\xff'
GARBAGE = RAW + b'x' * 4096


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb' if isinstance(data, bytes) else 'w') as f:
        f.write(data)
    return path


def database(path, sql):
    """An SQLite database made by Python's own module from `sql`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    con = sqlite3.connect(path)
    con.executescript(sql)
    con.commit()
    con.close()
    return path


def cut(path, keep=None):
    """The file cut to `keep` bytes, or to half its size."""
    size = os.path.getsize(path)
    os.truncate(path, size // 2 if keep is None else keep)
    return path


def no_table(path):
    return database(path, 'CREATE TABLE OTHER (X INTEGER);')


CATALOGUE = ('CREATE TABLE SLICES (ID INTEGER PRIMARY KEY, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE VARCHAR, '
             'FIRST_FLUSH_TS INTEGER, LAST_FLUSH_TS INTEGER);')
CONTROL = ('CREATE TABLE IPDR_CONTROL (ID INTEGER PRIMARY KEY, CurrentStatus VARCHAR, StatusMessage VARCHAR, '
           'CancelRequest INTEGER);')
COUNTER_GROUPS = 'CREATE TABLE VELTOR_COUNTER_GROUPS (COUNTERGUID VARCHAR, NAME VARCHAR, ROWSTATUS VARCHAR);'


def element(name, value):
    if isinstance(value, dict):
        return f'<{name}>' + ''.join(element(k, v) for k, v in value.items()) + f'</{name}>'
    return f'<{name}>{escape(str(value))}</{name}>'


def hub_config(ctx, drop=(), **settings):
    """ctx.dir/hub.xml over a hub tree in ctx.dir (db, traffic with an empty catalogue, logs). `settings`
    replace values by their path ("Logging__Logdir"); `drop` names paths left out."""
    tree = {
        'App': {'User': f'{HUB_USER}.{HUB_USER}', 'DBRoot': ctx.path('db'), 'TrafficDBRoot': ctx.path('traffic'),
                'BinDirectory': ctx.bin, 'ConfigDB': ctx.path('db', 'VELTORCONFIG.SQDB')},
        'Logging': {'Logdir': ctx.path('logs')},
        'DBTasks': {'CatTrf': {'Enable': 'true'}, 'SummSlice': {'Enable': 'true'},
                    'Rebucketizer': {'Enable': 'true', 'Resolutions': {'Resolution': {
                        'ID': 1, 'BucketSize': 300, 'TopperBucketSize': 900, 'ThresholdDays': 0,
                        'TopperClipBelow': 0}}}},
        'IPDR': {'ControlDB': ctx.path('db', 'IPDRCONTROL.SQDB'), 'OutputDirectory': ctx.path('db')},
        'GeoServer': {'ZmqConnection': 'ipc://' + ctx.path('geo.sock'), 'PidFile': ctx.path('db', 'geo.pid'),
                      'BaseDir': ctx.path('geo')},
    }
    for key, value in settings.items():
        *parents, last = key.split('__')
        node = tree
        for p in parents:
            node = node.setdefault(p, {})
        node[last] = value
    for key in drop:
        *parents, last = key.split('__')
        node = tree
        for p in parents:
            node = node[p]
        del node[last]
    for d in ('db', 'logs'):
        os.makedirs(ctx.path(d), exist_ok=True)
    if not os.path.exists(ctx.path('traffic', 'METASLICE.SQDB')):
        database(ctx.path('traffic', 'METASLICE.SQDB'), CATALOGUE)
    if not os.path.exists(ctx.path('db', 'IPDRCONTROL.SQDB')):
        database(ctx.path('db', 'IPDRCONTROL.SQDB'), CONTROL)
    return write(ctx.path('hub.xml'), '<?xml version="1.0"?>\n' + element('ZYDASurgeConfig', tree) + '\n')


def for_account(ctx):
    """A program that starts as root hands itself to the hub account before it reads the tree: the case's
    files become the account's, and the scratch directory above it lets it through."""
    if os.geteuid() != 0:
        return
    uid, gid = pwd.getpwnam(HUB_USER).pw_uid, grp.getgrnam(HUB_USER).gr_gid
    os.chmod(os.path.dirname(ctx.dir), 0o711)
    for root, dirs, files in os.walk(ctx.dir):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, uid, gid)


def elite_log(path, leases):
    """An AAA log in the built-in layout: a header, then one line per lease (UTC times)."""
    lines = ['END,A,ACCT,USER,IP,NAS,G,H,I,DURATION']
    for n in range(leases):
        lines.append(f'Tue Mar 10 06:{n % 60:02d}:00 UTC 2026,x,acct{n},user{n},100.64.{n // 250 % 250}.{n % 250},'
                     f'10.9.9.9,g,h,i,60')
    return write(path, '\n'.join(lines) + '\n')


def said_plainly(ctx, result):
    """What a run said carries no raw input byte, statement or database layer's text."""
    for piece, what in (('\x1b', 'a raw escape byte'), ('\x01', 'a raw control byte'),
                        ('sqlite3_command', "the database layer's text"), ('Reason=[', "the database layer's text"),
                        ('SELECT ', 'a statement'), ('stoi', 'a C++ exception text')):
        if piece in result.said:
            return f'it said {what}'
    return ''
