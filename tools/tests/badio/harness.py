"""What every row of the hostile-input table shares: the scratch directory of a case, the bad outputs made at a
path, the run under a bound, and the checks of what a run said and left.

A row module (rows_*.py beside this file) holds ROWS, a list of Row. A row runs one program once: its setup makes
the inputs in ctx.dir, `output` makes the bad output at ctx.out, and the run must end within `bound` seconds with
`status`, say `names` (by default the bad output's path) on standard error or standard output, and leave nothing
in ctx.dir that was not there before it started (`allow` lists names it may leave: a log, say).

Fixtures that several rows read (a packet store the built engine wrote, say) are made once per run in
ctx.shared, which outlives the rows and goes with the run's scratch directory."""

import dataclasses
import os
import resource
import signal
import stat
import subprocess
import time
from typing import Callable, List, Optional, Union

# A file system that holds this much, for the case of a full disk.
FULL_FS_BYTES = 64 * 1024
# What the link case points at: the run must leave it as it was.
VICTIM_TEXT = 'the victim of a link, left as it was\n'


@dataclasses.dataclass
class Ctx:
    bin: str          # the built programs' directory
    source: str       # the project's root
    dir: str          # this case's scratch directory, empty before setup
    out: str          # the path under test (ctx.dir/out unless the row's output kind puts it elsewhere)
    victim: str = ''  # the link case's target
    shared: str = ''  # the run's directory for fixtures shared by rows, made once
    unwritable: str = ''  # the unwritabledir case's directory

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def program(self, name):
        return os.path.join(self.bin, name)


@dataclasses.dataclass
class Row:
    program: str
    case: str
    args: Callable[[Ctx], List[str]]
    # fifo (no reader), dir, devfull, fullfs (a 64 KiB file system, root only), fsize (a 64 KiB file-size
    # limit), link (to a file that must stay as it was), missingdir, unwritabledir (the directory of ctx.out,
    # made here: a read-only file system as root, mode 0555 otherwise), or None for a row about numbers or
    # inputs.
    output: Optional[str] = None
    status: Union[int, str] = 'nonzero'   # an exit status, 'nonzero', or 'zero'
    names: Optional[Callable[[Ctx], str]] = None
    setup: Optional[Callable[[Ctx], None]] = None
    bound: float = 15.0
    allow: tuple = ()
    # Further checks once the run has ended: '' when all is well, else what is wrong.
    check: Optional[Callable[[Ctx, 'Result'], str]] = None
    needs_root: bool = False
    env: Optional[dict] = None
    # For the link case: the link's target must stay as it was (a PID file, or a file root writes); a tool's
    # own output may follow a link its user made.
    victim_kept: bool = False
    # The file-size limit of the fsize kind, for a program whose output stays below the default.
    fsize: int = FULL_FS_BYTES
    # Run once the bad output is made, before the listing the run is judged against: to fill the full file
    # system to the brim for a program whose output is small, say.
    ready: Optional[Callable[[Ctx], None]] = None
    # The run takes away at its end what it made at ctx.out (a PID file): nothing standing at the name then
    # is right.
    removes_output: bool = False

    @property
    def title(self):
        return f'{self.program} {self.case}'


@dataclasses.dataclass
class Result:
    status: Optional[int]  # None when the bound ran out
    seconds: float
    out: str
    err: str

    @property
    def said(self):
        return self.err + self.out


def make_output(kind, ctx):
    """Makes the bad output `kind` at ctx.out, or moves ctx.out where the kind needs it."""
    if kind is None:
        return
    if kind == 'fifo':
        os.mkfifo(ctx.out, 0o600)
    elif kind == 'dir':
        os.mkdir(ctx.out)
    elif kind == 'devfull':
        ctx.out = '/dev/full'
    elif kind == 'fullfs':
        small = ctx.path('small')
        os.mkdir(small)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={FULL_FS_BYTES}', 'tmpfs', small], check=True)
        ctx.out = os.path.join(small, 'out')
    elif kind == 'fsize':
        pass  # the limit is set in the child
    elif kind == 'link':
        ctx.victim = ctx.path('victim')
        with open(ctx.victim, 'w') as f:
            f.write(VICTIM_TEXT)
        os.symlink(ctx.victim, ctx.out)
    elif kind == 'missingdir':
        ctx.out = ctx.path('no-such-directory', 'out')
    elif kind == 'unwritabledir':
        if os.path.dirname(ctx.out) == ctx.dir:
            ctx.out = ctx.path('unwritable', os.path.basename(ctx.out))
        ctx.unwritable = os.path.dirname(ctx.out)
        os.makedirs(ctx.unwritable)
        if os.geteuid() == 0:
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'ro,size=64k', 'tmpfs', ctx.unwritable], check=True)
        else:
            os.chmod(ctx.unwritable, 0o555)
    else:
        raise ValueError(f'unknown output kind {kind}')


def fill_fs(ctx, leave=0):
    """Fills the full file system's free room but `leave` bytes with a file of its own (in ctx.dir before the
    run starts, so no fault of the run's)."""
    small = ctx.path('small')
    st = os.statvfs(small)
    room = st.f_bavail * st.f_frsize - leave
    with open(os.path.join(small, 'filler'), 'wb') as f:
        try:
            f.write(b'\0' * max(room, 0))
        except OSError:
            pass  # full: what was to be


def undo_output(kind, ctx):
    if kind == 'fullfs':
        subprocess.run(['umount', '-l', ctx.path('small')], check=False)
    elif kind == 'unwritabledir' and ctx.unwritable:
        if os.geteuid() == 0:
            subprocess.run(['umount', '-l', ctx.unwritable], check=False)
        else:
            os.chmod(ctx.unwritable, 0o755)


def listing(top):
    """Every name below `top`, links not followed, with what it is."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            try:
                seen[os.path.relpath(p, top)] = stat.S_IFMT(os.lstat(p).st_mode)
            except FileNotFoundError:
                pass
    return seen


def run(row, ctx):
    def child_setup():
        os.setsid()
        if row.output == 'fsize':
            resource.setrlimit(resource.RLIMIT_FSIZE, (row.fsize, row.fsize))
        # A parent test runner may ignore SIGXFSZ or SIGPIPE; the program gets the defaults a shell gives.
        for sig in (signal.SIGXFSZ, signal.SIGPIPE, signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, signal.SIG_DFL)

    env = dict(os.environ)
    env.update(row.env or {})
    argv = [ctx.program(row.program)] + row.args(ctx)
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=ctx.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=child_setup, env=env)
    try:
        out, err = proc.communicate(timeout=row.bound)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        status = None
    return Result(status, time.monotonic() - start, out.decode(errors='replace'), err.decode(errors='replace'))


def judge(row, ctx, before, result):
    """What is wrong with the run, one text per fault."""
    faults = []
    if result.status is None:
        return [f'still running after {row.bound:g} s']
    if result.status < 0:
        faults.append(f'killed by signal {-result.status}')
    elif row.status == 'nonzero' and result.status == 0:
        faults.append('exit status 0')
    elif row.status == 'zero' and result.status != 0:
        faults.append(f'exit status {result.status}')
    elif isinstance(row.status, int) and result.status != row.status:
        faults.append(f'exit status {result.status}, not {row.status}')
    wanted = row.names(ctx) if row.names else (ctx.out if row.output else '')
    if wanted and wanted not in result.said:
        faults.append(f'nothing said names {wanted!r}')
    after = listing(ctx.dir)
    left = sorted(set(after) - set(before) - set(row.allow))
    if left:
        faults.append('left behind: ' + ', '.join(left))
    if row.output == 'link':
        if not row.removes_output and not os.path.islink(ctx.out) and not os.path.isfile(ctx.out):
            faults.append('the link is gone and nothing stands at its name')
        with open(ctx.victim) as f:
            if row.victim_kept and f.read() != VICTIM_TEXT:
                faults.append("the link's target was written")
    if row.check:
        more = row.check(ctx, result)
        if more:
            faults.append(more)
    return faults
