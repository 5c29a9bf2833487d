"""The remote-shell daemon inside a private network namespace: Debian's
remote-shell clients (netkit-rsh, rsh-redone-rsh) run tar command lines
against `kipo --wait`, the refused address, user and command, the restart
chain and its end, the caller's interrupt, the status service, and the
bad requests of a caller of the test's own."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from netpeers import (NETKIT_RSH, REDONE_RSH, free_port, make_namespace, need, popen_kipo,
                      wait_until)

PY_CALLER = r"""
import socket, sys, time
request = bytes.fromhex(sys.argv[1]); action = sys.argv[2]
s = socket.socket()
for port in range(1000, 600, -1):
    try:
        s.bind(("127.0.0.1", port)); break
    except OSError:
        pass
s.connect(("127.0.0.1", 514))
s.sendall(request)
if action == "close":
    s.close(); sys.exit(0)
s.settimeout(60)
reply = s.recv(1)
sys.stdout.buffer.write(reply); sys.stdout.flush()
if action.startswith("send:"):
    s.sendall(bytes.fromhex(action[5:])); s.close()
elif action == "reply":
    s.close()
else:
    while True:
        got = s.recv(65536)
        if not got:
            break
        sys.stdout.buffer.write(got)
"""


def make_tree(root):
    (root / "d").mkdir()
    (root / "d" / "a.txt").write_bytes(b"hello\n")
    (root / "d" / "b.bin").write_bytes(os.urandom(40000))
    for p in (root / "d" / "a.txt", root / "d" / "b.bin", root / "d"):
        os.utime(p, (1_600_000_000, 1_600_000_000))


class Daemon:
    def __init__(self, kipo, ns, *words, servers="127.0.0.1", people="root"):
        self.ns = ns
        self.quote = free_port(socket.SOCK_DGRAM)
        (kipo.cwd / "KIPO.INI").write_text(
            "[ORV TAR]\nServers=%s\nPeople=%s\n[Services]\nquote/udp=%d\n"
            % (servers, people, self.quote))
        # Files, not pipes: a restarted daemon keeps them open after the
        # first one has gone.
        self.out = open(kipo.cwd / "daemon.out", "w+b")
        self.err = open(kipo.cwd / "daemon.err", "w+b")
        self.path = kipo.cwd / "daemon.out"
        self.proc = popen_kipo(kipo, ns, *(words or ("--wait",)), stdout=self.out,
                               stderr=self.err)
        wait_until(lambda: ns.listening(514), what="the daemon to listen")

    def wait(self):
        status = self.proc.wait(timeout=60)
        self.out.close()
        self.err.close()
        return status, self.path.read_bytes(), (self.path.parent / "daemon.err").read_bytes()


@pytest.fixture
def ns():
    space = make_namespace()
    yield space
    space.close()


def rsh(ns, client, command, input=None, **kw):
    need(client)
    argv = [client, "-l", "root", "127.0.0.1", command]
    return subprocess.run(ns.argv(*argv), input=input, capture_output=True, timeout=60, **kw)


def caller(ns, request, action="all"):
    return subprocess.run(ns.argv(sys.executable, "-c", PY_CALLER, request.hex(), action),
                          capture_output=True, timeout=60)


HEAD = (b"Entering daemon mode, waiting for incoming request.\n"
        b"Request from 127.0.0.1 received\nThe remote user is root\n")


@pytest.mark.parametrize("client", [NETKIT_RSH, REDONE_RSH])
def test_a_caller_archives_a_tree_from_the_daemon(kipo, ns, client):
    make_tree(kipo.cwd)
    expected = kipo("cf", "-", "d").stdout
    daemon = Daemon(kipo, ns)
    r = rsh(ns, client, "tar cf - d")
    status, out, err = daemon.wait()
    assert (status, err) == (0, b""), out
    assert r.stdout == expected
    assert out.startswith(HEAD + b"The command is tar cf - d\n")


def test_a_caller_lists_an_archive_it_sends(kipo, ns):
    make_tree(kipo.cwd)
    archive = kipo("cf", "-", "d").stdout
    daemon = Daemon(kipo, ns)
    r = rsh(ns, NETKIT_RSH, "/usr/local/bin/mytar tvf -", input=archive)
    status, out, _ = daemon.wait()
    assert status == 0 and r.returncode == 0, out
    listing = kipo("tvf", "-", input=archive).stdout
    assert out.startswith(HEAD + b"The command is /usr/local/bin/mytar tvf -\n" + listing)


@pytest.mark.parametrize("servers, people, command, said, status, text", [
    ("10.0.0.12", "", "tar cf - d", b"Permission denied", 20, b"Permission denied.\n"),
    ("", "backup", "tar cf - d", b"Permission denied", 20, b"Permission denied.\n"),
    ("", "", "tar cf - d", b"Permission denied", 20, b"Permission denied.\n"),
    ("127.0.0.1", "root", "ls -l", b"Can't make pipe", 23,
     b"Invalid command from remote host.\n"),
])
def test_refused_callers_and_commands(kipo, ns, servers, people, command, said, status, text):
    make_tree(kipo.cwd)
    daemon = Daemon(kipo, ns, "--wait", "--rshd", servers=servers, people=people)
    r = rsh(ns, NETKIT_RSH, command)
    got, out, _ = daemon.wait()
    assert got == status
    assert r.returncode == 1 and r.stderr.startswith(said), r.stderr
    assert out.endswith(text)
    # A refused request ends the daemon without a restart.
    time.sleep(0.5)
    assert not ns.listening(514)


def test_the_restart_chain_serves_the_next_request_until_exit(kipo, ns):
    make_tree(kipo.cwd)
    expected = kipo("cf", "-", "d").stdout
    daemon = Daemon(kipo, ns, "--wait", "--rshd")
    first = rsh(ns, NETKIT_RSH, "tar cf - d")
    assert daemon.wait()[0] == 0
    assert first.stdout == expected
    wait_until(lambda: ns.listening(514), what="the restarted daemon")
    second = rsh(ns, NETKIT_RSH, "tar -c -f - --exit d")
    assert second.stdout == expected
    # --exit ends the chain: nobody listens any more.
    wait_until(lambda: not ns.listening(514), what="the chain to end")
    time.sleep(1)
    assert not ns.listening(514)


def test_an_interrupt_from_the_caller_ends_the_run_with_15(kipo, ns):
    need(NETKIT_RSH)
    daemon = Daemon(kipo, ns)
    proc = subprocess.Popen(ns.argv(NETKIT_RSH, "-l", "root", "127.0.0.1", "tar tf -"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    wait_until(lambda: b"The command is" in daemon.path.read_bytes(), what="the request")
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    status, out, _ = daemon.wait()
    proc.kill()
    proc.wait()
    assert status == 15
    assert out.endswith(b"Kill signal from yonder.\n")


def status_query(ns, port, text):
    code = ("import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
            "s.settimeout(20);s.sendto(bytes.fromhex(sys.argv[1]),('127.0.0.1',%d));"
            "sys.stdout.buffer.write(s.recv(1000))" % port)
    return subprocess.run(ns.argv(sys.executable, "-c", code, text.hex()),
                          capture_output=True, timeout=60).stdout


def test_the_status_service_answers_admitted_and_refused_queries(kipo, ns):
    daemon = Daemon(kipo, ns)
    host = socket.gethostname().split(".")[0].encode()
    assert status_query(ns, daemon.quote, b"root") == host + b" is in daemon mode"
    assert status_query(ns, daemon.quote, b"nobody") == (
        host + b" is in daemon mode, permission denied")
    assert status_query(ns, daemon.quote, b"root\0tail") == host + b" is in daemon mode"
    assert status_query(ns, daemon.quote, b"r" * 1000) == (
        host + b" is in daemon mode, permission denied")
    caller(ns, b"", "close")
    assert daemon.wait()[0] == 16


@pytest.mark.parametrize("request_bytes", [
    b"", b"0", b"0\0", b"0\0root", b"0\0root\0", b"0\0root\0root", b"0\0root\0root\0",
    b"0\0root\0root\0tar cf - d",
], ids=lambda r: "cut-%d" % len(r))
def test_a_request_cut_short_ends_with_16_and_runs_nothing(kipo, ns, request_bytes):
    make_tree(kipo.cwd)
    daemon = Daemon(kipo, ns)
    r = caller(ns, request_bytes, "close")
    status, out, _ = daemon.wait()
    assert status == 16, out
    assert out.endswith(b"Remote host closed connection.\n")
    assert b"\0" not in r.stdout


@pytest.mark.parametrize("length, status", [(128, 20), (129, 9)])
def test_a_request_field_of_more_than_128_characters_ends_with_9(kipo, ns, length, status):
    daemon = Daemon(kipo, ns, people="x" * 128)
    r = caller(ns, b"0\0" + b"x" * length + b"\0x\0tar cf - d\0", "all")
    got, out, _ = daemon.wait()
    assert got == status, out
    if status == 9:
        assert out.endswith(b"String too long.\n")
        assert r.stdout == b""


def test_a_caller_that_goes_away_while_the_daemon_sends_or_receives(kipo, ns):
    (kipo.cwd / "big").write_bytes(os.urandom(8 << 20))
    daemon = Daemon(kipo, ns, "--wait", "--rshd")
    # The caller reads the reply byte and goes.
    caller(ns, b"0\0root\0root\0tar cf - big\0", "reply")
    status, out, _ = daemon.wait()
    assert status == 10, out
    assert b"Error occured during sending,\n" in out
    # The restarted daemon serves the next request: half a block, then gone.
    wait_until(lambda: ns.listening(514), what="the restarted daemon")
    half = b"\0" * 256
    caller(ns, b"0\0root\0root\0tar -x --exit -f -\0", "send:" + half.hex())
    wait_until(lambda: not ns.listening(514), what="the request to be taken")
    wait_until(lambda: b"Remote host closed connection.\n" in daemon.path.read_bytes(),
               what="the second daemon to end")


def test_trigger_mode_makes_the_connection_the_archive(kipo, ns):
    make_tree(kipo.cwd)
    expected = kipo("cf", "-", "d").stdout
    daemon = Daemon(kipo, ns, "cf", "/dev/rshd", "d")
    r = rsh(ns, NETKIT_RSH, "ls -l; rm -rf /")
    status, out, err = daemon.wait()
    assert (status, err) == (0, b""), out
    assert r.stdout == expected
    assert out.startswith(b"Entering trigger mode, waiting for incoming request.\n"
                          b"Request from 127.0.0.1 received\nThe remote user is root\n"
                          b"The command is ls -l; rm -rf / (ignored)\n")
    # Reading: the caller sends the archive.
    daemon = Daemon(kipo, ns, "tvf", "/dev/rshdx")
    r = rsh(ns, NETKIT_RSH, "anything", input=expected)
    status, out, _ = daemon.wait()
    assert status == 0, out
    assert kipo("tvf", "-", input=expected).stdout in out


def test_the_secondary_connection_comes_from_a_reserved_port(kipo, ns):
    # The caller asks for it at a reserved port of its own, as the
    # remote-shell clients do.
    code = r"""
import socket, sys
def reserved():
    s = socket.socket()
    for port in range(1000, 600, -1):
        try:
            s.bind(("127.0.0.1", port)); return s
        except OSError:
            pass
back = reserved(); back.listen(1)
s = reserved()
s.connect(("127.0.0.1", 514))
s.sendall(b"%d\0" % back.getsockname()[1])
conn, peer = back.accept()
s.sendall(b"root\0root\0ls\0")
print(peer[1], s.recv(100))
"""
    daemon = Daemon(kipo, ns)
    r = subprocess.run(ns.argv(sys.executable, "-c", code), capture_output=True, timeout=60)
    status, out, _ = daemon.wait()
    assert status == 23, out
    port, reply = r.stdout.split(b" ", 1)
    assert 513 <= int(port) <= 1023
    assert reply.strip() == repr(b"\1Can't make pipe\n").encode()


@pytest.mark.parametrize("request_bytes, reserved_source", [
    (b"0\0root\0root\0tar cf - d\0", False),  # from a port anyone may bind
    (b"5000\0root\0root\0tar cf - d\0", True),  # a secondary port anyone may bind
], ids=["caller-port", "secondary-port"])
def test_callers_whose_ports_prove_nothing_are_refused(kipo, ns, request_bytes, reserved_source):
    code = ("import socket,sys;s=socket.socket();s.connect(('127.0.0.1',514));"
            "s.sendall(bytes.fromhex(sys.argv[1]));s.settimeout(30);"
            "sys.stdout.buffer.write(s.recv(100))")
    daemon = Daemon(kipo, ns)
    if reserved_source:
        r = caller(ns, request_bytes, "all")
    else:
        r = subprocess.run(ns.argv(sys.executable, "-c", code, request_bytes.hex()),
                           capture_output=True, timeout=60)
    status, out, _ = daemon.wait()
    assert status == 20, out
    assert r.stdout == b"\1Permission denied\n"
    assert b"The command is" not in out
