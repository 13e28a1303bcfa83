"""Test support for the shells: a scratch installation prefix holding the built programs, a one-node domain
laid out in it (the hub tree router0, config0 and hub0 read, the probe tree the probe agent reads, CZMQ
certificates, the router's endpoints on 127.0.0.1), the domain's daemons started and ended by the test, and a
terminal (tmux on a socket in the scratch directory) to type into a shell.

    prefix = ShellPrefix(bin_dir)           # prefix.path/bin, etc, var, home ...
    domain = OneNodeDomain(prefix)          # lays out domain0; start_router(), start_config(), start_hub()
    term = Terminal(prefix, [prefix.shell('veltorctl_probe')])
"""
import atexit
import glob
import hashlib
import os
import pwd
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
import vrpc  # noqa: E402

SHELLS = ('veltorctl_probe', 'veltorctl_hub')
ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')


# The rows of info context: the columns of one context the node answered.
CONTEXT_INFO_HEADER = ('node           context_name             version      init    state    size_disk   data_window         '
                       '#runs   profile        runmode')


def pad(text, width):
    return text + ' ' * (width - len(text)) if len(text) < width else text


def plain(text):
    return ANSI.sub('', text)


def window_text(window):
    seconds = window.to.tv_sec - getattr(window, 'from').tv_sec
    micros = window.to.tv_usec - getattr(window, 'from').tv_usec
    if micros < 0:
        seconds, micros = seconds - 1, micros + 1000000
    text = '%02dh %02dm %02ds %06du' % (seconds // 3600, (seconds % 3600) // 60, seconds % 60, micros)
    return text[:-7]


def readable_size(size):
    x, count = float(size), 0
    while x > 1024 and count < 8:
        x, count = x / 1024, count + 1
    return '%.*f %s' % (count, x, 'B' if count == 0 else ['kB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'][count - 1])


def info_row(node, item, detail):
    return (pad(node, 15) + pad(item.context_name, 25) + pad(item.version, 12) +
            pad(' INIT' if item.initialized else ' READY', 8) + pad(' RUNNING' if item.running else ' DOWN', 10) +
            pad(readable_size(item.disk_bytes) if detail else '-', 12) + pad(window_text(item.data_window), 20) +
            pad(str(len(item.run_intervals)), 8) + pad(item.profile, 15) + pad(item.run_mode, 15))


def program_args(pid_file, program):
    """The command line of the live (not zombie) process the PID file names, when it runs the program."""
    try:
        pid = int(read(pid_file).strip())
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            args = f.read().split(b'\0')
        state = read('/proc/%d/stat' % pid).rsplit(')', 1)[-1].split()[:1]
        return args if os.path.basename(args[0].decode()) == program and state != ['Z'] else None
    except (ValueError, OSError):
        return None


def signal_recorded(pid_file, program, config, sig, seconds=60):
    """Once the PID file names a live process of `program` with `config` among its arguments, `sig` to it through
    a handle opened before that look, so never to an id passed on meanwhile: its id, or None when none came
    within `seconds`."""
    def recorded():
        try:
            pid = int(read(pid_file).strip())
            handle = os.pidfd_open(pid)
        except (ValueError, OSError):
            return None
        try:
            args = program_args(pid_file, program)
            if not args or config.encode() not in args or int(read(pid_file).strip() or 0) != pid:
                return None
            signal.pidfd_send_signal(handle, sig)
            return pid
        except (ValueError, OSError):
            return None
        finally:
            os.close(handle)
    return wait_until(recorded, seconds, 0.01)


def edit_xml(path, tag, value):
    """Sets the text of the first <tag> element of the XML file, as the domain's account could; the undo."""
    saved = read(path)
    with open(path, 'w') as f:
        f.write(re.sub(r'<%s>[^<]*</%s>' % (tag, tag), '<%s>%s</%s>' % (tag, value, tag), saved, count=1))

    def undo():
        with open(path, 'w') as f:
            f.write(saved)
    return undo


def plant_link(path, target):
    """The entry at path set aside and a link to target planted in its place, as the domain's account could in
    its own tree; the undo."""
    aside = path + '.aside'
    os.rename(path, aside)
    os.symlink(target, path)

    def undo():
        os.unlink(path)
        os.rename(aside, path)
    return undo


def manifest(top):
    """sha256 of every file below top, by its path relative to top."""
    out = {}
    for d, _, files in os.walk(top):
        for name in files:
            path = os.path.join(d, name)
            with open(path, 'rb') as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


def system_account(name='veltor'):
    """uid and gid of an account of the machine, or None."""
    try:
        pw = pwd.getpwnam(name)
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return None


def tree_manifest(top):
    """Every entry at or below top, links not followed, by its path relative to top: its kind, permission
    bits, owner and group, and the sha256 of a file's bytes or a link's target; {} when top is missing."""
    out = {}
    if not os.path.lexists(top):
        return out
    entries = [top]
    if os.path.isdir(top) and not os.path.islink(top):
        for d, dirs, files in os.walk(top):
            entries += [os.path.join(d, name) for name in dirs + files]
    for path in entries:
        st = os.lstat(path)
        if os.path.islink(path):
            what = 'link ' + os.readlink(path)
        elif os.path.isdir(path):
            what = 'dir'
        else:
            with open(path, 'rb') as f:
                what = 'file ' + hashlib.sha256(f.read()).hexdigest()
        out[os.path.relpath(path, top)] = (what, oct(st.st_mode & 0o7777), st.st_uid, st.st_gid)
    return out


def hubtasks_logrotate(prefix, domain, hub, context_dir):
    """The name of the hub tasks' logrotate file of a hub context of the installation at prefix."""
    digest = hashlib.sha1(os.path.realpath(prefix).encode()).hexdigest()[:8]
    return 'veltor-hubtasks.%s_%s_%s-%s' % (domain, hub, context_dir[len('context'):], digest)


def logrotate_debug(directory, scratch):
    """What logrotate -d says of a configuration that includes the directory, as /etc/logrotate.conf includes
    /etc/logrotate.d: which files it reads and which patterns it rotates (its state file in scratch)."""
    main = os.path.join(scratch, 'logrotate-main.conf')
    with open(main, 'w') as f:
        f.write('include %s\n' % directory)
    r = subprocess.run(['logrotate', '-d', '-s', os.path.join(scratch, 'logrotate.state'), main],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.stdout


def xpath(config, expression):
    """The text xmllint finds at the expression of the XML file."""
    return subprocess.run(['xmllint', '--xpath', 'string(%s)' % expression, config], stdout=subprocess.PIPE,
                          text=True).stdout.strip()


_claimed_ports = []


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now, for a program the test starts to bind: below the
    kernel's ephemeral range (a port bind(0) gives out is also any outgoing connection's next local port, so on a
    busy machine another connection may hold it by the time the program binds), at random, and claimed for this
    process's life, so that no two tests running at once pick the same one."""
    try:
        low_ephemeral = int(read('/proc/sys/net/ipv4/ip_local_port_range').split()[0])
    except (OSError, ValueError, IndexError):
        low_ephemeral = 32768
    low, high = 10000, max(11000, low_ephemeral) - 1
    for _ in range(1000):
        port = random.randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
                s.listen(1)
            except OSError:
                continue
        # Claimed for this process's life against every other test that picks one (the C++ tests' FreeListenPort
        # too): the program the test starts binds the port only later, and a test running meanwhile could pick it.
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind('\0veltor-test-port-%d' % port)
        except OSError:
            claim.close()
            continue
        _claimed_ports.append(claim)
        return port
    raise RuntimeError('no free TCP port on 127.0.0.1 between %d and %d' % (low, high))


def veth_pair(send_end, capture_end):
    """In this process's network namespace: the loopback up and a veth pair up, IPv6 off so that the kernel
    sends no frames of its own on it."""
    for path in ('/proc/sys/net/ipv6/conf/all/disable_ipv6', '/proc/sys/net/ipv6/conf/default/disable_ipv6'):
        with open(path, 'w') as f:
            f.write('1')
    for command in (['ip', 'link', 'set', 'lo', 'up'],
                    ['ip', 'link', 'add', send_end, 'type', 'veth', 'peer', 'name', capture_end],
                    ['ip', 'link', 'set', send_end, 'up'], ['ip', 'link', 'set', capture_end, 'up']):
        subprocess.run(command, check=True)


def wait_until(what, seconds=30, step=0.05):
    """what() once it is true, or None after `seconds`."""
    deadline = time.time() + seconds
    while True:
        value = what()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def read(path):
    try:
        with open(path, errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def help_summary(groups):
    """The help command's summary of (heading, entries) groups as a shell prints it."""
    out = 'type help <cmdname> for detailed help \n'
    for i, (heading, entries) in enumerate(groups):
        out += '\x1b[1m' + heading + '\n\x1b[m' + ''.join(e + '\n' for e in entries)
        if i + 1 < len(groups):
            out += '\n'
    return out


def args_of(pid):
    """The arguments of a live process; [] for a zombie, a process that is gone or no id (None)."""
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().decode(errors='replace').split('\0')[:-1]
    except (OSError, TypeError):
        return []


def processes(match):
    """The ids of the other processes whose arguments match(args) accepts (a zombie has none, so never)."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        args = args_of(int(entry))
        if args and match(args):
            found.append(int(entry))
    return found


def kill_checked(pid, check):
    """SIGKILL to the process while check(pid) still holds for it, through a pidfd opened before the check:
    a number that passed to another process meanwhile is never signalled. Whether it was signalled."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if not check(pid):
            return False
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def end_matching(match, seconds=10):
    """Kills every other process whose arguments match(args) accepts, each checked again through kill_checked,
    until none is left (what one of them started meanwhile included) or `seconds` have passed; the ids that
    are still left."""
    def left():
        found = processes(match)
        for pid in found:
            kill_checked(pid, lambda p: bool(args_of(p)) and match(args_of(p)))
        return not processes(match)
    wait_until(left, seconds)
    return processes(match)


def end_from_pid_file(pid_file, program, mark=''):
    """Kills the process whose id the PID file holds (read once) while it runs the program (argv[0]'s name)
    and, given a mark, has it in its arguments, and waits until it has ended; its id, or None."""
    try:
        pid = int(read(pid_file).strip())
    except ValueError:
        return None

    def named(p):
        args = args_of(p)
        return bool(args) and os.path.basename(args[0]) == program and mark in '\0'.join(args)
    if not kill_checked(pid, named):
        return None
    wait_until(lambda: not alive(pid), 10)
    return pid


def end_process(proc, sig=signal.SIGTERM, seconds=10, group=False):
    """Ends a process this test started (a Popen): `sig`, then SIGKILL after `seconds`. With `group` (it leads
    a session of its own), what is left of its process group is killed too, while the leader's unreaped end
    still holds the group's number."""
    if proc.returncode is not None:
        return
    try:
        os.kill(proc.pid, sig)  # not reaped yet, so the number is still its own
    except ProcessLookupError:
        pass

    def ended(flags=os.WNOHANG):
        try:
            return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT | flags) is not None
        except ChildProcessError:
            return True
    if not wait_until(ended, seconds):
        os.kill(proc.pid, signal.SIGKILL)
        ended(0)
    try:
        if group and os.getpgid(proc.pid) == proc.pid:
            os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def state_of(stat_path):
    """The state letter of a /proc stat file (R, S, T, Z, ...), '' once it is gone. The command name in
    parentheses may hold blanks and parentheses itself."""
    fields = read(stat_path).rsplit(')', 1)[-1].split()
    return fields[0] if fields else ''


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return state_of('/proc/%d/stat' % pid) != 'Z'


def stands_still(pid):
    """Whether every thread of the process is stopped (T): a thread the stop has not reached yet may still
    take a request and answer it, while the first thread's own file already says T. Threads that end
    meanwhile are left out; a process with none left does not stand still."""
    states = [state_of(path) for path in glob.glob('/proc/%d/task/*/stat' % pid)]
    states = [s for s in states if s not in ('', 'Z', 'X')]
    return bool(states) and all(s == 'T' for s in states)


def waits_in_poll(pid, at_least_ms):
    """Whether the process's first thread sits in poll(2) with a time-out of at least `at_least_ms`, as
    /proc/<pid>/syscall shows it on x86-64 (the call's number, 7, then its arguments): a shell that sent a request
    and waits for its answer."""
    fields = read('/proc/%d/syscall' % pid).split()
    try:
        timeout = int(fields[3], 16) if len(fields) > 3 and fields[0] == '7' else -1
    except ValueError:
        return False
    # The register holds an int: -1 (no bound, a prompt's wait for a key) is all ones.
    return timeout & 0xffffffff < 0x80000000 and timeout & 0xffffffff >= at_least_ms


def hold(pid, seconds=30):
    """SIGSTOP to the process, returning once it stands still: the signal takes effect only when the kernel has
    stopped each of its threads, which a loaded machine may not run for a while. The caller continues it
    (SIGCONT) when done. Raises when it ends or does not stop within `seconds`, continued then."""
    os.kill(pid, signal.SIGSTOP)
    if wait_until(lambda: stands_still(pid) or not alive(pid), seconds) and alive(pid):
        return
    why = 'did not stop within %d s' % seconds if alive(pid) else 'ended'
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    raise AssertionError('process %d %s after SIGSTOP' % (pid, why))


def look_alike(program, cfg, *tail):
    """A process whose command line reads like an agent's: argv[0] is the program's name, then -demon, the
    configuration file and the rest."""
    return subprocess.Popen([program, '-c', 'import time; time.sleep(600)', '-demon', cfg] + list(tail),
                            executable='/usr/bin/python3', start_new_session=True)


def vrp():
    return vrpc.vrp_module()


def answers(endpoint, node, seconds=60):
    """Whether the node answers, within `seconds`, a HELLO with a deadline sent through the agent at `endpoint`: an
    agent just resumed (SIGCONT) refuses as late what comes a moment after it, since it cannot tell it from
    what waited while it stood still, so a test that resumed one waits for this before it goes on."""
    v = vrp()
    m = v.Message()
    m.command = v.Message.HELLO_REQUEST
    m.destination_node = node
    m.hello_request.station_id = 'test'
    m.remaining_ms = 5000
    return wait_until(lambda: getattr(vrpc.exchange(endpoint, m, 10), 'command', None) == v.Message.HELLO_RESPONSE,
                      seconds, 0.2)


class ShellPrefix:
    """A scratch installation: bin/ with the shells copied (so that they find their prefix from where they
    lie) and the other programs linked, lib/ with the plug-ins, share/veltor-probe, and a HOME."""

    # Every prefix not cleaned up yet, cleaned up at the interpreter's exit whatever ended the test.
    live = []

    def __init__(self, bin_dir, programs=('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe',
                                          'cli_test_hub', 'cli_test_mkcert', 'cp_test_agent')):
        self.built = bin_dir
        self.path = tempfile.mkdtemp(prefix='vcli.', dir='/tmp')
        self.domains = []
        ShellPrefix.live.append(self)
        os.chmod(self.path, 0o755)
        self.bin = os.path.join(self.path, 'bin')
        self.home = os.path.join(self.path, 'home')
        for d in ('bin', 'lib', 'home', 'run', 'share/veltor-probe', 'share/veltor-hub', 'var/log'):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        for name in SHELLS:
            if os.path.exists(os.path.join(bin_dir, name)):
                shutil.copy2(os.path.join(bin_dir, name), self.bin)
        for name in programs:
            if os.path.exists(os.path.join(bin_dir, name)):
                os.symlink(os.path.join(bin_dir, name), os.path.join(self.bin, name))
        for plugin in glob.glob(os.path.join(os.path.dirname(bin_dir), 'lib', '*.so')):
            os.symlink(plugin, os.path.join(self.path, 'lib', os.path.basename(plugin)))
        if 'VRPC_GEN' not in os.environ:
            # The generated VRP classes, for the whole test run: a directory of their own, removed at exit.
            os.environ['VRPC_GEN'] = tempfile.mkdtemp(prefix='vcli-vrpc.', dir='/tmp')
            atexit.register(shutil.rmtree, os.environ['VRPC_GEN'], True)

    holder = None

    def hub_logrotate(self, templates=(), sandbox=True):
        """What a hub context's logrotate file needs, for the tests whose shells make hub contexts: the hub's
        context templates among `templates` (paths) naming share/veltor-hub for their DataDirectory, the
        logrotate template there and, as root, a scratch directory over /etc/logrotate.d for every shell this
        prefix starts (a mount namespace that a holder process keeps), so that the machine's stays untouched;
        without `sandbox` the caller's own namespace (Namespace) holds that directory."""
        share = os.path.join(self.path, 'share/veltor-hub')
        for path in templates:
            text = read(path)
            if '<DataDirectory>' not in text:
                with open(path, 'w') as f:
                    f.write(text.replace('<BinDirectory>VXBINDIR</BinDirectory>',
                                         '<BinDirectory>VXBINDIR</BinDirectory><DataDirectory>%s</DataDirectory>'
                                         % share, 1))
        shutil.copy(os.path.join(ROOT, 'share/veltor-hub/hubtasks.logrotate'), share)
        os.chmod(os.path.join(share, 'hubtasks.logrotate'), 0o644)
        self.logrotate = os.path.join(self.path, 'logrotate.d')
        os.makedirs(self.logrotate, exist_ok=True)
        if not sandbox or os.geteuid() != 0 or not os.path.isdir('/etc/logrotate.d') or self.holder:
            return
        self.holder = subprocess.Popen(
            ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
             'mount --bind "$1" /etc/logrotate.d && echo ready && exec cat', 'sh', self.logrotate],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline() != 'ready\n':
            raise RuntimeError('no mount namespace')
        # The shell itself runs from bin/ (where it finds its prefix), entered into the namespace.
        sandbox = os.path.join(self.path, 'nsbin')
        os.makedirs(sandbox)
        for name in SHELLS:
            with open(os.path.join(sandbox, name), 'w') as f:
                f.write('#!/bin/sh\nexec nsenter -t %d -m --wd="$PWD" -- %s "$@"\n' % (self.holder.pid, os.path.join(self.bin, name)))
            os.chmod(os.path.join(sandbox, name), 0o755)

    def shell(self, name='veltorctl_probe'):
        if self.holder:
            return os.path.join(self.path, 'nsbin', name)
        return os.path.join(self.bin, name)

    def env(self, **extra):
        env = dict(os.environ, HOME=self.home, TZ='UTC', TERM='xterm')
        env.update(extra)
        return env

    def run(self, args, name='veltorctl_probe', timeout=120, **env):
        """The shell run inline: (status, stdout, stderr)."""
        r = subprocess.run([self.shell(name)] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=self.env(**env), timeout=timeout, text=True,
                           errors='replace')
        return r.returncode, r.stdout, r.stderr

    def keep(self):
        """Leaves the prefix and what runs from it as they are at the end, for a developer to look at."""
        ShellPrefix.live.remove(self)

    def cleanup(self):
        """Ends everything that runs from this prefix, then removes it: the daemons its domains' tests started
        (each with its process group), then every process whose arguments name a path below the prefix (what
        those started or a shell started: agents, an agent a switch started again, the contexts' programs, a
        terminal's server). Called again, it does nothing."""
        if self not in ShellPrefix.live:
            return
        ShellPrefix.live.remove(self)
        for domain in self.domains:
            domain.stop_all()
        mark = self.path + '/'
        end_matching(lambda args: mark in '\0'.join(args))
        if self.holder:
            self.holder.stdin.close()
            self.holder.wait()
        shutil.rmtree(self.path, ignore_errors=True)


atexit.register(lambda: [prefix.cleanup() for prefix in list(ShellPrefix.live)])


class OneNodeDomain:
    """domain0 laid out under the prefix: etc/veltor-hub/domain0 (domain.xml for router0, config0 and hub0,
    the domain pair and theirs, client_certs) and etc/veltor-probe/domain0 (domain.xml for the probe agent,
    domain0.cert, the probe0 pair). The router listens on two free ports of 127.0.0.1; the agents' local
    endpoints are ipc sockets under the prefix. Both nodes keep their PID files and contexts under prefix/run
    with the sockets, or, `installed`, where install domain puts them: each tree's var/lib/<tree>/<domain>, the
    sockets in var/run/veltor/<domain>."""

    def __init__(self, prefix, name='domain0', hub_program='veltor_cp_hub', installed=False, probe_root=None):
        self.prefix = prefix
        self.name = name
        self.hub_program = hub_program
        p = prefix.path
        self.hub_tree = os.path.join(p, 'etc/veltor-hub', name)
        self.probe_tree = os.path.join(p, 'etc/veltor-probe', name)
        self.logdir_hub = os.path.join(p, 'var/log/veltor-hub', name)
        self.logdir_probe = os.path.join(p, 'var/log/veltor-probe', name)
        self.run_dir = os.path.join(p, 'var/run/veltor' if installed else 'run', name)
        self.hub_root = os.path.join(p, 'var/lib/veltor-hub', name) if installed else self.run_dir
        # The probe agent's //Node/DomainRoot: its run directory and its contexts' data trees lie below it.
        self.probe_root = probe_root or (os.path.join(p, 'var/lib/veltor-probe', name) if installed else self.run_dir)
        for d in (self.hub_tree + '/client_certs', self.probe_tree, self.logdir_hub, self.logdir_probe, self.run_dir,
                  os.path.join(p, 'var/lib/veltor-hub', name, 'configdb'), os.path.join(p, 'var/lib/veltor-probe', name)):
            os.makedirs(d, exist_ok=True)
        self.frontend = 'tcp://127.0.0.1:%d' % free_port()
        self.backend = 'tcp://127.0.0.1:%d' % free_port()
        self.cert(self.hub_tree, name, 'domain-id=' + name, 'domain-frontend=' + self.frontend,
                  'domain-backend=' + self.backend)
        for node in ('router0', 'config0', 'hub0', 'probe0'):
            tree = self.probe_tree if node == 'probe0' else self.hub_tree
            self.cert(tree, node, 'node-id=' + node, 'node-description=test ' + node)
            shutil.copy(os.path.join(tree, node + '.cert'), os.path.join(self.hub_tree, 'client_certs'))
        shutil.copy(os.path.join(self.hub_tree, name + '.cert'), self.probe_tree)
        user = '%s.%s' % (subprocess.check_output(['id', '-un'], text=True).strip(),
                          subprocess.check_output(['id', '-gn'], text=True).strip())
        self.hub_cfg = os.path.join(self.hub_tree, 'domain.xml')
        self.probe_cfg = os.path.join(self.probe_tree, 'domain.xml')
        self.probe_req = 'ipc://%s/probe0.req' % self.run_dir
        self.domain_run = '<DomainRun>%s</DomainRun>' % self.run_dir if installed else ''
        node = ('<User>%s</User><HeartbeatSecs>1</HeartbeatSecs><HeartbeatRetries>3</HeartbeatRetries>'
                '<DomainRoot>%s</DomainRoot>%s<BinDir>%s</BinDir>' % (user, self.hub_root, self.domain_run, prefix.bin))
        with open(self.hub_cfg, 'w') as f:
            f.write('<ZYDASurgeConfig>\n<Server><User>%s</User></Server>\n'
                    '<Node>%s<ConfigRoot>%s</ConfigRoot><DataDir>%s</DataDir></Node>\n'
                    '<Logging><Logdir>%s</Logdir><Logfile>cphub-???.log</Logfile><Loglevel>INFO</Loglevel></Logging>\n'
                    '<Domain><LocalReq>ipc://%s/hub.req</LocalReq><LocalRep>ipc://%s/hub.rep</LocalRep></Domain>\n'
                    '<ConfigDB><RootDir>%s</RootDir><DataDir>%s</DataDir></ConfigDB>\n'
                    '<DomainServices></DomainServices>\n</ZYDASurgeConfig>\n'
                    % (user, node, self.hub_tree, os.path.join(p, 'var/lib/veltor-hub', name), self.logdir_hub,
                       self.run_dir, self.run_dir, os.path.join(p, 'var/lib/veltor-hub', name, 'configdb'),
                       os.path.join(ROOT, 'cplane/config/sql')))
        self.write_probe_cfg()
        self.processes = {}
        prefix.domains.append(self)

    def write_probe_cfg(self, extra_node='', config_root=True):
        with open(self.probe_cfg, 'w') as f:
            f.write('<ZYDASurgeConfig>\n<Node>%s%s<DataDir>%s</DataDir>%s</Node>\n'
                    '<Logging><Logdir>%s</Logdir><Logfile>cpprobe-???.log</Logfile><Loglevel>INFO</Loglevel></Logging>\n'
                    '<Domain><LocalReq>%s</LocalReq><LocalRep>ipc://%s/probe0.rep</LocalRep></Domain>\n'
                    '</ZYDASurgeConfig>\n'
                    % ('<User>%s.%s</User><HeartbeatSecs>1</HeartbeatSecs><HeartbeatRetries>3</HeartbeatRetries>'
                       '<DomainRoot>%s</DomainRoot>%s<BinDir>%s</BinDir>'
                       % (subprocess.check_output(['id', '-un'], text=True).strip(),
                          subprocess.check_output(['id', '-gn'], text=True).strip(), self.probe_root, self.domain_run,
                          self.prefix.bin),
                       '<ConfigRoot>%s</ConfigRoot>' % self.probe_tree if config_root else '',
                       os.path.join(self.prefix.path, 'var/lib/veltor-probe', self.name), extra_node,
                       self.logdir_probe, self.probe_req, self.run_dir))

    def cert(self, directory, name, *meta):
        subprocess.run([os.path.join(self.prefix.built, 'cli_test_mkcert'), directory, name] + list(meta),
                       check=True, stdout=subprocess.DEVNULL)

    def log_of(self, node):
        """The node's first log file (the router's rt-001.log, an agent's *-001.log)."""
        found = sorted(glob.glob(os.path.join(self.logdir_hub, node, '*.log')))
        return found[0] if found else ''

    def _start(self, node, program, config):
        args = [config, node] if program == 'cli_test_hub' else ['-nodemon', config, node]
        with open(os.path.join(self.prefix.path, node + '.out'), 'w') as out:
            proc = subprocess.Popen([os.path.join(self.prefix.bin, program)] + args, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.processes[node] = proc
        return proc

    def start_router(self):
        self._start('router0', 'veltor_cp_router', self.hub_cfg)
        ok = wait_until(lambda: 'Successfully registered this command responder' in read(self.log_of('router0')))
        if not ok:
            raise RuntimeError('router0 did not start: ' + read(os.path.join(self.prefix.path, 'router0.out')))

    def registered(self, node, seconds=30, count=1):
        return wait_until(lambda: read(self.log_of(node)).count('REGISTRATION SUCCESS') >= count, seconds)

    def start_agent(self, node, program):
        self._start(node, program, self.hub_cfg)
        if program == 'cli_test_hub':
            ok = wait_until(lambda: 'REGISTRATION SUCCESS' in read(os.path.join(self.logdir_hub, node, 'testhub.log')))
        else:
            ok = self.registered(node)
        if not ok:
            raise RuntimeError(node + ' did not register: ' + read(os.path.join(self.prefix.path, node + '.out')))

    def start_config(self):
        self.start_agent('config0', 'veltor_cp_config')

    def start_hub(self):
        self.start_agent('hub0', self.hub_program)

    def start_all(self):
        self.start_router()
        self.start_config()
        self.start_hub()

    def stop(self, node, sig=signal.SIGTERM, group=False):
        proc = self.processes.pop(node, None)
        if proc:
            end_process(proc, sig, group=group)

    def probe_pid_file(self):
        return os.path.join(self.probe_root, 'probe0', 'run', 'veltor_cp_probe.pid')

    def probe_agent_pid(self):
        """The probe agent's PID while its PID file names a live veltor_cp_probe of this domain, else None."""
        try:
            pid = int(read(self.probe_pid_file()).strip())
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                args = f.read().split(b'\0')
            return pid if self.probe_cfg.encode() in args and b'veltor_cp_probe' in args[0] else None
        except (ValueError, OSError):
            return None

    def stop_probe_agent(self):
        end_from_pid_file(self.probe_pid_file(), 'veltor_cp_probe', self.probe_cfg)

    def ask(self, request, seconds=10):
        """One request into the domain through the probe agent's request endpoint."""
        return vrpc.exchange(self.probe_req, request, seconds)

    def create_context(self, name):
        """The configuration node set up and the context made on it and on probe0, as the shells' install does;
        raises naming the request that failed."""
        v = vrp()
        for node, command, context in (('config0', v.Message.SUBSYSTEM_INIT, None),
                                       ('config0', v.Message.CONTEXT_CREATE_REQUEST, name),
                                       ('probe0', v.Message.CONTEXT_CREATE_REQUEST, name)):
            m = v.Message()
            m.command = command
            m.destination_node = node
            if context:
                m.context_create_request.context_name = context
            reply = self.ask(m)
            if reply is None or (context and reply.command != v.Message.OK_RESPONSE):
                raise RuntimeError('%s on %s: %s' % (command, node, reply))

    def probe_registrations(self):
        return sum(read(p).count('REGISTRATION SUCCESS')
                   for p in glob.glob(os.path.join(self.logdir_probe, 'probe0', 'cpprobe*.log')))

    def registered_probe(self, count=1, seconds=30):
        return wait_until(lambda: self.probe_registrations() >= count, seconds)

    def stop_all(self):
        self.stop_probe_agent()
        for node in list(self.processes)[::-1]:
            self.stop(node, group=True)


class Terminal:
    """A program in a tmux window on a socket of the scratch directory: keys in, the screen out."""
    opened = 0

    def __init__(self, prefix, argv, width=220, height=60):
        self.prefix = prefix
        Terminal.opened += 1
        self.socket = os.path.join(prefix.path, 'tmux-%d.sock' % Terminal.opened)
        self.status = os.path.join(prefix.path, 'term-status-%d' % Terminal.opened)
        env = ' '.join("%s='%s'" % kv for kv in (('HOME', prefix.home), ('TZ', 'UTC'), ('TERM', 'xterm')))
        # The Ctrl-C a test types during a command reaches the whole foreground group: the wrapper that records
        # the exit status must outlive it.
        command = "trap '' INT; env %s %s; echo $? > %s" % (env, ' '.join("'%s'" % a for a in argv), self.status)
        self.tmux('-f', '/dev/null', 'new-session', '-d', '-s', 'shell', '-x', str(width), '-y', str(height),
                  'sh', '-c', command)
        self.tmux('set-option', '-t', 'shell', 'history-limit', '20000')
        self.tmux('set-option', '-t', 'shell', 'remain-on-exit', 'on')

    def tmux(self, *args):
        return subprocess.run(['tmux', '-S', self.socket] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors='replace').stdout

    def screen(self):
        """Everything the window showed so far, without the blanks that end its lines."""
        return self.tmux('capture-pane', '-p', '-S', '-20000', '-t', 'shell')

    def type(self, text, enter=True):
        self.tmux('send-keys', '-t', 'shell', '-l', text)
        if enter:
            self.tmux('send-keys', '-t', 'shell', 'Enter')

    def command(self, line, prompt, seconds=60):
        """Types the line once the shell shows `prompt`, and waits for the prompt after it: a line typed ahead
        while a command runs may be lost when the line editor takes the terminal back."""
        shown = prompt.rstrip()
        before = self.screen().count(shown)
        self.type(line)
        return wait_until(lambda: self.screen().count(shown) > before, seconds)

    def key(self, name):
        self.tmux('send-keys', '-t', 'shell', name)

    def wait_for(self, pattern, seconds=30, after=0):
        """The screen once `pattern` (a regular expression) shows on it after character `after`, else None."""
        rx = re.compile(pattern, re.M)
        return wait_until(lambda: rx.search(self.screen(), after) and self.screen(), seconds)

    def count(self, text):
        return self.screen().count(text)

    def exit_status(self, seconds=30):
        got = wait_until(lambda: read(self.status).strip(), seconds)
        return int(got) if got else None

    def close(self):
        self.tmux('kill-server')


def free_id(start=4300):
    """A number no account or group of the machine has."""
    taken = set()
    for path in ('/etc/passwd', '/etc/group'):
        for line in read(path).splitlines():
            fields = line.split(':')
            if len(fields) > 2 and fields[2].isdigit():
                taken.add(int(fields[2]))
    while start in taken:
        start += 1
    return start


class Namespace:
    """A mount namespace with scratch /etc/passwd and /etc/group holding ops (and the other `names`), kept by
    a holder process; `uids` maps each name to its id, `uid` is ops'."""

    def __init__(self, scratch, names=('ops',)):
        self.uids = {}
        for name in names:
            self.uids[name] = free_id(max(self.uids.values(), default=4299) + 1)
        self.uid = self.uids['ops']
        passwd, group = os.path.join(scratch, 'passwd'), os.path.join(scratch, 'group')

        def others(path):
            return ''.join(l for l in read(path).splitlines(True) if l.split(':')[0] not in self.uids)
        with open(passwd, 'w') as f:
            f.write(others('/etc/passwd') + ''.join('%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n' % (n, u, u)
                                                    for n, u in self.uids.items()))
        with open(group, 'w') as f:
            f.write(others('/etc/group') + ''.join('%s:x:%d:\n' % (n, u) for n, u in self.uids.items()))
        os.chmod(passwd, 0o644)
        os.chmod(group, 0o644)
        # The hub's logrotate files its shells write land in a scratch directory, not in the machine's.
        self.logrotate = os.path.join(scratch, 'logrotate.d')
        os.makedirs(self.logrotate, exist_ok=True)
        bind_logrotate = ' && mount --bind "$3" /etc/logrotate.d' if os.path.isdir('/etc/logrotate.d') else ''
        self.holder = subprocess.Popen(
            ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
             'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group%s && echo ready && exec cat'
             % bind_logrotate, 'sh', passwd, group, self.logrotate], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        if self.holder.stdout.readline() != 'ready\n':
            raise RuntimeError('no mount namespace')

    def enter(self, argv):
        return ['nsenter', '-t', str(self.holder.pid), '-m', '--'] + list(argv)

    def output(self, argv):
        return subprocess.run(self.enter(argv), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout

    def user_of(self, pid_file):
        pid = read(pid_file).strip()
        return self.output(['ps', '-o', 'user=', '-p', pid]).strip() if pid else ''

    def not_ops(self, path, recursive):
        """What below path (or, not recursive, the directory and its files and sockets) ops does not own."""
        if recursive:
            args = ['find', path, '!', '-user', 'ops']
        else:
            args = ['find', path, '-maxdepth', '1', '(', '-type', 'f', '-o', '-type', 's', '-o', '-path', path, ')',
                    '!', '-user', 'ops']
        return self.output(args).split()

    def ops_owned(self, paths):
        """Whatever ops owns at or below the paths."""
        return self.output(['find'] + list(paths) + ['-user', 'ops']).split()

    def close(self):
        self.holder.stdin.close()
        self.holder.wait()
        self.holder.stdout.close()
