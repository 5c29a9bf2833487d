"""The network peers of the end-to-end tests: free ports, a private network
namespace (its own loopback, so that the remote-shell ports of the machine
are never touched), Debian's remote-shell and remote-execution servers under
inetd inside it with the trust they need, and runs of kipo and of the
remote-shell clients inside it.

The servers' trust lives only in inetd's own mount namespace: a directory
mounted over /root holds root's .rhosts, and copies of /etc/passwd and
/etc/shadow mounted over the real ones add the account of the rexec tests.
Nothing of the machine's own files changes."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import KIPO

IP = shutil.which("ip") or "/usr/sbin/ip"
IN_RSHD = "/usr/sbin/in.rshd"
IN_REXECD = "/usr/sbin/in.rexecd"
INETD = "/usr/sbin/inetd"
NETKIT_RSH = "/usr/bin/netkit-rsh"
REDONE_RSH = "/usr/bin/rsh-redone-rsh"

REXEC_USER = "kipotest"
REXEC_PASSWORD = "Sesame-0pen"


def free_port(kind=socket.SOCK_STREAM):
    """A port that nothing on this machine's loopback uses now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=30, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for %s" % what)


class Namespace:
    """A network namespace of its own with its loopback up."""

    def __init__(self):
        self.name = "kipo-%s" % uuid.uuid4().hex[:10]
        subprocess.run([IP, "netns", "add", self.name], check=True,
                       capture_output=True)
        subprocess.run(self.argv(IP, "link", "set", "lo", "up"), check=True,
                       capture_output=True)

    def argv(self, *args):
        return [IP, "netns", "exec", self.name, *[str(a) for a in args]]

    def listening(self, port, proto="-t"):
        out = subprocess.run(self.argv("ss", "-ln", proto), capture_output=True,
                             text=True).stdout
        return (":%d " % port) in out

    def close(self):
        # Whatever the test started in the namespace and left running (a
        # restarted daemon) ends with it.
        pids = subprocess.run([IP, "netns", "pids", self.name], capture_output=True,
                              text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run([IP, "netns", "del", self.name], capture_output=True)


def make_namespace():
    missing = [p for p in (IP,) if not os.path.exists(p)]
    if missing or os.geteuid() != 0:
        pytest.skip("a private network namespace needs root and ip (iproute2)")
    try:
        return Namespace()
    except subprocess.CalledProcessError as e:
        pytest.skip("a private network namespace cannot be made here: %s"
                    % e.stderr.decode(errors="replace").strip())


def need(*programs):
    missing = [p for p in programs if not os.path.exists(p)]
    if missing:
        pytest.skip("missing peer programs (make test installs them): %s"
                    % " ".join(missing))


class Inetd:
    """in.rshd and in.rexecd under inetd inside the namespace."""

    def __init__(self, ns, tmp):
        need(INETD, IN_RSHD, IN_REXECD)
        self.ns = ns
        base = pathlib.Path(tmp) / "peer"
        home = base / "roothome"
        etc = base / "etc"
        for d in (home, etc):
            d.mkdir(parents=True)
        # The account's home lies outside the test's directory, which only
        # root may enter.
        self.user_home = pathlib.Path(tempfile.mkdtemp(prefix="kipo-rexec-"))
        user_home = self.user_home
        os.chown(user_home, 64000, 64000)
        (home / ".rhosts").write_text("127.0.0.1 root\n")
        os.chmod(home / ".rhosts", 0o600)
        os.chmod(home, 0o700)
        os.chmod(user_home, 0o755)
        digest = subprocess.run(["openssl", "passwd", "-6", REXEC_PASSWORD],
                                capture_output=True, text=True, check=True).stdout.strip()
        passwd = pathlib.Path("/etc/passwd").read_text()
        (etc / "passwd").write_text(
            passwd + "%s:x:64000:64000::%s:/bin/sh\n" % (REXEC_USER, user_home))
        shadow = pathlib.Path("/etc/shadow").read_text()
        (etc / "shadow").write_text(shadow + "%s:%s:19000:0:99999:7:::\n" % (REXEC_USER, digest))
        os.chmod(etc / "shadow", 0o640)
        conf = base / "inetd.conf"
        conf.write_text("shell stream tcp nowait root %s in.rshd\n"
                        "exec stream tcp nowait root %s in.rexecd\n" % (IN_RSHD, IN_REXECD))
        script = ("mount --bind {h} /root && mount --bind {e}/passwd /etc/passwd && "
                  "mount --bind {e}/shadow /etc/shadow && exec {inetd} -d {c}").format(
                      h=home, e=etc, inetd=INETD, c=conf)
        self.log = open(base / "inetd.log", "wb")
        self.proc = subprocess.Popen(ns.argv("sh", "-c", script), stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_until(lambda: ns.listening(514) and ns.listening(512), what="inetd")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.user_home, ignore_errors=True)


def run_kipo(kipo, ns, *args, input=None, env=None, cwd=None):
    """kipo inside the namespace, as the kipo fixture runs it."""
    return kipo.run_program(IP, "netns", "exec", ns.name, KIPO, *args,
                            input=input, env=env, cwd=cwd)


def popen_kipo(kipo, ns, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=None):
    """kipo started inside the namespace, not waited for."""
    return subprocess.Popen(ns.argv(KIPO, *args), cwd=cwd or kipo.cwd, env=kipo.env,
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)


def wait_for_size(path, size, timeout=30):
    """The remote command writes the file after kipo has gone: waits until
    it holds size bytes."""
    path = pathlib.Path(path)
    wait_until(lambda: path.exists() and path.stat().st_size >= size, timeout,
               "%s to reach %d bytes" % (path, size))
    return path.read_bytes()
