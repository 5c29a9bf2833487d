"""Remote archives: round trips through Debian's in.rshd and in.rexecd inside
a private network namespace (each check compares the bytes that reached the
remote file with a local archive of the same tree), the refusals and
failures with their texts and statuses, the rexec password that is never
shown, and the bad replies of a peer of the test's own on loopback."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import KIPO
from netpeers import (REXEC_PASSWORD, REXEC_USER, Inetd, free_port, make_namespace,
                      run_kipo, wait_for_size)


@pytest.fixture
def peers(tmp_path):
    ns = make_namespace()
    try:
        inetd = Inetd(ns, tmp_path)
        try:
            yield ns, inetd
        finally:
            inetd.close()
    finally:
        ns.close()


def make_tree(root):
    (root / "d" / "sub").mkdir(parents=True)
    (root / "d" / "a.txt").write_bytes(b"hello\n")
    (root / "d" / "sub" / "b.bin").write_bytes(bytes(range(256)) * 300)
    for p in (root / "d" / "sub" / "b.bin", root / "d" / "a.txt", root / "d" / "sub", root / "d"):
        os.utime(p, (1_600_000_000, 1_600_000_000))


def local_archive(kipo):
    kipo("cf", "local.tar", "d", check=0)
    return (kipo.cwd / "local.tar").read_bytes()


def remote_names(inetd, tmp_path, service):
    if service == "rsh":
        out = tmp_path / "remote.tar"
        return (out, "/dev/rsh/127.0.0.1:root:cat > %s" % out,
                "/dev/rsh/127.0.0.1:root:cat %s" % out)
    out = inetd.user_home / "remote.tar"
    prefix = "/dev/rexec/127.0.0.1:%s:%s:" % (REXEC_USER, REXEC_PASSWORD)
    return out, prefix + "cat > %s" % out, prefix + "cat %s" % out


@pytest.mark.parametrize("service", ["rsh", "rexec"])
def test_create_list_and_extract_round_trip(kipo, peers, tmp_path, service):
    ns, inetd = peers
    make_tree(tmp_path)
    expected = local_archive(kipo)
    out, write_name, read_name = remote_names(inetd, tmp_path, service)

    r = run_kipo(kipo, ns, "cf", write_name, "d")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == b"Connected to 127.0.0.1\n"
    assert wait_for_size(out, len(expected)) == expected

    listed = run_kipo(kipo, ns, "tvf", read_name)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout == b"Connected to 127.0.0.1\n" + kipo("tvf", "local.tar").stdout

    (tmp_path / "x").mkdir()
    got = run_kipo(kipo, ns, "xf", read_name, cwd=tmp_path / "x")
    assert got.returncode == 0, got.stderr
    assert (tmp_path / "x/d/sub/b.bin").read_bytes() == (tmp_path / "d/sub/b.bin").read_bytes()
    assert kipo("df", str(tmp_path / "local.tar"), cwd=tmp_path / "x").returncode == 0

    # Compare reads the remote archive too: clean, then the changed file.
    same = run_kipo(kipo, ns, "df", read_name, cwd=tmp_path / "x")
    assert (same.returncode, same.stderr) == (0, b""), same.stdout
    (tmp_path / "x/d/sub/b.bin").write_bytes(b"changed")
    differs = run_kipo(kipo, ns, "df", read_name, cwd=tmp_path / "x")
    assert (differs.returncode, differs.stderr) == (2, b"")
    assert differs.stdout == (b"Connected to 127.0.0.1\nd/sub/b.bin: mod time differs\n"
                              b"d/sub/b.bin: size differs\n")

    # The password of the name never shows, in any text of any run.
    for run in (r, listed, got, same, differs):
        assert REXEC_PASSWORD.encode() not in run.stdout + run.stderr


def test_the_rexec_password_never_shows_in_messages(kipo, peers, tmp_path):
    ns, inetd = peers
    make_tree(tmp_path)
    name = "/dev/rexec/127.0.0.1:%s:%s:cat > %s/r.tar" % (REXEC_USER, REXEC_PASSWORD,
                                                          inetd.user_home)
    # Seeking ends the run; a verbose create with record numbers and totals
    # shows all it shows before.
    readable = inetd.user_home / "l.tar"
    readable.write_bytes(local_archive(kipo))
    os.chmod(readable, 0o644)
    append = "/dev/rexec/127.0.0.1:%s:%s:cat %s" % (REXEC_USER, REXEC_PASSWORD, readable)
    runs = [run_kipo(kipo, ns, "-cvRW", "--totals", "-f", name, "d"),
            run_kipo(kipo, ns, "-rvf", append, "d")]
    for r in runs:
        assert r.returncode == 1, r.stderr
        assert b"Unsupported function called, exiting\n" in r.stderr
        assert REXEC_PASSWORD.encode() not in r.stdout + r.stderr
    # A wrong password: in.rexecd closes without a reply byte.
    wrong = run_kipo(kipo, ns, "tf", "/dev/rexec/127.0.0.1:%s:%s:cat x" % (REXEC_USER, "nope"))
    assert wrong.returncode in (16, 18), wrong.stdout
    assert b"nope" not in wrong.stdout + wrong.stderr


def test_commands_that_seek_end_through_the_unsupported_entry(kipo, peers, tmp_path):
    ns, _ = peers
    make_tree(tmp_path)
    local_archive(kipo)
    name = "/dev/rsh/127.0.0.1:root:cat %s/local.tar" % tmp_path
    for args in (("--delete", "-f", name, "d/a.txt"), ("-rf", name, "d"), ("-cWf", name, "d")):
        r = run_kipo(kipo, ns, *args)
        assert r.returncode == 1, (args, r.stderr)
        assert r.stderr.endswith(b"Unsupported function called, exiting\n"), args


@pytest.mark.parametrize("name, status, output", [
    # in.rshd refuses a user that root's .rhosts does not name.
    ("/dev/rsh/127.0.0.1:nobody:cat x", 18, b"Connected to 127.0.0.1\nPermission denied.\n"),
    ("/dev/rsh/no-such-host.invalid:root:cat x", 12, b"Unable to retreive peer address,\n[110"),
    ("/dev/rsh/127.0.0.1:root:true", 16,
     b"Connected to 127.0.0.1\nClosing all sockets\nRemote host closed connection.\n"),
])
def test_refusals_and_failures_end_with_their_status(kipo, peers, name, status, output):
    ns, _ = peers
    r = run_kipo(kipo, ns, "tf", name)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert r.stdout.startswith(output), r.stdout


def test_a_refused_connection_is_status_21(kipo, tmp_path):
    (tmp_path / "KIPO.INI").write_text("[Services]\nshell/tcp=%d\n" % free_port())
    r = kipo("tf", "/dev/rsh/127.0.0.1:root:cat x")
    assert r.returncode == 21, r.stdout
    assert r.stdout == b"Wait for Winsock call completion aborted,\n[10061] Connection refused\n"


@pytest.mark.parametrize("name, status, output", [
    ("/dev/rsh/host::cmd", 1, b"Syntax error in remote command\n"),
    ("/dev/rsh/host", 1, b"Syntax error in remote command\n"),
    ("c:\\x:y:z", 4, b"How did we get here?\n"),
])
def test_names_without_their_parts(kipo, name, status, output):
    r = kipo("tf", name)
    assert (r.returncode, r.stdout) == (status, output)


# ---- a peer of the test's own on loopback -----------------------------------

class Peer:
    """Accepts one connection on a free port, records what the client sends
    (the request up to its fourth NUL) and answers with reply."""

    def __init__(self, reply, hold=False):
        self.port = free_port()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", self.port))
        self.server.listen(1)
        self.request = b""
        self.client_port = None
        self.thread = threading.Thread(target=self.serve, args=(reply, hold), daemon=True)
        self.thread.start()

    def serve(self, reply, hold):
        conn, (_, self.client_port) = self.server.accept()
        conn.settimeout(30)
        while self.request.count(b"\0") < 4:
            got = conn.recv(4096)
            if not got:
                break
            self.request += got
        if reply:
            conn.sendall(reply)
        if hold:
            time.sleep(30)
        conn.close()

    def settings(self, cwd):
        (cwd / "KIPO.INI").write_text("[Services]\nshell/tcp=%d\n" % self.port)


@pytest.mark.parametrize("reply, output", [
    (b"\2odd reply\nsecond line\n", b"odd reply\n"),
    (b"\1Go away\n", b"Go away\n"),
    (b"\1\x1b[2Jclear\n", b"\\033[2Jclear\n"),  # no control reaches the terminal
])
def test_a_reply_other_than_0_shows_its_first_line_and_ends_with_18(kipo, reply, output):
    peer = Peer(reply)
    peer.settings(kipo.cwd)
    r = kipo("tf", "/dev/rsh/127.0.0.1:me:cat x")
    peer.thread.join(30)
    assert r.returncode == 18
    assert r.stdout == b"Connected to 127.0.0.1\n" + output


def test_the_request_carries_its_fields_cut_to_their_lengths(kipo):
    peer = Peer(b"\1no\n")
    peer.settings(kipo.cwd)
    command = "c" * 130 + ":x"
    kipo("tf", "/dev/rsh/127.0.0.1:%s:%s:%s" % ("u" * 20, "v" * 16, command))
    peer.thread.join(30)
    assert peer.request == b"0\0" + b"u" * 15 + b"\0" + b"v" * 15 + b"\0" + b"c" * 127 + b"\0"
    # From a reserved port, never 512.
    assert 513 <= peer.client_port <= 1023


def test_two_user_fields_and_a_command_with_colons(kipo):
    peer = Peer(b"\1no\n")
    peer.settings(kipo.cwd)
    kipo("tf", "/dev/rsh/127.0.0.1:a:b:tar cf - x:y")
    peer.thread.join(30)
    assert peer.request == b"0\0a\0b\0tar cf - x:y\0"


def test_a_peer_that_sends_nothing_is_left_on_a_quit(kipo, tmp_path):
    peer = Peer(b"", hold=True)
    peer.settings(tmp_path)
    proc = subprocess.Popen([KIPO, "xf", "/dev/rsh/127.0.0.1:me:cat x"], cwd=tmp_path,
                            env=kipo.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while peer.request.count(b"\0") < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["KIPO.INI"]
