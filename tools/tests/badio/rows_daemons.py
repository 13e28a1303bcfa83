"""The programs that write a PID file and can start in a scratch directory: veltor_udpsink, veltor_ipdrd,
veltor_geoserver (each detached) and veltor_queryflowstream, each with a FIFO, a link and an unwritable
directory at its PID file; the sink also with relative paths through links and on a port someone holds, the
geo server on an endpoint someone holds. A start that succeeds must leave the PID file a regular file holding
the id of the process that serves; one that fails must say why, end non-zero and leave no PID file. (The flush
and query daemons, the engine and the agents need more set-up: their folders' tests start them.)"""

import os
import socket
import sqlite3
import stat

from badio.harness import Row, VICTIM_TEXT


def root_user():
    return 'root.root' if os.geteuid() == 0 else ''


def serving(program):
    """A check: the PID file at ctx.out is a regular file holding the id of a live `program`."""
    def check(ctx, result):
        try:
            if not stat.S_ISREG(os.lstat(ctx.out).st_mode):
                return f'{ctx.out} is no regular file'
            with open(ctx.out) as f:
                text = f.read()
        except OSError as e:
            return f'no PID file: {e}'
        if not text.isdigit():
            return f'the PID file holds {text!r}'
        try:
            with open(f'/proc/{text}/cmdline', 'rb') as f:
                args = f.read().split(b'\0')
            with open(f'/proc/{text}/stat') as f:
                state = f.read().rsplit(')', 1)[1].split()[0]
        except OSError:
            return f'the PID file names {text}, which is not running'
        if not args or not args[0].endswith(program.encode()) or state == 'Z':
            return f'the PID file names {text}, which is not a serving {program}'
        return ''
    return check


def all_of(*checks):
    def check(ctx, result):
        return '; '.join(f for f in (c(ctx, result) for c in checks) if f)
    return check


def victim_in(*names):
    """A check: the file a relative link pointed at is as it was."""
    def check(ctx, result):
        with open(ctx.path(*names)) as f:
            return '' if f.read() == VICTIM_TEXT else "the link's target was written"
    return check


def said_nothing_needed(ctx):
    return ''


# ---- veltor_udpsink ----------------------------------------------------------------------------------------

def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(('', 0))
        return s.getsockname()[1]


def sink(pid_file):
    return lambda ctx: ['-D', '-f', pid_file(ctx), str(free_udp_port())]


def relative_link(ctx):
    os.mkdir(ctx.path('other'))
    with open(ctx.path('other', 'victim'), 'w') as f:
        f.write(VICTIM_TEXT)
    os.symlink('other/victim', ctx.path('sink.pid'))
    ctx.out = ctx.path('sink.pid')


def linked_directory(ctx):
    os.mkdir(ctx.path('real'))
    os.symlink('real', ctx.path('rundir'))
    ctx.out = ctx.path('real', 'sink.pid')


def port_held(ctx):
    ctx.held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctx.held.bind(('', 0))


SINK = 'veltor_udpsink'
SINK_ROWS = [
    Row(SINK, '-D -f fifo', sink(lambda ctx: ctx.out), output='fifo', status='zero', names=said_nothing_needed,
        check=serving(SINK)),
    Row(SINK, '-D -f link', sink(lambda ctx: ctx.out), output='link', status='zero', names=said_nothing_needed,
        victim_kept=True, check=serving(SINK)),
    Row(SINK, '-D -f unwritabledir', sink(lambda ctx: ctx.out), output='unwritabledir', status=1),
    Row(SINK, '-D -f relative name that is a link into another directory', sink(lambda ctx: 'sink.pid'),
        setup=relative_link, status='zero', names=said_nothing_needed,
        check=all_of(serving(SINK), victim_in('other', 'victim'))),
    Row(SINK, '-D -f relative path through a linked directory', sink(lambda ctx: 'rundir/sink.pid'),
        setup=linked_directory, status='zero', names=said_nothing_needed, allow=('real/sink.pid',),
        check=serving(SINK)),
    Row(SINK, '-D on a port in use', lambda ctx: ['-D', '-f', 'sink.pid', str(ctx.held.getsockname()[1])],
        setup=port_held, status=1, names=lambda ctx: 'bind: Address already in use'),
]


# ---- veltor_ipdrd --------------------------------------------------------------------------------------------

def ipdrd_tree(make_run=True):
    def setup(ctx):
        for d in ('log', 'ctl', 'bin') + (('db/run',) if make_run else ()):
            os.makedirs(ctx.path(d))
        db = sqlite3.connect(ctx.path('ctl', 'IPDRCONTROL.SQDB'))
        with open(os.path.join(ctx.source, 'cplane/config/sql/cripdr.sql3')) as f:
            db.executescript(f.read())
        db.close()
        with open(ctx.path('hub.xml'), 'w') as f:
            f.write(f'<ZYDASurgeConfig><App><User>{root_user()}</User><DBRoot>{ctx.path("db")}</DBRoot>'
                    f'<BinDirectory>{ctx.path("bin")}</BinDirectory></App><Logging><Logdir>{ctx.path("log")}'
                    '</Logdir><IpdrdLogfile>is-???.log</IpdrdLogfile><IpdrdLoglevel>INFO</IpdrdLoglevel></Logging>'
                    f'<IPDR><ControlDB>{ctx.path("ctl", "IPDRCONTROL.SQDB")}</ControlDB></IPDR></ZYDASurgeConfig>')
        ctx.out = ctx.path('db', 'run', 'ipdrd.pid')
    return setup


def ipdrd(ctx):
    return ['-D', '-c', ctx.path('hub.xml')]


IPDRD = 'veltor_ipdrd'
IPDRD_LOG = ('log/is-001.log',)
IPDRD_ROWS = [
    Row(IPDRD, '-D with a FIFO at its PID file', ipdrd, setup=ipdrd_tree(), output='fifo', status='zero',
        names=said_nothing_needed, allow=IPDRD_LOG, check=serving(IPDRD)),
    Row(IPDRD, '-D with a link at its PID file', ipdrd, setup=ipdrd_tree(), output='link', status='zero',
        names=said_nothing_needed, allow=IPDRD_LOG, victim_kept=True, check=serving(IPDRD)),
    Row(IPDRD, '-D with its PID file in an unwritable directory', ipdrd, setup=ipdrd_tree(make_run=False),
        output='unwritabledir', allow=IPDRD_LOG),
]


# ---- veltor_geoserver ----------------------------------------------------------------------------------------

def geo_tree(endpoint=None):
    def setup(ctx):
        for d in ('log', 'data', 'routes'):
            os.mkdir(ctx.path(d))
        ctx.out = ctx.path('gs.pid')
        zmq = f'ipc://{ctx.path("s", "geo")}'
        if endpoint:
            ctx.held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            ctx.held.bind(('127.0.0.1', 0))
            ctx.held.listen(1)
            zmq = f'tcp://127.0.0.1:{ctx.held.getsockname()[1]}'
        ctx.zmq = zmq
        with open(ctx.path('geo.xml'), 'w') as f:
            f.write(f'<veltorGeo><App><User>{root_user()}</User></App><Logging><Logdir>{ctx.path("log")}</Logdir>'
                    f'<GeoLoglevel>INFO</GeoLoglevel></Logging><GeoServer><ZmqConnection>{zmq}</ZmqConnection>'
                    f'<BaseDir>{ctx.path("data")}</BaseDir><BGPRoutesDir>{ctx.path("routes")}</BGPRoutesDir>'
                    '<ReloadSecs>0</ReloadSecs><PidFile>__PID__</PidFile></GeoServer></veltorGeo>')
    return setup


def geoserver(ctx):
    # The PID file's path is known only once the output kind has put it.
    with open(ctx.path('geo.xml')) as f:
        text = f.read().replace('__PID__', ctx.out)
    with open(ctx.path('geo.xml'), 'w') as f:
        f.write(text)
    return ['-demon', ctx.path('geo.xml')]


GEO = 'veltor_geoserver'
GEO_LEFT = ('log/gs-001.log', 's', 's/geo')
GEO_ROWS = [
    Row(GEO, '-demon with a FIFO at its PID file', geoserver, setup=geo_tree(), output='fifo', status='zero',
        names=said_nothing_needed, allow=GEO_LEFT, check=serving(GEO)),
    Row(GEO, '-demon with a link at its PID file', geoserver, setup=geo_tree(), output='link', status='zero',
        names=said_nothing_needed, allow=GEO_LEFT, victim_kept=True, check=serving(GEO)),
    Row(GEO, '-demon with its PID file in an unwritable directory', geoserver, setup=geo_tree(),
        output='unwritabledir', allow=GEO_LEFT),
    Row(GEO, '-demon on an endpoint in use', geoserver, setup=geo_tree(endpoint='held'), status=255,
        names=lambda ctx: ctx.zmq, allow=('log/gs-001.log',)),
]


# ---- veltor_queryflowstream -----------------------------------------------------------------------------------

def export_tree(ctx):
    os.mkdir(ctx.path('traffic'))
    db = sqlite3.connect(ctx.path('traffic', 'METASLICE.SQDB'))
    db.execute('CREATE TABLE SLICES(ID INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, OPERINSTANCE INTEGER, '
               'FIRST_FLUSH_TS INTEGER, LAST_FLUSH_TS INTEGER)')
    db.commit()
    db.close()
    with open(ctx.path('hub.xml'), 'w') as f:
        f.write(f'<ZYDASurgeConfig><App><TrafficDBRoot>{ctx.path("traffic")}</TrafficDBRoot></App><Probes/>'
                '</ZYDASurgeConfig>')


def export(ctx):
    return ['-c', ctx.path('hub.xml'), '-F', '-f', '01-03-2026', '-t', '01-03-2026', '--pid-file', ctx.out]


QFS = 'veltor_queryflowstream'
QFS_ROWS = [
    # An export that finds nothing to do ends 0; its PID file, in place of the FIFO or the link, goes with it.
    Row(QFS, '--pid-file fifo', export, setup=export_tree, output='fifo', status='zero', names=said_nothing_needed,
        env={'TZ': 'UTC'}),
    Row(QFS, '--pid-file link', export, setup=export_tree, output='link', status='zero', names=said_nothing_needed,
        victim_kept=True, removes_output=True, env={'TZ': 'UTC'}),
    Row(QFS, '--pid-file unwritabledir', export, setup=export_tree, output='unwritabledir', env={'TZ': 'UTC'}),
]

ROWS = SINK_ROWS + IPDRD_ROWS + GEO_ROWS + QFS_ROWS
