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


def run_and_signal(kipo, args, sig, delay, cwd=None, program=(KIPO,), env=None, times=1):
    """Runs kipo, sends sig after delay seconds (times times, a few
    milliseconds apart), and returns its status and standard error."""
    proc = subprocess.Popen([*program, *args], cwd=cwd or kipo.cwd,
                            env={**kipo.env, **(env or {})}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    time.sleep(delay)
    for _ in range(times):
        if proc.poll() is not None:
            break
        proc.send_signal(sig)
        time.sleep(0.003)
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err.decode()


def duration(kipo, args, cwd=None, program=(KIPO,), env=None):
    """Seconds one uninterrupted run takes."""
    start = time.monotonic()
    subprocess.run([*program, *args], cwd=cwd or kipo.cwd, env={**kipo.env, **(env or {})},
                   check=True,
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
        # A second signal does not end the program before the cut either.
        status, err = run_and_signal(kipo, ["-rf", "t.tar", "d"], sig,
                                     rng.uniform(took * 0.1, took * 0.7), times=1 + round % 3 // 2)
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


# ---- a delete replaces the archive by a complete new copy ----------------------

def small_members(kipo, count=60, where=None):
    """count files of 1 to 8 KiB (a few hundred KiB together)."""
    where = where or kipo.cwd
    names = []
    for i in range(count):
        name = "s%02d" % i
        write(where / name, 1000 + (i * 2749) % 7200)
        names.append(name)
    return names


def leftovers(directory, archive="t.tar"):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith(archive + "."))


def test_a_delete_renames_a_whole_new_copy_over_the_archive(kipo):
    names = small_members(kipo, 20)
    kipo("-cf", "t.tar", *names, check=0)
    os.chown(kipo.cwd / "t.tar", 1234, 5678)
    os.chmod(kipo.cwd / "t.tar", 0o640)
    os.setxattr(kipo.cwd / "t.tar", "user.DOSATTRIB", b"0x21")
    os.symlink("t.tar", kipo.cwd / "link")
    before = os.stat(kipo.cwd / "t.tar")
    kipo("--delete", "-f", "link", "s03", "s11", check=0)
    assert (kipo.cwd / "link").is_symlink()
    after = os.stat(kipo.cwd / "t.tar")
    assert after.st_ino != before.st_ino
    assert (after.st_mode & 0o7777, after.st_uid, after.st_gid) == (0o640, 1234, 5678)
    assert os.getxattr(kipo.cwd / "t.tar", "user.DOSATTRIB") == b"0x21"
    assert leftovers(kipo.cwd) == []
    kept = [n for n in names if n not in ("s03", "s11")]
    assert members(kipo.cwd / "t.tar") == [(n, (kipo.cwd / n).read_bytes()) for n in kept]


def test_a_delete_rewrites_an_archive_with_other_names_in_place(kipo):
    names = small_members(kipo, 10)
    kipo("-cf", "t.tar", *names, check=0)
    os.link(kipo.cwd / "t.tar", kipo.cwd / "other.tar")
    before = os.stat(kipo.cwd / "t.tar").st_ino
    proc = kipo("--delete", "-f", "t.tar", "s02", check=0)
    assert proc.stderr == b""
    assert os.stat(kipo.cwd / "t.tar").st_ino == before
    kept = [(n, (kipo.cwd / n).read_bytes()) for n in names if n != "s02"]
    assert members(kipo.cwd / "other.tar") == kept


def test_a_delete_without_room_for_a_copy_rewrites_in_place(kipo, small_disk):
    names = small_members(kipo, 40)
    archive = small_disk / "t.tar"
    kipo("-cf", str(archive), *names, check=0)
    assert archive.stat().st_size > 150 * 1024  # more than the disk has left
    proc = kipo("--delete", "-f", str(archive), "s01", check=0)
    assert stderr_lines(proc) == [
        "kipo: can't write a new copy of %s beside it; rewriting it in place"
        " : No space left on device" % archive]
    assert leftovers(small_disk) == []
    kept = [(n, (kipo.cwd / n).read_bytes()) for n in names if n != "s01"]
    assert members(archive) == kept


# Reading and writing the archive take 0.3 ms a KiB: the rewrite of a few
# hundred KiB then lasts long enough to be interrupted at any point of it.
SLOW = faults(KIPO_SLOW_IO="t.tar:300")


def interrupted_deletes(kipo, directory, rounds, sigs, program=(KIPO,), deleted=("s02", "s41")):
    """Runs the delete rounds times on a fresh copy of the archive, each
    time sending one of sigs after a random delay within the run's time,
    and checks that the archive is then the old or the new one, byte for
    byte, that every member that was to stay is there for tarfile and kipo,
    and that a quit leaves no new copy behind."""
    base = (directory / "base.tar").read_bytes()
    shutil.copy(directory / "base.tar", directory / "t.tar")
    shutil.chown(directory / "t.tar", *owner_of(directory / "base.tar"))
    args = ["--delete", "-b", "1", "-f", "t.tar", *deleted]
    took = duration(kipo, args, cwd=directory, program=program, env=SLOW)
    new = (directory / "t.tar").read_bytes()
    assert new != base
    old_members = members(io.BytesIO(base))
    kept = [m for m in old_members if m[0] not in deleted]
    assert members(io.BytesIO(new)) == kept
    rng = random.Random(11)
    for round in range(rounds):
        (directory / "t.tar").write_bytes(base)
        shutil.chown(directory / "t.tar", *owner_of(directory / "base.tar"))
        sig = sigs[round % len(sigs)]
        # Every other cycle of signals sends each quit twice: the second must
        # not end the program at once either.
        times = 2 if sig != signal.SIGKILL and round // len(sigs) % 2 else 1
        status, err = run_and_signal(kipo, args, sig, rng.uniform(0, took * 1.1),
                                     cwd=directory, program=program, env=SLOW, times=times)
        data = (directory / "t.tar").read_bytes()
        assert data in (base, new), (round, sig, status, err)
        expected = kept if data == new else old_members
        assert members(directory / "t.tar") == expected
        names = kipo_names(kipo, directory / "t.tar")
        assert names == [n for n, _ in expected]
        if sig == signal.SIGKILL:
            assert status in (0, -sig)
            for name in leftovers(directory):
                (directory / name).unlink()
        else:
            assert status in (0, 255, -sig), (status, err)
            assert leftovers(directory) == [], (round, sig)


def owner_of(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid


def test_an_interrupted_delete_leaves_the_old_or_the_new_archive(kipo):
    names = small_members(kipo, 60)
    kipo("-cf", "base.tar", *names, check=0)
    interrupted_deletes(kipo, kipo.cwd, 36, [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])


@pytest.fixture
def closed_dir():
    """A directory that the unprivileged user may enter but not write."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kipo-inplace-"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d)


UNPRIVILEGED = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KIPO)


def test_an_interrupted_delete_in_place_finishes_the_rewrite(kipo, closed_dir):
    names = small_members(kipo, 60, where=closed_dir)
    kipo("-cf", "base.tar", *names, cwd=closed_dir, check=0)
    os.chown(closed_dir / "base.tar", 65534, 65534)
    shutil.copy(closed_dir / "base.tar", closed_dir / "t.tar")
    os.chown(closed_dir / "t.tar", 65534, 65534)
    proc = kipo.run_program(*UNPRIVILEGED, "--delete", "-f", "t.tar", "s05",
                            cwd=closed_dir, check=0)
    assert stderr_lines(proc) == [
        "kipo: can't write a new copy of t.tar beside it; rewriting it in place"
        " : Permission denied"]
    interrupted_deletes(kipo, closed_dir, 20, [signal.SIGINT, signal.SIGTERM],
                        program=UNPRIVILEGED)


BIG_FILES = {"m0": 700, "m1": 300 * 1024, "m2": 5000, "m3": 1024 * 1024 + 77, "m4": 0,
             "m5": 64 * 1024, "m6": 12, "m7": 200 * 1024 + 512}


@pytest.mark.parametrize("written,edited", [(20, 20), (1, 20), (20, 1), (7, 3)])
@pytest.mark.parametrize("deleted,cut", [(("m0",), None), (("m2", "m5"), None), (("m7",), None),
                                         (("m0", "m6"), 900 * 1024)])
def test_a_new_copy_holds_the_bytes_a_rewrite_in_place_writes(kipo, written, edited, deleted,
                                                               cut):
    """The new copy, its long members moved inside the kernel, and the
    rewrite in place (forced by a second name) give the same archive, also
    from an archive cut short inside a member."""
    for name, size in BIG_FILES.items():
        write(kipo.cwd / name, size)
    kipo("-c", "-b", str(written), "-f", "t.tar", *BIG_FILES, check=0)
    if cut:
        os.truncate(kipo.cwd / "t.tar", cut)
    shutil.copy(kipo.cwd / "t.tar", kipo.cwd / "u.tar")
    os.link(kipo.cwd / "u.tar", kipo.cwd / "u2.tar")
    inode = os.stat(kipo.cwd / "t.tar").st_ino
    copied = kipo("--delete", "-b", str(edited), "-f", "t.tar", *deleted)
    in_place = kipo("--delete", "-b", str(edited), "-f", "u.tar", *deleted)
    assert (copied.returncode, copied.stderr) == (in_place.returncode, in_place.stderr)
    assert os.stat(kipo.cwd / "t.tar").st_ino != inode
    assert (kipo.cwd / "t.tar").read_bytes() == (kipo.cwd / "u.tar").read_bytes()
    if not cut:
        assert members(kipo.cwd / "t.tar") == [
            (n, content(n, s)) for n, s in BIG_FILES.items() if n not in deleted]
