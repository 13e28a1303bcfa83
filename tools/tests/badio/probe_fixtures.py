"""What the probe tools' rows read: the packet store the built engine wrote from the example capture (made once
per run in ctx.shared by the test program badio_probe_store), copies of its context's configuration, ring
files as a killed writer leaves them, and captures that are empty, garbage or cut."""

import os
import shutil
import sqlite3
import struct
import subprocess
import time
import types
import xml.etree.ElementTree as ET

EXAMPLE = 'scripts/example/example.pcap'
PASS_PHRASE = 'bad io store phrase'  # badio_probe_store's
RING_BLOCK_METAS = 32768

_stores = {}


def example(ctx):
    return os.path.join(ctx.source, EXAMPLE)


def store(ctx):
    """The shared store: config, ring (its directory), passphrase (its file), conf (the plug-ins' policies),
    state (the run-state directory), slice (its one ring file), first and last (seconds that hold every
    packet)."""
    made = _stores.get(ctx.shared)
    if made is None:
        made = _stores[ctx.shared] = _make_store(ctx)
    if isinstance(made, Exception):
        raise made
    return made


def _make_store(ctx):
    program = os.path.join(os.path.dirname(ctx.bin), 'tests', 'badio_probe_store')
    try:
        done = subprocess.run([program, example(ctx)], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, TMPDIR=ctx.shared))
    except (OSError, subprocess.SubprocessError) as e:
        return RuntimeError(f'{program}: {e}')
    if done.returncode != 0:
        return RuntimeError(f'{program}: {done.stderr.strip()}')
    said = dict(line.split(' ', 1) for line in done.stdout.splitlines())
    s = types.SimpleNamespace(config=said['config'], ring=said['ring'], passphrase=said['pass'], conf=said['conf'],
                              state=said['state'])
    db = os.path.join(s.ring, 'METASLICE.SQDB')
    con = sqlite3.connect(f'file:{db}?mode=ro', uri=True)
    try:
        name, status = con.execute('SELECT NAME, STATUS FROM SLICES ORDER BY id LIMIT 1').fetchone()
        s.first, last = con.execute('SELECT MIN(FIRST_TS), MAX(LAST_TS) FROM SLICES').fetchone()
    finally:
        con.close()
    s.last = last + 1
    s.slice = os.path.join(s.ring, status, name)
    return s


def minute(seconds):
    """The flow tools' DD-MM-YYYY-HH:MM of a second, in UTC (the rows that give one set TZ=UTC)."""
    return time.strftime('%d-%m-%Y-%H:%M', time.gmtime(seconds))


def config_copy(ctx, settings, name='probe.xml'):
    """The store's configuration with `settings` ({'App/ReportsDirectory': path}, None removes) in ctx.dir,
    its pass-phrase file named, since the copy lies elsewhere."""
    s = store(ctx)
    tree = ET.parse(s.config)
    settings = dict({'Ring/PassphraseFile': s.passphrase}, **settings)
    for key, value in settings.items():
        node = tree.getroot()
        parts = key.split('/')
        for part in parts[:-1]:
            node = node.find(part) if node.find(part) is not None else ET.SubElement(node, part)
        leaf = node.find(parts[-1])
        if value is None:
            if leaf is not None:
                node.remove(leaf)
            continue
        if leaf is None:
            leaf = ET.SubElement(node, parts[-1])
        leaf.text = value
    path = ctx.path(name)
    tree.write(path)
    return path


def killed_ring(ctx, blocks):
    """The store's ring file as a streaming writer killed after writing `blocks` blocks leaves it: its tables
    as made at creation (no packet, write head 0), then the blocks. 0: killed before its first block."""
    path = os.path.join(ctx.shared, f'killed-{blocks}.ring')
    if not os.path.exists(path):
        with open(store(ctx).slice, 'rb') as f:
            data = bytearray(f.read())
        page = struct.unpack_from('<I', data, 48)[0]
        struct.pack_into('<H', data, 14, 0)
        data[page:page + RING_BLOCK_METAS * 32] = bytes(RING_BLOCK_METAS * 32)
        block = struct.unpack_from('<I', data, 8)[0]
        del data[page + RING_BLOCK_METAS * 32 + blocks * block:]
        with open(path, 'wb') as f:
            f.write(data)
    return path


def pass_file(ctx, name, phrase):
    path = ctx.path(name)
    with open(path, 'w') as f:
        f.write(phrase + '\n')
    return path


def bad_capture(ctx, kind):
    """A capture in ctx.dir: empty, garbage, cut inside its header, or cut inside a record."""
    path = ctx.path(f'{kind}.pcap')
    with open(example(ctx), 'rb') as f:
        good = f.read()
    data = {'empty': b'', 'garbage': b'this is no capture file\n' * 40, 'cut-header': good[:10],
            'cut-record': good[:len(good) - 100]}[kind]
    with open(path, 'wb') as f:
        f.write(data)
    return path


def copy_example(ctx, name='in.pcap'):
    path = ctx.path(name)
    shutil.copyfile(example(ctx), path)
    return path
