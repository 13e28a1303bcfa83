#!/usr/bin/python3
"""A small VRP client for scripts and operators: makes a domain's CURVE certificates and sends VRP requests.

  vrpc.py cert DIR NAME [KEY=VALUE ...]   writes DIR/NAME.cert and DIR/NAME.cert_secret (CZMQ's certificate
                                          files) with the metadata given; prints the public key
  vrpc.py report ENDPOINT FROM TO [HUB]   asks the query daemon at ENDPOINT for the top hosts by bytes and the
                                          link's totals between the two times (seconds since the epoch) and
                                          prints them as a table: each host's exact packets and bytes, ranked
                                          among the toppers' keys and, with HUB (a hub context's directory),
                                          every key the hub saw; then the top keys of the applications, MAC
                                          addresses, IPv6 hosts and ICMP types the same way; exits 1 when
                                          the daemon refuses a query, 2 when it does not answer
  vrpc.py send ENDPOINT REQUEST [SECONDS] sends REQUEST (a VRP::Message in protobuf text format) on a REQ
                                          socket and prints the reply in text format; exits 1 on an error
                                          reply, 2 when no reply came in SECONDS (default 30) or nothing
                                          listens at ENDPOINT

-h or --help prints this text and exits 0; bad arguments print it on standard error and exit 64. The VRP classes are generated from idl/vrp.proto with protoc into VRPC_GEN (default
$XDG_CACHE_HOME/veltor-vrpc, else ~/.cache/veltor-vrpc) when they are missing or older than the schema; where
that directory cannot be written they are generated into a private temporary directory for the run.
"""
import atexit
import os
import shutil
import signal
import socket as unix_socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
PROTO_DIR = os.path.join(HERE, '..', 'idl')
USAGE = 64
UNANSWERED = 2


def fail(text, status=1):
    print('vrpc: ' + text, file=sys.stderr)
    sys.exit(status)


def debian_module(name, package):
    """The module, or a clear failure: Debian's modules load under /usr/bin/python3 only."""
    import importlib
    try:
        return importlib.import_module(name)
    except ImportError as e:
        fail('%s (the Debian package %s, for /usr/bin/python3: run this script as it is, not with another '
             'python3)' % (e, package))


def cache_directory():
    if os.environ.get('VRPC_GEN'):
        return os.environ['VRPC_GEN']
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'veltor-vrpc')


def generate(proto, gen):
    """vrp_pb2.py into gen, written beside its place and renamed into it, so that a run beside this one never
    imports half a module. False when gen cannot be written."""
    try:
        os.makedirs(gen, exist_ok=True)
        work = tempfile.mkdtemp(prefix='.vrpc.', dir=gen)
    except OSError:
        return False
    try:
        try:
            subprocess.run(['protoc', '--python_out=' + work, '-I', PROTO_DIR, proto], check=True)
        except FileNotFoundError:
            fail('protoc not found (the Debian package protobuf-compiler)')
        except subprocess.CalledProcessError as e:
            fail('protoc failed on %s (exit %d)' % (proto, e.returncode))
        os.replace(os.path.join(work, 'vrp_pb2.py'), os.path.join(gen, 'vrp_pb2.py'))
        return True
    finally:
        shutil.rmtree(work, True)


_vrp = None


def vrp_module():
    global _vrp
    if _vrp is not None:
        return _vrp
    debian_module('google.protobuf', 'python3-protobuf')
    proto = os.path.join(PROTO_DIR, 'vrp.proto')
    if not os.path.isfile(proto):
        fail('no VRP schema at %s: run the script from its place in the source tree' % os.path.normpath(proto))
    gen = cache_directory()
    target = os.path.join(gen, 'vrp_pb2.py')
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(proto):
        if not generate(proto, gen):
            try:
                gen = tempfile.mkdtemp(prefix='veltor-vrpc.')
            except OSError as e:
                fail('cannot write the VRP classes into %s nor into a temporary directory: %s' % (gen, e.strerror))
            atexit.register(shutil.rmtree, gen, True)
            generate(proto, gen)
    sys.path.insert(0, gen)
    import vrp_pb2
    _vrp = vrp_pb2
    return _vrp


def check_endpoint(endpoint):
    """Fails at once, saying why, when nothing can answer at the endpoint: a ZeroMQ connect succeeds whatever
    it names and waits for a peer that never comes. An ipc socket is tried with a plain connect."""
    zmq = debian_module('zmq', 'python3-zmq')
    probe = zmq.Context.instance().socket(zmq.REQ)
    try:
        probe.connect(endpoint)
    except zmq.ZMQError as e:
        fail('bad endpoint %s: %s' % (endpoint, e), USAGE)
    finally:
        probe.close(0)
    if not endpoint.startswith('ipc://') or endpoint.startswith('ipc://@'):
        return
    path = endpoint[len('ipc://'):]
    s = unix_socket.socket(unix_socket.AF_UNIX, unix_socket.SOCK_STREAM)
    try:
        s.connect(path)
    except FileNotFoundError:
        fail('no socket at %s: is the program that answers there running?' % path, UNANSWERED)
    except ConnectionRefusedError:
        fail('nothing listens at %s (a socket left by a program that ended)' % path, UNANSWERED)
    except OSError as e:
        fail('cannot connect to %s: %s' % (path, e.strerror), UNANSWERED)
    finally:
        s.close()


def make_cert(directory, name, pairs):
    zmq = debian_module('zmq', 'python3-zmq')
    meta = []
    for pair in pairs:
        key, sep, value = pair.partition('=')
        if not sep or not key or '"' in value:
            fail('metadata must be KEY=VALUE without quotes: ' + pair, USAGE)
        meta.append('    %s = "%s"\n' % (key, value))
    public, secret = zmq.curve_keypair()
    body = 'metadata\n' + ''.join(meta) + 'curve\n    public-key = "%s"\n' % public.decode()
    path = os.path.join(directory, name + '.cert')
    with open(path, 'w') as out:
        out.write('#   ZeroMQ CURVE Public Certificate\n\n' + body)
    fd = os.open(path + '_secret', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as out:
        out.write('#   ZeroMQ CURVE **Secret** Certificate\n\n' + body +
                  '    secret-key = "%s"\n' % secret.decode())
    print(public.decode())


HOSTS = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}'
AGGREGATES = '{393B5EBC-AB41-4387-8F31-8077DB917336}'
HOST_BYTES, HOST_PACKETS = 0, 3
LINK_BYTES, LINK_PACKETS = 0, 1
# The further groups the report shows after the hosts: title, group, the key's column name, the printed meters
# (name, meter; the meters the main job makes volume counters), and how a key is written.
GROUP_TABLES = [
    ('Top applications by bytes', '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}', 'application', [('bytes', 0)], None),
    ('Top MAC addresses by bytes', '{4B09BD22-3B99-40FC-8215-94A430EA0A35}', 'mac',
     [('transmit', 0), ('receive', 1)], None),
    ('Top IPv6 hosts by bytes', '{9807E97A-6CD2-442F-BB18-8C104C8EB204}', 'host', [('packets', 3), ('bytes', 0)],
     'ipv6'),
    ('Top ICMP types by bytes', '{FA6466E2-EA6A-4E75-8F39-ADE7708C6F46}', 'type/code', [('packets', 1), ('bytes', 0)],
     None),
]
# Keys asked of the toppers, by bytes and by packets, before their exact totals rank them.
CANDIDATES = 1000
# Every key the hub saw is ranked by its exact totals while there are at most this many (one request each);
# beyond that only the toppers' candidates are, so that a capture of 100,000 hosts reports in seconds.
EXACT_RANK_KEYS = 5000


def exchange(endpoint, request, seconds):
    """The reply to one request, or None when none came in time."""
    zmq = debian_module('zmq', 'python3-zmq')
    vrp = vrp_module()
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.connect(endpoint)
    try:
        socket.send(request.SerializeToString())
        if not socket.poll(int(seconds * 1000)):
            return None
        reply = vrp.Message()
        reply.ParseFromString(socket.recv())
        return reply
    finally:
        socket.close()
        context.term()


def send(endpoint, text, seconds):
    vrp = vrp_module()
    from google.protobuf import text_format
    try:
        request = text_format.Parse(text, vrp.Message())
    except text_format.ParseError as e:
        fail('not a VRP message in text format: %s' % e, USAGE)
    check_endpoint(endpoint)
    reply = exchange(endpoint, request, seconds)
    if reply is None:
        print('vrpc: no reply from %s within %g s' % (endpoint, seconds), file=sys.stderr)
        return UNANSWERED
    print(text_format.MessageToString(reply, as_one_line=True))
    return 1 if reply.command == vrp.Message.ERROR_RESPONSE else 0


def ask(endpoint, request, answer, socket=None):
    """The reply's sub-message `answer`; exits with the error text of an error reply. With `socket` (a REQ
    socket connected to `endpoint`) the request goes over it."""
    vrp = vrp_module()
    if socket is None:
        reply = exchange(endpoint, request, 60)
    else:
        socket.send(request.SerializeToString())
        reply = None
        if socket.poll(60000):
            reply = vrp.Message()
            reply.ParseFromString(socket.recv())
    if reply is None:
        fail('the query daemon at %s did not answer within 60 s' % endpoint, UNANSWERED)
    if reply.command == vrp.Message.ERROR_RESPONSE:
        fail('query refused: ' + reply.error_response.error_message)
    return getattr(reply, answer)


def human(count):
    for unit in ('B', 'KiB', 'MiB', 'GiB', 'TiB'):
        if count < 1024 or unit == 'TiB':
            return ('%d %s' % (count, unit)) if unit == 'B' else ('%.1f %s' % (count, unit))
        count /= 1024.0


def host_text(key):
    """10.77.0.1 for the host key 0A.4D.00.01; other keys as they are."""
    parts = key.split('.')
    if len(parts) == 4 and all(len(p) == 2 for p in parts):
        try:
            return '.'.join(str(int(p, 16)) for p in parts)
        except ValueError:
            pass
    return key


def ipv6_text(key):
    """2001:db8::1 for the 32-digit key 20010DB8000000000000000000000001; other keys as they are."""
    import ipaddress
    try:
        return str(ipaddress.IPv6Address(bytes.fromhex(key))) if len(key) == 32 else key
    except ValueError:
        return key


def seen_keys(hub_root, group):
    """The keys the hub saw in a counter group: every slice's "0.inki" table of seen keys."""
    import glob
    import sqlite3
    keys = set()
    pattern = os.path.join(hub_root, 'meters', 'oper', '*', 'SLICE.*', 'c-%s.SQT' % group.strip('{}'), '*', '0.inki')
    for path in glob.glob(pattern):
        db = sqlite3.connect('file:%s?mode=ro' % path, uri=True)
        try:
            keys.update(row[0] for row in db.execute('SELECT Key FROM IN_KEYS'))
        finally:
            db.close()
    return keys


def report(endpoint, start, end, hub_root=None):
    zmq = debian_module('zmq', 'python3-zmq')
    vrp = vrp_module()
    check_endpoint(endpoint)
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.connect(endpoint)

    def interval(message):
        getattr(message.time_interval, 'from').tv_sec = start  # 'from' is a Python keyword
        message.time_interval.to.tv_sec = end

    def toppers(meter, count, group=HOSTS):
        request = vrp.Message(command=vrp.Message.COUNTER_GROUP_TOPPER_REQUEST)
        topper = request.counter_group_topper_request
        topper.counter_group, topper.meter, topper.maxitems = group, meter, count
        interval(topper)
        # The group's own total comes as the key "SYS:GROUP_TOTALS": not a host.
        return [k.key for k in ask(endpoint, request, 'counter_group_topper_response', socket).keys
                if not k.key.startswith('SYS:')]

    def volumes(group, key):
        request = vrp.Message(command=vrp.Message.COUNTER_ITEM_REQUEST)
        item = request.counter_item_request
        item.counter_group = group
        item.key.key = key
        item.volumes_only = 1
        interval(item)
        return list(ask(endpoint, request, 'counter_item_response', socket).totals.values)

    # The toppers rank within each topper period only, so over a longer capture a host that is never among a
    # period's top may still rank high overall: every key the hub saw is a candidate, ranked by its exact
    # totals.
    def ranked(group, candidates, keep=lambda key: True):
        """The candidates with every key the hub saw, when it saw few enough; and a note when it saw more."""
        seen = {k for k in seen_keys(hub_root, group) if keep(k)} if hub_root is not None else set()
        if len(seen) <= EXACT_RANK_KEYS:
            return candidates | seen, None
        return candidates, '  (ranked among the %d keys of the topper lists; the hub saw %d)' % (len(candidates), len(seen))

    candidates, note = ranked(HOSTS, set(toppers(HOST_BYTES, CANDIDATES)) | set(toppers(HOST_PACKETS, CANDIDATES)),
                              lambda k: host_text(k) != k)
    rows = []
    for key in candidates:
        values = volumes(HOSTS, key)
        if len(values) > HOST_PACKETS:
            rows.append((host_text(key), values[HOST_PACKETS], values[HOST_BYTES]))
    rows.sort(key=lambda row: (-row[2], -row[1], [int(p) if p.isdigit() else p for p in row[0].split('.')]))
    totals = volumes(AGGREGATES, 'TOTALBW')
    print('Top hosts by bytes')
    if note:
        print(note)
    print('  %-18s %10s %14s %12s' % ('host', 'packets', 'bytes', 'size'))
    for host, count, volume in rows[:10]:
        print('  %-18s %10d %14d %12s' % (host, count, volume, human(volume)))
    link_bytes = totals[LINK_BYTES] if len(totals) > LINK_BYTES else 0
    link_packets = totals[LINK_PACKETS] if len(totals) > LINK_PACKETS else 0
    print('Total traffic')
    print('  %-18s %10d %14d %12s' % ('all frames', link_packets, link_bytes, human(link_bytes)))
    for title, group, column, meters, form in GROUP_TABLES:
        keys = set()
        for _, meter in meters:
            keys |= set(toppers(meter, CANDIDATES, group))
        keys, note = ranked(group, keys)
        rows = []
        for key in keys:
            values = volumes(group, key)
            figures = [values[m] if len(values) > m else 0 for _, m in meters]
            if any(figures):
                rows.append((ipv6_text(key) if form == 'ipv6' else key, figures))
        # By the byte meters' sum, then by the key.
        byte_meters = [i for i, (name, _) in enumerate(meters) if name != 'packets']
        rows.sort(key=lambda row: (-sum(row[1][i] for i in byte_meters), row[0]))
        print(title)
        if note:
            print(note)
        print('  %-40s' % column + ''.join(' %14s' % name for name, _ in meters))
        for key, figures in rows[:10]:
            print('  %-40s' % key + ''.join(' %14d' % f for f in figures))
    socket.close()
    context.term()


def number(text, kind, name):
    try:
        return kind(text)
    except ValueError:
        fail('%s must be a number, not "%s"' % (name, text), USAGE)


def main(argv):
    # Output piped into head ends quietly, as other commands do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # Help asked for is an answer, not a bad argument.
    if argv in (['-h'], ['--help']):
        print(__doc__.strip())
        return 0
    if len(argv) >= 3 and argv[0] == 'cert':
        make_cert(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) in (4, 5) and argv[0] == 'report':
        report(argv[1], number(argv[2], int, 'FROM'), number(argv[3], int, 'TO'), argv[4] if len(argv) == 5 else None)
        return 0
    if len(argv) in (3, 4) and argv[0] == 'send':
        return send(argv[1], argv[2], number(argv[3], float, 'SECONDS') if len(argv) == 4 else 30.0)
    print(__doc__.strip(), file=sys.stderr)
    return USAGE


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
