"""veltor_ixmgtool: a merge of the example capture into each bad output, and merges of bad captures."""

from badio import probe_fixtures as fx
from badio.harness import Row

EXAMPLE = 'scripts/example/example.pcap'


def merge(ctx):
    return ['-o', ctx.out, f'{ctx.source}/{EXAMPLE}']


ROWS = [Row('veltor_ixmgtool', f'-o {kind}', merge, output=kind, allow=('ixmgtool.log',))
        for kind in ('fifo', 'dir', 'devfull', 'fsize', 'link', 'missingdir')] + [
    Row('veltor_ixmgtool', '-o full file system', merge, output='fullfs', needs_root=True, allow=('ixmgtool.log',)),
] + [
    # Nothing of them can be read: no output is made.
    Row('veltor_ixmgtool', f'a capture {kind}', lambda ctx, k=kind: ['-o', ctx.out, ctx.path(f'{k}.pcap')],
        setup=lambda ctx, k=kind: fx.bad_capture(ctx, k), names=lambda ctx, k=kind: ctx.path(f'{k}.pcap'),
        allow=('ixmgtool.log',))
    for kind in ('empty', 'garbage', 'cut-header')
]
