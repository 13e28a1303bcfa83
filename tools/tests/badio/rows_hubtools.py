"""The hub-side and feed tools: veltor_queryflowstream, veltor_ipdrd, veltor_aaainj, mkfeeddb,
veltor_feedlookup, the hub tasks (veltor_cattrf, veltor_summslice, veltor_bucketizer, veltor_guidcheck),
veltor_bgpquery and the geo server's settings, against bad outputs, bad numbers and bad inputs.

veltor_queryflowstream's file-size limit is a case of its own test (QueryFlowStreamExport_test.cc): a report
long enough to pass 64 KiB needs flow stores that the flush daemon writes."""

import os
import subprocess

from badio import hubfixtures as hub
from badio.harness import Row

OUTPUTS = ('fifo', 'dir', 'devfull', 'fsize', 'link', 'missingdir')


def garbage_input(ctx):
    hub.write(ctx.path('input'), hub.GARBAGE)


# ---- veltor_queryflowstream

def qfs_base(ctx):
    return ['-c', ctx.path('hub.xml'), '-F', '-f', '01-03-2026', '-t', '02-03-2026']


def qfs_tree(ctx):
    hub.hub_config(ctx)


def qfs_input(make):
    """What a row on a file that `make` leaves at ctx.dir/input expects: a refusal naming it, said plainly."""
    return dict(setup=lambda ctx: (qfs_tree(ctx), make(ctx.path('input'))), names=lambda ctx: ctx.path('input'),
                status=255, check=hub.said_plainly)


def qfs_catalogue(make):
    def setup(ctx):
        hub.hub_config(ctx)
        os.remove(ctx.path('traffic', 'METASLICE.SQDB'))
        make(ctx.path('traffic', 'METASLICE.SQDB'))
    return dict(setup=setup, status=255, names=lambda ctx: ctx.path('traffic', 'METASLICE.SQDB'),
                check=hub.said_plainly)


QFS = 'veltor_queryflowstream'
QFS_ROWS = [
    # No flow store in the window: the run finds no work, so only refusals at the open are seen here.
    Row(QFS, f'-o {kind}', lambda ctx: ['--no-raw-csv', '-o', ctx.out] + qfs_base(ctx), output=kind, status=255,
        setup=qfs_tree)
    for kind in ('fifo', 'dir', 'devfull', 'missingdir')
] + [
    Row(QFS, '-o link', lambda ctx: ['--no-raw-csv', '-o', ctx.out] + qfs_base(ctx), output='link', status='zero',
        setup=qfs_tree, names=lambda ctx: ''),  # no work in the window: a run that says nothing of its output
] + [
    Row(QFS, f'{option} {value!r}', (lambda o, v: lambda ctx: qfs_base(ctx)[:2] + ['-i', '10.0.0.1', o, v])(option, value),
        status=255, names=(lambda v: lambda ctx: v)(value), setup=qfs_tree)
    for option, value in (('-p', '8080x'), ('-p', 'abc'), ('-p', '-1'), ('-p', '65536'), ('-p', ' 80'),
                          ('-m', '-5'), ('-m', '5x'), ('-j', '0'), ('-j', '9'), ('-j', 'x'),
                          ('-j', '99999999999999999999'), ('-e', '10.20.300'))
] + [
    Row(QFS, f'--subscriber-db {case}', lambda ctx: qfs_base(ctx) + ['--subscriber-db', ctx.path('input')],
        **qfs_input(make))
    for case, make in (('garbage', lambda p: hub.write(p, hub.GARBAGE)), ('empty', lambda p: hub.write(p, b'')),
                       ('without its tables', hub.no_table),
                       ('fifo', lambda p: os.mkfifo(p, 0o600)))
] + [
    Row(QFS, f'--ip-file {case}', lambda ctx: qfs_base(ctx)[:2] + ['-f', '01-03-2026', '-t', '02-03-2026', '-p', '80',
                                                                   '--ip-file', ctx.path('input')],
        **qfs_input(make))
    for case, make in (('garbage', lambda p: hub.write(p, hub.RAW + b'\n10.0.0.0/abc\n')),
                       ('empty', lambda p: hub.write(p, b'# nothing\n')))
] + [
    Row(QFS, '--test-ip-mapping-file garbage', lambda ctx: qfs_base(ctx)[:2] + ['--test-ip-mapping-file',
                                                                              ctx.path('input')],
        **qfs_input(lambda p: hub.write(p, hub.GARBAGE))),
    Row(QFS, '-c garbage', lambda ctx: ['-c', ctx.path('input'), '-F'],
        **qfs_input(lambda p: hub.write(p, hub.GARBAGE))),
] + [
    Row(QFS, f'catalogue {case}', qfs_base, **qfs_catalogue(make))
    for case, make in (('garbage', lambda p: hub.write(p, hub.GARBAGE)), ('empty', lambda p: hub.write(p, b'')),
                       ('without SLICES', hub.no_table))
]


# ---- veltor_ipdrd: every row is a refused start (a start that goes ahead would serve for ever)

def ipdrd_setup(make_db=None, **settings):
    def setup(ctx):
        hub.hub_config(ctx, **settings)
        if make_db:
            os.remove(ctx.path('db', 'IPDRCONTROL.SQDB'))
            make_db(ctx.path('db', 'IPDRCONTROL.SQDB'))
        hub.for_account(ctx)
    return setup


def ipdrd_log(ctx):
    ctx.out = ctx.path('logs', 'is-001.log')
    ipdrd_setup()(ctx)


IPDRD = 'veltor_ipdrd'
IPDRD_ROWS = [
    Row(IPDRD, f'control database {case}', lambda ctx: ['-c', ctx.path('hub.xml')], setup=ipdrd_setup(make),
        status=1, names=lambda ctx: ctx.path('db', 'IPDRCONTROL.SQDB'), check=hub.said_plainly)
    for case, make in (('garbage', lambda p: hub.write(p, hub.GARBAGE)), ('empty', lambda p: hub.write(p, b'')),
                       ('without IPDR_CONTROL', hub.no_table), ('fifo', lambda p: os.mkfifo(p, 0o600)))
] + [
    Row(IPDRD, f'{key} {value!r}', lambda ctx: ['-c', ctx.path('hub.xml')], setup=ipdrd_setup(**{key: value}),
        status=1, names=(lambda v: lambda ctx: f"'{v}'")(value))
    for key, value in (('IPDR__MaxRunningRequests', '4x'), ('Logging__IpdrdLogRotateCount', '-1'),
                       ('Logging__IpdrdLogRotateCount', 'abc'))
] + [
    Row(IPDRD, f'log {kind}', lambda ctx: ['-c', ctx.path('hub.xml')], setup=ipdrd_log, output=kind, status=1)
    for kind in ('fifo', 'dir')
] + [
    Row(IPDRD, '-c garbage', lambda ctx: ['-c', ctx.path('input')], setup=garbage_input, status=255,
        names=lambda ctx: ctx.path('input')),
]


# ---- veltor_aaainj, direct mode: one file into a named database, no configuration

def aaa_direct(leases=50):
    def setup(ctx):
        hub.elite_log(ctx.path('in', 'elite_2026-03-10_0606.csv'), leases)
    return setup


def aaa_args(ctx):
    return ['-o', ctx.out, '-i', ctx.path('in', 'elite_2026-03-10_0606.csv')]


AAA = 'veltor_aaainj'
AAA_ENV = {'TZ': 'UTC'}


def aaa_input(make):
    def setup(ctx):
        make(ctx.path('in', 'elite_2026-03-10_0606.csv'))
    return dict(setup=setup, status=1, names=lambda ctx: ctx.path('in', 'elite_2026-03-10_0606.csv'),
                check=hub.said_plainly, env=AAA_ENV)


AAA_ROWS = [
    # fifo, dir, devfull: refused before SQLite opens them; a missing directory when the database is made; a
    # file-size limit when the leases are written (the database it made goes again).
    Row(AAA, f'-o {kind}', aaa_args, output=kind, setup=aaa_direct(3000), env=AAA_ENV,
        status=1 if kind == 'fsize' else 255)
    for kind in ('fifo', 'dir', 'devfull', 'fsize', 'missingdir')
] + [
    Row(AAA, '-o full file system', aaa_args, output='fullfs', setup=aaa_direct(3000), env=AAA_ENV, status=1,
        needs_root=True),
    # A link to a file that is no database: the load is refused and the file stays as it was.
    Row(AAA, '-o link', aaa_args, output='link', setup=aaa_direct(), env=AAA_ENV, status=1, victim_kept=True,
        names=lambda ctx: ctx.out),
] + [
    Row(AAA, f'-i {case}', aaa_args, **aaa_input(make))
    for case, make in (('empty', lambda p: hub.write(p, b'')),
                       ('garbage', lambda p: hub.write(p, hub.GARBAGE + b'\n' + hub.RAW + b',a,b,c,d,e,f,g,h,ten\n')),
                       ('cut', lambda p: hub.cut(hub.elite_log(p, 1), 60)))
] + [
    Row(AAA, '-o garbage database', aaa_args, setup=lambda ctx: (aaa_direct()(ctx), hub.write(ctx.out, hub.GARBAGE)),
        env=AAA_ENV, status=1, names=lambda ctx: ctx.out, check=hub.said_plainly),
] + [
    Row(AAA, f'--wrap-hh {value!r}', (lambda v: lambda ctx: ['--wrap-hh', v] + aaa_args(ctx))(value),
        setup=aaa_direct(), status=255, names=(lambda v: lambda ctx: v)(value))
    for value in ('5', '123', '-1', '5x')
] + [
    # A run over slices: the task log is its first file.
    Row(AAA, f'log {kind}', lambda ctx: ['-c', ctx.path('hub.xml'), '-d', ctx.path('in')], output=kind,
        setup=lambda ctx: (aaa_direct()(ctx), hub.hub_config(ctx), hub.for_account(ctx),
                           setattr(ctx, 'out', ctx.path('logs', 't_aaaing.log'))),
        env=AAA_ENV, status=1)
    for kind in ('fifo', 'dir')
] + [
    Row(AAA, '-c garbage', lambda ctx: ['-c', ctx.path('input'), '-d', ctx.dir], setup=garbage_input,
        status=255, names=lambda ctx: ctx.path('input')),
]


# ---- mkfeeddb and veltor_feedlookup

def feeds(lines=20):
    def setup(ctx):
        hub.write(ctx.path('feeds', 'zeustracker-domains.txt'),
                  ''.join(f'evil{n}.example.com\n' for n in range(lines)))
        # The database's kind is its name's: the bad output stands at a name the library takes.
        ctx.out = ctx.path('out.tch')
    return setup


def feed_out(ctx):
    return ctx.out if ctx.out.endswith('.tch') or ctx.out == '/dev/full' else ctx.out + '.tch'


def small_feed_out(ctx):
    """A hash database of one bucket starts small: the limit is met by the stores, not by the open."""
    return feed_out(ctx) + '#bnum=1'


MKFEEDDB = 'mkfeeddb'
FEED_ROWS = [
    Row(MKFEEDDB, f'output {kind}', lambda ctx: [ctx.path('feeds'), feed_out(ctx)], output=kind, setup=feeds(5000),
        status=255, victim_kept=kind == 'link')
    for kind in OUTPUTS if kind != 'fsize'
] + [
    Row(MKFEEDDB, 'output fsize', lambda ctx: [ctx.path('feeds'), small_feed_out(ctx)], output='fsize',
        setup=feeds(5000), status=255),
    Row(MKFEEDDB, 'output full file system', lambda ctx: [ctx.path('feeds'), small_feed_out(ctx)], output='fullfs',
        setup=feeds(5000), status=255, needs_root=True),
    Row(MKFEEDDB, 'no feed directory', lambda ctx: [ctx.path('nothing'), ctx.path('out.tch')], status=255,
        names=lambda ctx: ctx.path('nothing')),
    Row(MKFEEDDB, 'no feed file', lambda ctx: [ctx.path('feeds'), ctx.path('out.tch')],
        setup=lambda ctx: os.mkdir(ctx.path('feeds')), status=255, names=lambda ctx: ctx.path('feeds')),
    Row(MKFEEDDB, 'no entry', lambda ctx: [ctx.path('feeds'), ctx.path('out.tch')],
        setup=lambda ctx: hub.write(ctx.path('feeds', 'dns-blackhole.txt'), hub.RAW + b' two words\n'),
        status=255, names=lambda ctx: ctx.path('feeds'), check=hub.said_plainly),
]


def compiled(ctx):
    """A real feed database, made by the built compiler."""
    feeds()(ctx)
    subprocess.run([ctx.program('mkfeeddb'), ctx.path('feeds'), ctx.path('input.tch')], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


LOOKUP = 'veltor_feedlookup'
LOOKUP_ROWS = [
    Row(LOOKUP, f'database {case}', lambda ctx: [ctx.path('input.tch'), 'evil1.example.com'], setup=make, status=255,
        names=lambda ctx: ctx.path('input.tch'))
    for case, make in (('empty', lambda ctx: hub.write(ctx.path('input.tch'), b'')),
                       ('garbage', lambda ctx: hub.write(ctx.path('input.tch'), hub.GARBAGE)),
                       ('cut', lambda ctx: (compiled(ctx), hub.cut(ctx.path('input.tch'), 100))),
                       ('directory', lambda ctx: os.mkdir(ctx.path('input.tch'))),
                       ('fifo', lambda ctx: os.mkfifo(ctx.path('input.tch'), 0o600)),
                       ('missing', None))
]


# ---- the hub tasks

TASKS = {'veltor_cattrf': 't_cattrf.log', 'veltor_summslice': 't_summslice.log',
         'veltor_bucketizer': 't_bucketizer.log'}


def task_setup(make_catalogue=None, log=None, **settings):
    def setup(ctx):
        if log is not None:
            settings['Logging__Logdir'] = ctx.path(log)
        hub.hub_config(ctx, **settings)
        if make_catalogue:
            os.remove(ctx.path('traffic', 'METASLICE.SQDB'))
            make_catalogue(ctx.path('traffic', 'METASLICE.SQDB'))
        hub.for_account(ctx)
    return setup


def task_log(program, directory='logs'):
    def setup(ctx):
        ctx.out = ctx.path(directory, TASKS[program])
        task_setup()(ctx)
    return setup


def task_rows(program):
    log = TASKS[program]
    allow = (f'logs/{log}', 'db/cron.lock')
    return [
        Row(program, f'catalogue {case}', lambda ctx: [ctx.path('hub.xml')], setup=task_setup(make), status=255,
            names=lambda ctx: ctx.path('traffic', 'METASLICE.SQDB'), allow=allow, check=hub.said_plainly)
        for case, make in (('garbage', lambda p: hub.write(p, hub.GARBAGE)), ('empty', lambda p: hub.write(p, b'')),
                           ('without SLICES', hub.no_table))
    ] + [
        Row(program, f'log {kind}', lambda ctx: [ctx.path('hub.xml')], setup=task_log(program), output=kind,
            status=255)
        for kind in ('fifo', 'dir')
    ] + [
        Row(program, 'log missingdir', lambda ctx: [ctx.path('hub.xml')],
            setup=task_setup(log='no-such-directory'), output='missingdir', status=255,
            names=(lambda name: lambda ctx: ctx.path('no-such-directory', name))(log)),
        Row(program, 'configuration garbage', lambda ctx: [ctx.path('input')], setup=garbage_input, status=255,
            names=lambda ctx: ctx.path('input')),
        Row(program, 'configuration without its log directory', lambda ctx: [ctx.path('hub.xml')],
            setup=lambda ctx: (hub.hub_config(ctx, drop=('Logging__Logdir',)), hub.for_account(ctx)), status=255,
            names=lambda ctx: ctx.path('hub.xml') + ' has no //Logging/Logdir'),
    ]


TASK_ROWS = [row for program in TASKS for row in task_rows(program)] + [
    Row('veltor_bucketizer', '-d missing', lambda ctx: ['-d', ctx.path('nothing'), ctx.path('hub.xml')],
        setup=lambda ctx: hub.hub_config(ctx), status=255, names=lambda ctx: ctx.path('nothing')),
]

GUIDCHECK = 'veltor_guidcheck'
GUID_ROWS = [
    Row(GUIDCHECK, f'-f {case}', lambda ctx: ['-f', ctx.path('input'), '-t'], setup=make, status=255,
        names=lambda ctx: ctx.path('input'), check=hub.said_plainly)
    for case, make in (('garbage', lambda ctx: hub.write(ctx.path('input'), hub.GARBAGE)),
                       ('empty', lambda ctx: hub.write(ctx.path('input'), b'')),
                       ('without its table', lambda ctx: hub.no_table(ctx.path('input'))),
                       ('fifo', lambda ctx: os.mkfifo(ctx.path('input'), 0o600)))
] + [
    Row(GUIDCHECK, f'-l {case}', lambda ctx: ['-l', ctx.path('input')], setup=make, status=255,
        names=lambda ctx: ctx.path('input'), check=hub.said_plainly)
    for case, make in (('empty', lambda ctx: hub.write(ctx.path('input'), b'')),
                       ('garbage', lambda ctx: hub.write(ctx.path('input'), hub.GARBAGE)))
] + [
    Row(GUIDCHECK, '-n garbage', lambda ctx: ['-n', '{bad\x1b[2J', '-t'], status=255,
        names=lambda ctx: '{bad\\x1b[2J', check=hub.said_plainly),
    Row(GUIDCHECK, '-c garbage', lambda ctx: ['-c', ctx.path('input'), '-t'], setup=garbage_input, status=255,
        names=lambda ctx: ctx.path('input')),
]


# ---- veltor_bgpquery and the geo server

BGP = 'veltor_bgpquery'


def garbage_routes(ctx):
    hub.write(ctx.path('routes', '10.1.1.1_routes.db.sqlite3'), hub.GARBAGE)


ROUTES = lambda ctx: ctx.path('routes', '10.1.1.1_routes.db.sqlite3')  # noqa: E731
BGP_ROWS = [
    Row(BGP, f'-n {value!r}', (lambda v: lambda ctx: ['-b', ctx.dir, '-r', '10.1.1.1', '-n', v, '-p', '10.0.0.0/8'])(value),
        status=255, names=(lambda v: lambda ctx: f"'{v}'")(value))
    for value in ('12x', '-5', 'abc', '18446744073709551616', '0x10')
] + [
    Row(BGP, '-P no prefix', lambda ctx: ['-b', ctx.path('routes'), '-r', '10.1.1.1', '-P', ctx.path('input')],
        setup=lambda ctx: (hub.database(ROUTES(ctx), 'CREATE TABLE PREFIX_PATHS_V4 (PREFIX, ASPATH);'),
                           hub.write(ctx.path('input'), '# nothing\n')),
        status=255, names=lambda ctx: ctx.path('input')),
] + [
    Row(BGP, f'route database garbage {mode}', (lambda m: lambda ctx: ['-b', ctx.path('routes'), '-r', '10.1.1.1'] + m)(more),
        setup=garbage_routes, status=255, names=ROUTES, check=hub.said_plainly)
    for mode, more in (('-p', ['-p', '10.0.0.0/8']), ('-B', ['-B', '-p', '10.0.0.1']))
] + [
    Row(BGP, 'route database garbage -s', lambda ctx: ['-s', '-b', ctx.path('routes')], setup=garbage_routes,
        status=1, names=ROUTES, check=hub.said_plainly),
]

GEO = 'veltor_geoserver'
GEO_ROWS = [
    Row(GEO, f'{key} {value!r}', lambda ctx: ['-nodemon', ctx.path('hub.xml')],
        setup=(lambda k, v: lambda ctx: hub.hub_config(ctx, **{k: v}))(key, value), status=255,
        names=(lambda k, v: lambda ctx: f"//{k.replace('__', '/')} in {ctx.path('hub.xml')}: '{v}'")(key, value))
    for key, value in (('GeoServer__ReloadSecs', '12x'), ('GeoServer__ReloadSecs', 'abc'),
                       ('Logging__GeoLogRotateCount', '-1'), ('Logging__GeoLogRotateCount', '1000'))
] + [
    Row(GEO, f'log {kind}', lambda ctx: ['-nodemon', ctx.path('hub.xml')], output=kind,
        setup=lambda ctx: (hub.hub_config(ctx), hub.for_account(ctx), setattr(ctx, 'out', ctx.path('logs', 'gs-001.log'))),
        status=255)
    for kind in ('fifo', 'dir')
] + [
    Row(GEO, 'configuration garbage', lambda ctx: ['-nodemon', ctx.path('input')], setup=garbage_input,
        status=255, names=lambda ctx: ctx.path('input')),
]

ROWS = QFS_ROWS + IPDRD_ROWS + AAA_ROWS + FEED_ROWS + LOOKUP_ROWS + TASK_ROWS + GUID_ROWS + BGP_ROWS + GEO_ROWS
