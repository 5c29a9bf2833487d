"""Values that the octal digits of a header field cannot hold: a size of
8 GiB and more, times before 1970 and from 2242 on, device numbers of seven
digits. The default format stores them as other archivers do (base 256, or
seven digits and a NUL in an 8-byte field), and Python's tarfile and bsdtar
read them back; the old format (-o) refuses them as it always has. Owner ids
cannot grow that large here (the host gives every file user id 0 and a
group id of its DOS attributes): the unit tests write those."""
import os
import shutil
import subprocess
import tarfile

import pytest

from archives import T0, members, write
from conftest import KIPO

BIG = 8 * 1024**3 + 1
NEGATIVE = -1_000_000_000  # 1938
FAR = 2**33 + 5            # 2242, one past the eleven digits
SEVEN_DIGIT_MINOR = 300_000

BSDTAR = shutil.which("bsdtar")
needs_bsdtar = pytest.mark.skipif(
    BSDTAR is None, reason="bsdtar (Debian's libarchive-tools) is not installed")


def base256(value, width):
    """The base-256 form of other archivers: 0x80 and the value big-endian,
    or the two's complement of the whole field for a negative value."""
    if value < 0:
        return (value % 256**width).to_bytes(width, "big")
    return b"\x80" + value.to_bytes(width - 1, "big")


def make_files(root):
    """The files whose times do not fit the digits, a device whose minor
    number needs seven, and one that fits everything."""
    write(root / "old", b"before 1970", mtime=NEGATIVE)
    write(root / "far", b"from 2242 on", mtime=FAR)
    write(root / "plain", b"fits", mtime=T0)
    os.mknod(root / "dev", 0o20640, os.makedev(1, SEVEN_DIGIT_MINOR))
    os.chmod(root / "dev", 0o640)
    os.utime(root / "dev", (T0, T0))


def header_of(data, name):
    """The header record of the member name in the archive bytes data."""
    for at in range(0, len(data), 512):
        if data[at:at + 100].rstrip(b"\0") == name.encode():
            return data[at:at + 512]
    raise AssertionError(f"no header of {name}")


@pytest.mark.parametrize("name, at, width, expected", [
    ("old", 136, 12, base256(NEGATIVE, 12)),
    ("far", 136, 12, base256(FAR, 12)),
    ("dev", 337, 8, b"%7o\0" % SEVEN_DIGIT_MINOR),  # seven digits and a NUL
    ("plain", 136, 12, b"%11o " % T0),
])
def test_fields_that_digits_cannot_hold(kipo, name, at, width, expected):
    make_files(kipo.cwd)
    kipo("cf", "a.tar", "old", "far", "dev", "plain", check=0)
    h = header_of((kipo.cwd / "a.tar").read_bytes(), name)
    assert h[at:at + width] == expected
    # The checksum is the sum of the bytes as unsigned values.
    assert int(h[148:154], 8) == sum(h[:148]) + 8 * 32 + sum(h[156:])


def test_tarfile_reads_the_wide_values_back(kipo):
    make_files(kipo.cwd)
    kipo("cf", "a.tar", "old", "far", "dev", "plain", check=0)
    got = {m.name: (m, data) for m, data in members(kipo.cwd / "a.tar")}
    assert got["old"][0].mtime == NEGATIVE and got["old"][1] == b"before 1970"
    assert got["far"][0].mtime == FAR and got["far"][1] == b"from 2242 on"
    assert got["plain"][0].mtime == T0
    dev = got["dev"][0]
    assert dev.ischr() and (dev.devmajor, dev.devminor) == (1, SEVEN_DIGIT_MINOR)


@needs_bsdtar
def test_bsdtar_extracts_the_wide_values_back(kipo):
    make_files(kipo.cwd)
    kipo("cf", "a.tar", "old", "far", "dev", "plain", check=0)
    out = kipo.cwd / "out"
    out.mkdir()
    subprocess.run([BSDTAR, "xpf", str(kipo.cwd / "a.tar")], cwd=out, check=True,
                   capture_output=True, timeout=60)
    assert os.stat(out / "old").st_mtime == NEGATIVE
    assert os.stat(out / "far").st_mtime == FAR
    assert (out / "far").read_bytes() == b"from 2242 on"
    assert os.stat(out / "dev").st_rdev == os.makedev(1, SEVEN_DIGIT_MINOR)


def test_old_format_refuses_what_digits_cannot_hold(kipo):
    make_files(kipo.cwd)
    proc = kipo("cof", "a.tar", "old", "far", "dev", "plain", check=2)
    assert proc.stderr.decode().splitlines() == [
        "kipo: old: modification time -1000000000 does not fit in the archive header; "
        "not dumped",
        "kipo: far: modification time 8589934597 does not fit in the archive header; "
        "not dumped",
        "kipo: dev: Unknown file type; file ignored.",
    ]
    assert [m.name for m, _ in members(kipo.cwd / "a.tar")] == ["plain"]


@pytest.fixture
def big(kipo):
    """A sparse file of 8 GiB and one byte: no disk is used."""
    with open(kipo.cwd / "big", "wb") as f:
        f.truncate(BIG)
    os.utime(kipo.cwd / "big", (T0, T0))
    return kipo.cwd / "big"


def first_record_through_a_pipe(kipo, *args):
    """The first 512 bytes kipo writes to standard output; kipo is stopped
    then, so the whole archive is never written."""
    proc = subprocess.Popen([KIPO, *args], cwd=kipo.cwd, env=kipo.env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        return proc.stdout.read(512)
    finally:
        proc.kill()
        proc.wait(timeout=60)


def test_size_of_eight_gib_goes_in_base_256(kipo, big):
    h = first_record_through_a_pipe(kipo, "cf", "-", "big")
    assert h[124:136] == base256(BIG, 12)
    assert h[136:148] == b"%11o " % T0
    info = tarfile.TarInfo.frombuf(h, "utf-8", "surrogateescape")  # checks the checksum
    assert (info.name, info.size, info.mtime) == ("big", BIG, T0)
    if BSDTAR:
        listed = subprocess.run([BSDTAR, "tvf", "-"], input=h, capture_output=True,
                                timeout=60)
        assert b" %d " % BIG in listed.stdout and listed.stdout.endswith(b" big\n")


def test_old_format_refuses_a_size_of_eight_gib(kipo, big):
    write(kipo.cwd / "small", b"fits")
    for extra in ([], ["--ignore-failed-read"]):
        proc = kipo("-c", "-o", *extra, "-f", "a.tar", "big", "small", check=1)
        assert "big: size 8589934593 does not fit in the archive header; not dumped" \
            in proc.stderr.decode()
        assert (kipo.cwd / "a.tar").stat().st_size == 10240
        assert [m.name for m, _ in members(kipo.cwd / "a.tar")] == ["small"]
