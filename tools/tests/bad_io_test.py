#!/usr/bin/python3
"""Every program and daemon against hostile outputs, numbers and inputs, one table: each row runs one built
program once and is judged on its exit status, on ending within its bound, on naming the file or value in what
it says, and on what it leaves behind (see badio/harness.py). The rows are in badio/rows_*.py, a module per
group of programs.

As root the run is the first process of mount and process-id namespaces of its own: a full file system can be
mounted without touching the machine's, and when ctest stops the run the kernel ends every process it started,
detached daemons included. Rows that need root are skipped without it.

Usage: bad_io_test.py <bin dir> [text a row's title must hold]"""

import ctypes
import importlib
import os
import pkgutil
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from badio import harness  # noqa: E402

NAMESPACES = 'VELTOR_BAD_IO_NAMESPACES'
PR_SET_CHILD_SUBREAPER = 36


def own_namespaces():
    if os.geteuid() != 0 or os.environ.get(NAMESPACES):
        return
    os.environ[NAMESPACES] = '1'
    os.execvp('unshare', ['unshare', '--mount', '--propagation', 'private', '--pid', '--fork', '--kill-child',
                          '--mount-proc', '--', sys.executable, os.path.abspath(__file__)] + sys.argv[1:])


def descendants():
    """Every process this run started that still stands, detached daemons included (this run is their
    subreaper, or the first process of their namespace)."""
    me = os.getpid()
    parents = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    ours, grew = {me}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in ours and pid not in ours:
                ours.add(pid)
                grew = True
    ours.discard(me)
    return ours


def end_descendants():
    for pid in descendants():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                break
        except ChildProcessError:
            break


def all_rows():
    rows = []
    for module in sorted(m.name for m in pkgutil.iter_modules([os.path.join(HERE, 'badio')])):
        if module.startswith('rows_'):
            rows += importlib.import_module(f'badio.{module}').ROWS
    return rows


def not_init():
    """The first process of a process-id namespace stays its reaper only: a daemon whose parent is init does not
    detach, so the rows run in a child of it."""
    if os.getpid() != 1:
        return
    child = os.fork()
    if child == 0:
        return
    while True:
        pid, status = os.wait()
        if pid == child:
            os._exit(os.waitstatus_to_exitcode(status))


def main():
    own_namespaces()
    not_init()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    bin_dir = os.path.abspath(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ''
    source = os.path.dirname(os.path.dirname(HERE))
    root = os.geteuid() == 0
    failed, skipped, ran = [], 0, 0
    scratch = tempfile.mkdtemp(prefix='veltor-bad-io.')
    shared = os.path.join(scratch, 'shared')
    os.mkdir(shared)
    try:
        for n, row in enumerate(all_rows()):
            if only and only not in row.title:
                continue
            if row.needs_root and not root:
                skipped += 1
                continue
            case_dir = os.path.join(scratch, f'{n:03d}')
            os.mkdir(case_dir)
            ctx = harness.Ctx(bin=bin_dir, source=source, dir=case_dir, out=os.path.join(case_dir, 'out'),
                              shared=shared)
            try:
                try:
                    if row.setup:
                        row.setup(ctx)
                    harness.make_output(row.output, ctx)
                    if row.ready:
                        row.ready(ctx)
                except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                    # A fixture that cannot be made fails its rows, not the table.
                    result, faults = harness.Result(None, 0.0, '', ''), [f'setup failed: {e}']
                else:
                    before = harness.listing(case_dir)
                    result = harness.run(row, ctx)
                    faults = harness.judge(row, ctx, before, result)
            finally:
                end_descendants()
                harness.undo_output(row.output, ctx)
            ran += 1
            status = 'bound' if result.status is None else result.status
            print(f'{"FAIL" if faults else "ok  "} {row.title}: status {status}, {result.seconds:.2f} s')
            if faults:
                said = result.said.strip().replace('\n', '\n      | ')
                print('      ' + '; '.join(faults) + (f'\n      | {said}' if said else ''))
                failed.append(row.title)
            sys.stdout.flush()
    finally:
        end_descendants()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f'{ran} rows run, {len(failed)} failed, {skipped} skipped without root')
    for title in failed:
        print(f'  failed: {title}')
    return 1 if failed or not ran else 0


if __name__ == '__main__':
    sys.exit(main())
