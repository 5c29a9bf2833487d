"""Archives straight on the sectors of a floppy image (a:dio): a round trip
whose image begins with the archive's bytes, one disk call per block, a
write-protected disk, the silent end of the disk, read errors, a name in
capitals that is a host file, and images the user may not write."""
import os
import pathlib
import shutil
import tempfile

import pytest

from conftest import KIPO, faults
from simh import floppy_ini, tape_ini
from test_tape import make_tree, same_tree

FLOPPY = 1474560  # 2880 sectors


def blank(cwd, size=FLOPPY, name="disk.img"):
    (cwd / name).write_bytes(bytes(size))


def test_round_trip_on_a_floppy_image(kipo):
    blank(kipo.cwd)
    floppy_ini(kipo.cwd)
    make_tree(kipo.cwd / "tree")
    kipo("cf", "a:dio", "tree", check=0)
    kipo("cf", "plain.tar", "tree", check=0)
    plain = (kipo.cwd / "plain.tar").read_bytes()
    disk = (kipo.cwd / "disk.img").read_bytes()
    assert len(disk) == FLOPPY  # an image is never extended
    assert disk[:len(plain)] == plain
    calls = (kipo.cwd / "fd.log").read_text().splitlines()
    assert calls[0] == "A write 0 20 ok"
    assert calls == ["A write %d 20 ok" % (20 * n) for n in range(len(plain) // 10240)]
    r = kipo("tf", "a:dio", check=0)
    assert r.stdout == kipo("tf", "plain.tar", check=0).stdout
    (kipo.cwd / "out").mkdir()
    kipo("xf", "a:dio", "-C", "out", check=0)
    same_tree(kipo.cwd / "tree", kipo.cwd / "out" / "tree")
    kipo("df", "a:dio", check=0)


def test_a_write_protected_floppy(kipo):
    blank(kipo.cwd)
    floppy_ini(kipo.cwd, WriteProtect="yes")
    (kipo.cwd / "a").write_bytes(b"a" * 100)
    r = kipo("cf", "a:dio", "a")
    assert r.returncode != 0
    assert r.stderr.startswith(b"dio: sector 0: write error 0x300\n"
                               b"dio: dos: write-protect error: bios: write-protect error\n")
    assert (kipo.cwd / "fd.log").read_text() == "A write 0 20 fail 0300\n" * 3
    assert (kipo.cwd / "disk.img").read_bytes() == bytes(FLOPPY)


def test_the_end_of_the_disk_is_silent(kipo):
    blank(kipo.cwd, 60 * 512)
    floppy_ini(kipo.cwd)
    (kipo.cwd / "a").write_bytes(os.urandom(40 * 1024))
    r = kipo("cf", "a:dio", "a")
    assert r.returncode != 0
    assert b"dio:" not in r.stderr
    # The fourth block crosses nothing: it starts at the end.
    assert (kipo.cwd / "fd.log").read_text().splitlines()[-1] == "A write 60 20 fail 0408"


@pytest.mark.parametrize("times,status,texts", [
    (2, 0, []),
    # A read that keeps failing is a read error, not the end of the archive.
    (0, 3, [b"dio: sector 20: read error 0x1004\n"
            b"dio: dos: data error (bad CRC): bios: data error (bad CRC)\n",
            b"read error on a:dio"]),
], ids=["recovered on the third try", "failing"])
def test_read_errors(kipo, times, status, texts):
    blank(kipo.cwd)
    floppy_ini(kipo.cwd)
    (kipo.cwd / "a").write_bytes(os.urandom(50000))
    kipo("cf", "a:dio", "a", check=0)
    floppy_ini(kipo.cwd, Fault1="read 25 %d 0x1004" % times)
    (kipo.cwd / "out").mkdir()
    r = kipo("xf", "a:dio", "-C", "out")
    assert r.returncode == status, r.stderr
    for t in texts:
        assert t in r.stderr
    if status == 0:
        assert r.stderr == b""
        assert (kipo.cwd / "out" / "a").read_bytes() == (kipo.cwd / "a").read_bytes()


def test_a_name_in_capitals_is_a_host_file(kipo):
    floppy_ini(kipo.cwd)
    (kipo.cwd / "a").write_bytes(b"a")
    kipo("cf", "A:DIO", "a", check=0)
    assert (kipo.cwd / "A:DIO").is_file()
    assert not (kipo.cwd / "fd.log").exists()


def test_a_drive_without_a_disk(kipo):
    floppy_ini(kipo.cwd, path="missing.img")
    (kipo.cwd / "a").write_bytes(b"a")
    r = kipo("cf", "a:dio", "a")
    assert r.returncode != 0
    assert b"dio: sector 0: write error 0x101\ndio: dos: unknown unit: bios: \n" in r.stderr


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can enter and write."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kipo-devices-"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d)


@pytest.mark.parametrize("device,texts", [
    ("a:dio", [b"dio: sector 0: write error 0x300\n"
               b"dio: dos: write-protect error: bios: write-protect error\n"]),
    ("/dev/ct", [b"aspiwrite: errno: -20\n"]),
])
def test_a_read_only_image_is_a_protected_medium(kipo, shared_dir, device, texts):
    # Files the user may read but not write: a protected disk, a cartridge
    # with its write-protect tab set. Both still read.
    make_tree(shared_dir / "tree")
    if device == "a:dio":
        floppy_ini(shared_dir, trace="")
        blank(shared_dir)
    else:
        tape_ini(shared_dir, trace="")
    kipo("cf", device, "tree", cwd=shared_dir, check=0)
    for p in [shared_dir / "disk.img", shared_dir / "tape.tap"]:
        if p.exists():
            p.chmod(0o444)
    (shared_dir / "new").write_bytes(b"n")
    r = kipo.run_program("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         KIPO, "cf", device, "new", cwd=shared_dir)
    assert r.returncode != 0
    for t in texts:
        assert t in r.stderr
    r = kipo.run_program("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         KIPO, "tf", device, cwd=shared_dir)
    assert r.returncode == 0, r.stderr
    assert b"tree/more\n" in r.stdout


@pytest.mark.parametrize("rule,args,text", [
    ("KIPO_FAIL_READ", ["tf", "a:dio"],
     b": read error 0x1004\ndio: dos: data error (bad CRC): bios: data error (bad CRC)\n"),
    ("KIPO_FAIL_WRITE", ["cf", "a:dio", "tree"],
     b"dio: sector 20: write error 0x200a\ndio: dos: write fault: bios: controller failed\n"),
], ids=["read", "write"])
def test_input_output_errors_of_the_disk(kipo, rule, args, text):
    # The disk fails with EIO once its first block has moved.
    blank(kipo.cwd)
    floppy_ini(kipo.cwd, trace="")
    make_tree(kipo.cwd / "tree")
    kipo("cf", "a:dio", "tree", check=0)
    r = kipo(*args, env=faults(**{rule: "disk.img:10240:5"}))
    assert r.returncode != 0
    assert text in r.stderr
