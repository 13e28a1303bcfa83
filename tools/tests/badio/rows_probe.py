"""The probe tools (tools/probe): the packet-store readers veltor_dpitool, veltor_greptool and veltor_nfdump over
the store the built engine wrote from the example capture, veltor_cft over the example capture, the converters
veltor_flowcap and veltor_reencrypt, and veltor_udpsink's port; each against bad outputs, numbers and inputs."""

import os

from badio import probe_fixtures as fx
from badio.harness import Row, fill_fs

OUTPUTS = ('fifo', 'dir', 'devfull', 'missingdir', 'fsize', 'fullfs', 'link')
HUGE = str(2 ** 64)


def store(ctx):
    fx.store(ctx)


def output_rows(program, args, exceptions=None, **common):
    """A row per bad output kind: refused or failed with the output named and nothing of it left; a link is
    written through or replaced (the tool's own output) and the run succeeds. `exceptions`: kind -> the row's
    own fields."""
    rows = []
    for kind in OUTPUTS:
        fields = dict(common)
        if kind == 'link':
            fields.update(status='zero', names=lambda ctx: '')
        if kind == 'fullfs':
            fields.update(needs_root=True)
        fields.update((exceptions or {}).get(kind, {}))
        rows.append(Row(program, f'output {kind}', args, output=kind, **fields))
    return rows


def kept(text):
    """A check that the file at ctx.out still holds `text`."""
    def check(ctx, result):
        with open(ctx.out) as f:
            return '' if f.read() == text else f'{ctx.out} was written'
    return check


def existing_output(ctx):
    store(ctx)
    with open(ctx.out, 'w') as f:
        f.write('an earlier output\n')


def not_xml(ctx):
    store(ctx)
    with open(ctx.path('broken.xml'), 'w') as f:
        f.write('<ZYDASurgeConfig><Ring>')


# ---- veltor_dpitool: config from to constraint outfile maxbytes ----

def dpi(frm=None, to=None, maxbytes='0', config=None):
    def args(ctx):
        s = fx.store(ctx)
        return [config(ctx) if config else s.config, frm or str(s.first), to or str(s.last), '', ctx.out, maxbytes]
    return args


def no_slice_database(ctx):
    os.mkdir(ctx.path('store'))
    with open(ctx.path('store', 'METASLICE.SQDB'), 'w') as f:
        f.write('garbage, no database\n' * 100)
    fx.config_copy(ctx, {'Ring/BaseDir': ctx.path('store')})


DPI = output_rows('veltor_dpitool', dpi(), setup=store) + [
    Row('veltor_dpitool', f'{what} {value}', args, setup=store, names=lambda ctx, v=value: v)
    for what, value, args in (
        ('from', '12x', dpi(frm='12x')), ('from', '-1', dpi(frm='-1')), ('to', HUGE, dpi(to=HUGE)),
        ('maxbytes', '-5', dpi(maxbytes='-5')), ('maxbytes', '1e3', dpi(maxbytes='1e3')))
] + [
    Row('veltor_dpitool', 'a configuration that is no XML, the output kept', dpi(config=lambda ctx: ctx.path('broken.xml')),
        setup=lambda ctx: (existing_output(ctx), not_xml(ctx)), names=lambda ctx: ctx.path('broken.xml'),
        check=kept('an earlier output\n')),
    Row('veltor_dpitool', 'a window no slice holds', dpi(frm='100', to='200'), setup=store,
        names=lambda ctx: fx.store(ctx).ring),
    Row('veltor_dpitool', 'a slice database that is none', dpi(config=lambda ctx: ctx.path('probe.xml')),
        setup=no_slice_database, names=lambda ctx: ctx.path('store', 'METASLICE.SQDB')),
]


# ---- veltor_greptool: config from to -asc pattern outfile [-flowcut n] ----

def grep(frm=None, to=None, flowcut=None, config=None):
    def args(ctx):
        s = fx.store(ctx)
        a = [config(ctx) if config else s.config, frm or str(s.first), to or str(s.last), '-asc', '', ctx.out]
        return a + (['-flowcut', flowcut] if flowcut else [])
    return args


# Its lines are few: a small limit, and a file system filled to the brim, show a write that fails.
GREP = output_rows('veltor_greptool', grep(), setup=store,
                   exceptions={'fsize': {'fsize': 256}, 'fullfs': {'ready': fill_fs}}) + [
    Row('veltor_greptool', f'{what} {value}', args, setup=store, names=lambda ctx, v=value: v)
    for what, value, args in (
        ('from', '12x', grep(frm='12x')), ('to', '-1', grep(to='-1')), ('-flowcut', '-5', grep(flowcut='-5')),
        ('-flowcut', '0x10', grep(flowcut='0x10')), ('-flowcut', HUGE, grep(flowcut=HUGE)))
] + [
    Row('veltor_greptool', 'a configuration that is no XML, the output kept',
        grep(config=lambda ctx: ctx.path('broken.xml')), setup=lambda ctx: (existing_output(ctx), not_xml(ctx)),
        names=lambda ctx: ctx.path('broken.xml'), check=kept('an earlier output\n')),
]


# ---- veltor_cft: config capture trace ----

def cft(capture=None):
    def args(ctx):
        return [fx.store(ctx).config, capture(ctx) if capture else fx.example(ctx), ctx.out]
    return args


# Under a file-size limit the engine's statistics file, made before the trace, is the one refused.
CFT = output_rows('veltor_cft', cft(), setup=store,
                  exceptions={'fsize': {'names': lambda ctx: fx.store(ctx).state}}) + [
    Row('veltor_cft', f'a capture {kind}', cft(lambda ctx, k=kind: ctx.path(f'{k}.pcap')),
        setup=lambda ctx, k=kind: (store(ctx), fx.bad_capture(ctx, k)), names=lambda ctx, k=kind: ctx.path(f'{k}.pcap'))
    for kind in ('empty', 'garbage', 'cut-header')
] + [
    Row('veltor_cft', 'a capture that is a FIFO', cft(lambda ctx: ctx.path('in.pcap')),
        setup=lambda ctx: (store(ctx), os.mkfifo(ctx.path('in.pcap'))), names=lambda ctx: ctx.path('in.pcap')),
    Row('veltor_cft', 'a directory without captures', cft(lambda ctx: ctx.path('captures')),
        setup=lambda ctx: (store(ctx), os.mkdir(ctx.path('captures'))), names=lambda ctx: ctx.path('captures')),
]


# ---- veltor_flowcap: -c config -i input -o output, pcap or ring at either end ----

def flowcap(inp=None, informat='pcap', outformat='pcap', extra=(), config=None, output=True):
    def args(ctx):
        a = ['-q', '-c', config(ctx) if config else fx.store(ctx).config, '-I', informat, '-O', outformat,
             '-n', '100000', '-i', inp(ctx) if inp else fx.example(ctx)]
        return a + (['-o', ctx.out] if output else ['-d']) + list(extra)
    return args


def show_window(inp):
    return lambda ctx: ['--show-timewindow', '-i', inp(ctx)]


FLOWCAP = output_rows('veltor_flowcap', flowcap(), setup=store) + [
    Row('veltor_flowcap', f'ring output {kind}', flowcap(outformat='veltor'), output=kind, setup=store,
        needs_root=kind == 'fullfs')
    for kind in ('fsize', 'fullfs')
] + [
    Row('veltor_flowcap', f'{option} {value}', flowcap(extra=(option, value)), setup=store,
        names=lambda ctx, v=value: v)
    for option, value in (('-n', '-1'), ('-n', '12x'), ('-w', '-3'), ('-s', HUGE))
] + [
    Row('veltor_flowcap', f'a capture {kind}', flowcap(lambda ctx, k=kind: ctx.path(f'{k}.pcap')),
        setup=lambda ctx, k=kind: (store(ctx), fx.bad_capture(ctx, k)), names=lambda ctx, k=kind: ctx.path(f'{k}.pcap'))
    for kind in ('empty', 'garbage', 'cut-header')
] + [
    Row('veltor_flowcap', f'a ring file of a run killed after {n} blocks', flowcap(lambda ctx, n=n: fx.killed_ring(ctx, n),
                                                                                   informat='veltor'),
        setup=store, names=lambda ctx, n=n: fx.killed_ring(ctx, n))
    for n in (0, 1)
] + [
    Row('veltor_flowcap', f'--show-timewindow of a ring file of a run killed after {n} blocks',
        show_window(lambda ctx, n=n: fx.killed_ring(ctx, n)), setup=store, names=lambda ctx, n=n: fx.killed_ring(ctx, n))
    for n in (0, 1)
] + [
    Row('veltor_flowcap', 'a configuration that is no XML, the output kept',
        flowcap(config=lambda ctx: ctx.path('broken.xml')), setup=lambda ctx: (existing_output(ctx), not_xml(ctx)),
        names=lambda ctx: ctx.path('broken.xml'), check=kept('an earlier output\n')),
]


# ---- veltor_reencrypt: -i ring -x old -o output -e new ----

def reencrypt(inp=None, old=None, force=False):
    def args(ctx):
        s = fx.store(ctx)
        return (['-q', '-i', inp(ctx) if inp else s.slice, '-x', old(ctx) if old else s.passphrase, '-o', ctx.out,
                 '-e', fx.pass_file(ctx, 'new.txt', 'a new phrase')] + (['-f'] if force else []))
    return args


REENCRYPT = output_rows('veltor_reencrypt', reencrypt(), setup=store, allow=('new.txt',),
                        exceptions={'link': {'status': 'nonzero', 'names': None, 'victim_kept': True}}) + [
    Row('veltor_reencrypt', 'output link, forced', reencrypt(force=True), output='link', status='zero',
        setup=store, allow=('new.txt',), names=lambda ctx: ''),
    Row('veltor_reencrypt', 'a wrong pass phrase', reencrypt(old=lambda ctx: fx.pass_file(ctx, 'old.txt', 'wrong')),
        setup=store, allow=('new.txt', 'old.txt'), names=lambda ctx: fx.store(ctx).slice),
    Row('veltor_reencrypt', 'a garbage input', reencrypt(inp=lambda ctx: ctx.path('garbage.pcap')),
        setup=lambda ctx: (store(ctx), fx.bad_capture(ctx, 'garbage')), allow=('new.txt',),
        names=lambda ctx: ctx.path('garbage.pcap')),
] + [
    Row('veltor_reencrypt', f'a ring file of a run killed after {n} blocks',
        reencrypt(inp=lambda ctx, n=n: fx.killed_ring(ctx, n)), setup=store, allow=('new.txt',),
        names=lambda ctx, n=n: fx.killed_ring(ctx, n))
    for n in (0, 1)
]


# ---- veltor_nfdump: -c config -f from -t to [-r name] ----

def nfdump(extra=(), config=None, dates=None):
    def args(ctx):
        s = fx.store(ctx)
        frm, to = dates if dates else (fx.minute(s.first), fx.minute(s.last + 60))
        return ['-c', config(ctx) if config else ctx.path('probe.xml'), '-f', frm, '-t', to] + list(extra)
    return args


def reports_in(where):
    """A configuration copy whose reports go to ctx.dir/`where` (made unless it is the full file system)."""
    def setup(ctx):
        if where != 'small':
            os.mkdir(ctx.path(where))
        fx.config_copy(ctx, {'App/ReportsDirectory': ctx.path(where)})
    return setup


def reports_under_dbroot(ctx):
    os.mkdir(ctx.path('db'))
    fx.config_copy(ctx, {'App/ReportsDirectory': None, 'App/DBRoot': ctx.path('db')})


UTC = {'TZ': 'UTC'}
NFDUMP = [
    Row('veltor_nfdump', f'{option} {value}', nfdump(extra=(option, value)), setup=reports_in('reports'),
        names=lambda ctx, v=value: v, env=UTC)
    for option, value in (('-m', '-5'), ('-m', '12x'), ('--app', '70000'), ('--asnumber', '-1'), ('--app', HUGE))
] + [
    Row('veltor_nfdump', 'dates that are none, the reports root not made', nfdump(dates=('yesterday', 'today')),
        setup=reports_under_dbroot, names=lambda ctx: 'yesterday', env=UTC),
    Row('veltor_nfdump', 'a configuration that is no XML', nfdump(config=lambda ctx: ctx.path('broken.xml')),
        setup=not_xml, names=lambda ctx: ctx.path('broken.xml'), env=UTC),
    Row('veltor_nfdump', 'reports on a full file system', nfdump(), output='fullfs', setup=reports_in('small'),
        names=lambda ctx: ctx.path('small'), env=UTC, needs_root=True),
    Row('veltor_nfdump', 'reports under a file-size limit', nfdump(), output='fsize', setup=reports_in('reports'),
        fsize=1024, names=lambda ctx: ctx.path('reports'), env=UTC),
]


# ---- veltor_udpsink: the port ----

UDPSINK = [
    Row('veltor_udpsink', f'port {value}', lambda ctx, v=value: ['--', v], names=lambda ctx, v=value: v, status=255)
    for value in ('0', '65536', '80x', '-1', HUGE, '')
]

ROWS = DPI + GREP + CFT + FLOWCAP + REENCRYPT + NFDUMP + UDPSINK
