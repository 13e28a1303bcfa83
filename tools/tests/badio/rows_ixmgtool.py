"""veltor_ixmgtool: a merge of the example capture into each bad output."""

from badio.harness import Row

EXAMPLE = 'scripts/example/example.pcap'


def merge(ctx):
    return ['-o', ctx.out, f'{ctx.source}/{EXAMPLE}']


ROWS = [Row('veltor_ixmgtool', f'-o {kind}', merge, output=kind, allow=('ixmgtool.log',))
        for kind in ('fifo', 'dir', 'devfull', 'fsize', 'link', 'missingdir')] + [
    Row('veltor_ixmgtool', '-o full file system', merge, output='fullfs', needs_root=True, allow=('ixmgtool.log',)),
]
