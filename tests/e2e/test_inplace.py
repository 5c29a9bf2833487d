"""Edits of an archive in place that cannot lose a member: the archive is
never stored in itself; a delete writes its result beside the archive and
renames it over it, or, where it cannot, rewrites it in place with quits
deferred; an append, update or concatenate that ends early (a full disk, a
quit, a file that shrinks) leaves the archive ending after its last complete
member. Results are read with Python's tarfile and listed with kipo."""
import io
import os
import pathlib
import random
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time

import pytest

from archives import BLOCK, RECORD, T0
from conftest import KIPO, faults


def content(name, size):
    """Data of a fixture file: its name repeated, so no record is zero."""
    pattern = (name + "|").encode()
    return (pattern * (size // len(pattern) + 1))[:size]


def write(path, size, name=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content(name or path.name, size))
    os.utime(path, (T0, T0))
    return path


def members(path, ignore_zeros=False):
    """(name, data) of every member, as Python's tarfile reads them from a
    path or a file object."""
    where = {"fileobj": path} if hasattr(path, "read") else {"name": path}
    with tarfile.open(**where, ignore_zeros=ignore_zeros) as tf:
        return [(m.name, tf.extractfile(m).read() if m.isfile() else None) for m in tf]


def kipo_names(kipo, archive, cwd=None):
    proc = kipo("-tf", str(archive), cwd=cwd, check=0)
    return proc.stdout.decode().splitlines()


def stderr_lines(proc):
    return proc.stderr.decode().splitlines()


# ---- the archive is never stored in itself ----------------------------------

def plain(kipo):
    write(kipo.cwd / "a", 700)
    return "x.tar"


def archived(kipo):
    write(kipo.cwd / "a", 700)
    kipo("-cf", "x.tar", "a", check=0)
    return "x.tar"


def hard_linked(kipo):
    archived(kipo)
    os.link(kipo.cwd / "x.tar", kipo.cwd / "other")
    return "other"


def symlinked(kipo):
    archived(kipo)
    os.symlink("x.tar", kipo.cwd / "link")
    return "link"


@pytest.mark.parametrize("args,setup,skipped,listed", [
    (("-cf", "x.tar", "."), plain, "x.tar", ["./", "a"]),
    (("-cf", "x.tar", "a", "x.tar"), plain, "x.tar", ["a"]),
    (("-rf", "x.tar", "."), plain, "x.tar", ["./", "a"]),
    (("-rf", "x.tar", "other", "a"), hard_linked, "other", ["a", "a"]),
    (("-rf", "x.tar", "link"), symlinked, "link", ["a"]),
    (("-uf", "x.tar", "x.tar", "a"), archived, "x.tar", ["a"]),
])
def test_the_archive_is_not_stored_in_itself(kipo, args, setup, skipped, listed):
    setup(kipo)
    proc = kipo(*args, check=0)
    assert stderr_lines(proc) == ["kipo: %s is the archive; not dumped" % skipped]
    assert kipo_names(kipo, "x.tar") == listed
    assert [name for name, _ in members(kipo.cwd / "x.tar")] == [
        name.rstrip("/") for name in listed]


def test_the_archive_on_standard_output_is_not_stored_in_itself(kipo):
    write(kipo.cwd / "a", 700)
    with open(kipo.cwd / "x.tar", "wb") as out:
        proc = subprocess.run([KIPO, "-cf", "-", "."], cwd=kipo.cwd, env=kipo.env,
                              stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0
    assert stderr_lines(proc) == ["kipo: x.tar is the archive; not dumped"]
    assert members(kipo.cwd / "x.tar") == [(".", None), ("a", content("a", 700))]


def test_concatenating_the_archive_onto_itself_is_refused(kipo):
    write(kipo.cwd / "a", 700)
    write(kipo.cwd / "b", 300)
    kipo("-cf", "x.tar", "a", check=0)
    kipo("-cf", "y.tar", "b", check=0)
    before = (kipo.cwd / "x.tar").read_bytes()
    proc = kipo("-Af", "x.tar", "x.tar", check=1)
    assert stderr_lines(proc) == ["kipo: x.tar is the archive; not dumped"]
    assert (kipo.cwd / "x.tar").read_bytes()[:3 * RECORD] == before[:3 * RECORD]
    assert members(kipo.cwd / "x.tar") == [("a", content("a", 700))]
    # The other archives of the command are still copied.
    proc = kipo("-Af", "x.tar", "x.tar", "y.tar", check=1)
    assert members(kipo.cwd / "x.tar", ignore_zeros=True) == [
        ("a", content("a", 700)), ("b", content("b", 300))]


# ---- an append that ends early leaves the archive ending after its last
# ---- complete member ----------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of 400 KiB mounted for the test, holding a filler file of
    100 KiB whose removal frees room later."""
    mnt = tmp_path / "disk"
    mnt.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", str(mnt)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        pytest.skip("cannot mount a tmpfs here (%s)" % proc.stdout.decode().strip())
    try:
        (mnt / "filler").write_bytes(bytes(100 * 1024))
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def check_cut_after_members(kipo, path, expected, blocking):
    """The archive holds exactly the expected members, each whole, for kipo
    and tarfile, and ends in zero records at the end of a block."""
    assert members(path) == expected
    assert members(path, ignore_zeros=True) == expected
    assert kipo_names(kipo, path) == [name + ("/" if data is None else "")
                                      for name, data in expected]
    data = path.read_bytes()
    assert len(data) % (blocking * RECORD) == 0
    assert data[-RECORD:] == bytes(RECORD)


@pytest.mark.parametrize("blocking", [1, 20])
def test_append_onto_a_full_disk_keeps_every_earlier_member(kipo, small_disk, blocking):
    archive = small_disk / "x.tar"
    b = ("-b", str(blocking))
    appended = []
    for i in range(40):
        name = "f%02d" % i
        write(kipo.cwd / name, 9000 + 1000 * i)
        proc = kipo("-r", *b, "-f", str(archive), name)
        if proc.returncode != 0:
            break
        appended.append((name, content(name, 9000 + 1000 * i)))
    assert proc.returncode == 3
    assert stderr_lines(proc) == [
        "kipo: can't write to %s : No space left on device" % archive]
    assert len(appended) > 3
    check_cut_after_members(kipo, archive, appended, blocking)
    # With room again, the next append goes behind the last member.
    (small_disk / "filler").unlink()
    write(kipo.cwd / "last", 5000)
    kipo("-r", *b, "-f", str(archive), "last", check=0)
    check_cut_after_members(kipo, archive, appended + [("last", content("last", 5000))],
                            blocking)


def test_append_of_many_members_onto_a_full_disk_keeps_those_complete(kipo, small_disk):
    archive = small_disk / "x.tar"
    write(kipo.cwd / "first", 20000)
    kipo("-rf", str(archive), "first", check=0)
    for i in range(60):
        write(kipo.cwd / "d" / ("m%02d" % i), 3000 + 100 * i)
    proc = kipo("-rf", str(archive), "d", check=3)
    assert stderr_lines(proc) == [
        "kipo: can't write to %s : No space left on device" % archive]
    found = members(archive)
    assert found[0] == ("first", content("first", 20000))
    assert found[1] == ("d", None)
    assert len(found) > 10
    for name, data in found[2:]:
        assert data == (kipo.cwd / name).read_bytes()
    check_cut_after_members(kipo, archive, found, 20)


def test_a_file_that_shrinks_while_concatenated_is_cut_away(kipo):
    write(kipo.cwd / "a", 3000)
    kipo("-cf", "t.tar", "a", check=0)
    write(kipo.cwd / "b", 30000)
    kipo("-cf", "shrinks.tar", "b", check=0)
    write(kipo.cwd / "c", 700)
    kipo("-cf", "c.tar", "c", check=0)
    size = (kipo.cwd / "shrinks.tar").stat().st_size
    proc = kipo("-Af", "t.tar", "c.tar", "shrinks.tar", check=3,
                env=faults(KIPO_SHORT_READ="shrinks.tar:15872"))
    assert stderr_lines(proc) == [
        "kipo: shrinks.tar: file shrunk by %d bytes, yark!" % (size - 15872)]
    # The copy of c.tar is whole, its own end records included; the torn
    # copy is gone.
    expected = [("a", content("a", 3000)), ("c", content("c", 700))]
    assert members(kipo.cwd / "t.tar", ignore_zeros=True) == expected
    data = (kipo.cwd / "t.tar").read_bytes()
    assert len(data) % BLOCK == 0 and data[-RECORD:] == bytes(RECORD)
    # The next append goes behind the first end records, as always.
    kipo("-rf", "t.tar", "a", check=0)
    assert kipo_names(kipo, "t.tar") == ["a", "c", "a"]
    assert members(kipo.cwd / "t.tar", ignore_zeros=True) == expected + [
        ("a", content("a", 3000))]


@pytest.mark.parametrize("after", [1000, 12000, 30000, 50000])
def test_a_write_error_in_an_append_cuts_the_torn_member_away(kipo, after):
    write(kipo.cwd / "a", 3000)
    kipo("-cf", "t.tar", "a", check=0)
    for name, size in [("b", 5000), ("c", 40000), ("d", 9000)]:
        write(kipo.cwd / name, size)
    proc = kipo("-b", "1", "-rf", "t.tar", "b", "c", "d", check=3,
                env=faults(KIPO_FAIL_WRITE="t.tar:%d:5" % after))
    assert stderr_lines(proc) == ["kipo: can't write to t.tar : Input/output error"]
    found = members(kipo.cwd / "t.tar")
    assert found[0] == ("a", content("a", 3000))
    for name, data in found[1:]:
        assert data == (kipo.cwd / name).read_bytes()
    check_cut_after_members(kipo, kipo.cwd / "t.tar", found, 1)


# ---- quits ----------------------------------------------------------------------

QUITS = [signal.SIGINT, signal.SIGTERM]


def run_and_signal(kipo, args, sig, delay, cwd=None, program=(KIPO,), **popen):
    """Runs kipo, sends sig after delay seconds, and returns its status and
    standard error."""
    proc = subprocess.Popen([*program, *args], cwd=cwd or kipo.cwd, env=kipo.env,
                            stdout=popen.pop("stdout", subprocess.DEVNULL),
                            stderr=subprocess.PIPE, **popen)
    time.sleep(delay)
    try:
        proc.send_signal(sig)
    except ProcessLookupError:
        pass
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err.decode()


def duration(kipo, args, cwd=None, program=(KIPO,)):
    """Seconds one uninterrupted run takes."""
    start = time.monotonic()
    subprocess.run([*program, *args], cwd=cwd or kipo.cwd, env=kipo.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return time.monotonic() - start


def tree(kipo, count, name="d"):
    for i in range(count):
        write(kipo.cwd / name / ("m%03d" % i), 2000 + 997 * (i % 23))


def test_a_quit_in_the_tail_of_an_append_leaves_whole_members(kipo):
    write(kipo.cwd / "first", 20000)
    kipo("-cf", "base.tar", "first", check=0)
    tree(kipo, 400)
    shutil.copy(kipo.cwd / "base.tar", kipo.cwd / "full.tar")
    took = duration(kipo, ["-rf", "full.tar", "d"])
    complete = members(kipo.cwd / "full.tar")
    rng = random.Random(7)
    for round in range(12):
        shutil.copy(kipo.cwd / "base.tar", kipo.cwd / "t.tar")
        sig = QUITS[round % 2]
        status, err = run_and_signal(kipo, ["-rf", "t.tar", "d"], sig,
                                     rng.uniform(took * 0.1, took * 0.7))
        assert status in (0, 255, -sig), err
        found = members(kipo.cwd / "t.tar")
        assert found == complete[:len(found)] and len(found) >= 1, (round, status)
        assert found == members(kipo.cwd / "t.tar", ignore_zeros=True)
        data = (kipo.cwd / "t.tar").read_bytes()
        assert len(data) % BLOCK == 0 and data[-RECORD:] == bytes(RECORD)
        if status == 0:
            assert found == complete


def test_a_quit_in_the_tail_on_standard_output_waits_for_the_end(kipo):
    write(kipo.cwd / "first", 700)
    kipo("-cf", "base.tar", "first", check=0)
    tree(kipo, 120)
    with open(kipo.cwd / "base.tar", "rb") as archive:
        proc = subprocess.Popen([KIPO, "-rf", "-", "d"], cwd=kipo.cwd, env=kipo.env,
                                stdin=archive, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # The first block out comes from the tail: the input is one block.
        out = proc.stdout.read(1)
        proc.send_signal(signal.SIGINT)
        out += proc.stdout.read()
        assert proc.wait(timeout=60) == 255
    names = [name for name, _ in members(io.BytesIO(out))]
    assert names[0] == "first" and names[1] == "d" and len(names) == 2 + 120
