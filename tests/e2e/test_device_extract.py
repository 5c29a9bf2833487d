"""Extracting from the tape and floppy drivers, which bring the archive one
block per call: a member's data reach its file in long writes, and still
everything read is in the file however the run ends. A full disk is
reported as for an archive in a file and leaves the archive at the next
header; a fatal read error inside a member leaves in the file every byte of
the blocks read before it."""
import os

import pytest

from archives import BLOCK, archive, member
from conftest import faults
from simh import floppy_ini, image, record, tape_ini

FLOPPY = 1474560

BIG = os.urandom(200_000)
AFTER = os.urandom(30_000)
BYTES = archive(member("big.dat", BIG), member("after", b"after"), member("more", AFTER))
# The data of big.dat in the first two blocks: all that comes before block 2.
BEFORE_BLOCK_2 = 2 * BLOCK - 512


def on_tape(cwd, data, flagged=None, **settings):
    blocks = [data[at:at + BLOCK] for at in range(0, len(data), BLOCK)]
    (cwd / "tape.tap").write_bytes(b"".join(record(b, flag=(n == flagged))
                                            for n, b in enumerate(blocks)))
    tape_ini(cwd, trace="", **settings)


def on_floppy(cwd, data, **settings):
    # An image as large as a floppy, or larger for a large archive.
    (cwd / "disk.img").write_bytes(data + bytes(max(FLOPPY - len(data), BLOCK)))
    floppy_ini(cwd, trace="", **settings)


DEVICES = {"tape": ("/dev/ct", on_tape), "floppy": ("a:dio", on_floppy)}


# A member of several runs of 1 MiB, the last one part of a run.
LARGE = os.urandom(2_600_000)
LARGE_BYTES = archive(member("big.dat", LARGE), member("after", b"after"), member("more", AFTER))


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("data,body", [(BYTES, BIG), (LARGE_BYTES, LARGE)],
                         ids=["one-run", "several-runs"])
def test_members_arrive_whole(kipo, device, data, body):
    name, put = DEVICES[device]
    put(kipo.cwd, data)
    (kipo.cwd / "out").mkdir()
    kipo("xf", name, "-C", "out", check=0)
    assert (kipo.cwd / "out" / "big.dat").read_bytes() == body
    assert (kipo.cwd / "out" / "after").read_bytes() == b"after"
    assert (kipo.cwd / "out" / "more").read_bytes() == AFTER
    kipo("df", name, "-C", "out", check=0)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("data,body,limit,message", [
    (BYTES, BIG, 1000, b"kipo: could only write 1000 of 200000 bytes to file big.dat\n"),
    (BYTES, BIG, 0, b"kipo: couldn't write to file big.dat : No space left on device\n"),
    # The second run of 1 MiB is cut short.
    (LARGE_BYTES, LARGE, 1_500_000,
     b"kipo: could only write 451424 of 1048576 bytes to file big.dat\n"),
], ids=["short", "none", "second-run"])
def test_a_full_disk_leaves_the_archive_at_the_next_header(kipo, device, data, body, limit,
                                                           message):
    name, put = DEVICES[device]
    put(kipo.cwd, data)
    (kipo.cwd / "out").mkdir()
    r = kipo("xf", name, "-C", "out", check=1,
             env=faults(KIPO_FAIL_WRITE="big.dat:%d:28" % limit))
    assert r.stderr == message
    assert (kipo.cwd / "out" / "big.dat").read_bytes() == body[:limit]
    assert (kipo.cwd / "out" / "after").read_bytes() == b"after"
    assert (kipo.cwd / "out" / "more").read_bytes() == AFTER


# A read of block 2 that fails for good ends the run inside big.dat: a bad
# record or sector, or the image file itself failing to be read inside block
# 2 (the images are read ahead, and what lies before the failure is still
# used; the fault library counts a few bytes of the settings file too).
READ_ERRORS = {
    "tape": ("/dev/ct", lambda cwd: on_tape(cwd, BYTES, flagged=2), {}, b"aspiread: errno: -16\n"),
    "floppy": ("a:dio", lambda cwd: on_floppy(cwd, BYTES, Fault1="read 40 0 0x1004"), {},
               b"dio: sector 40: read error 0x1004\n"),
    "tape-image": ("/dev/ct", lambda cwd: on_tape(cwd, BYTES),
                   {"KIPO_FAIL_READ": "tape.tap:%d:5" % (2 * (BLOCK + 8) + 4096)},
                   b"aspiread: errno: -16\n"),
    "floppy-image": ("a:dio", lambda cwd: on_floppy(cwd, BYTES),
                     {"KIPO_FAIL_READ": "disk.img:%d:5" % (2 * BLOCK + 4096)},
                     b"dio: sector 40: read error 0x1004\n"),
}


@pytest.mark.parametrize("device", READ_ERRORS)
def test_a_fatal_read_error_keeps_what_was_read(kipo, device):
    name, put, rules, said = READ_ERRORS[device]
    put(kipo.cwd)
    (kipo.cwd / "out").mkdir()
    r = kipo("xf", name, "-C", "out", env=faults(**rules) if rules else None)
    assert r.returncode not in (0, None)
    assert r.stderr.startswith(said), r.stderr
    assert (kipo.cwd / "out" / "big.dat").read_bytes() == BIG[:BEFORE_BLOCK_2]
    assert not (kipo.cwd / "out" / "after").exists()


def test_a_full_disk_is_reported_when_the_archive_ends_inside_the_member(kipo):
    # A disk that ends after two blocks, inside big.dat: what was gathered
    # is written at the end, and that write failing is said too.
    (kipo.cwd / "disk.img").write_bytes(BYTES[:2 * BLOCK])
    floppy_ini(kipo.cwd, trace="")
    (kipo.cwd / "out").mkdir()
    r = kipo("xf", "a:dio", "-C", "out", env=faults(KIPO_FAIL_WRITE="big.dat:1000:28"))
    assert r.returncode not in (0, None)
    assert r.stderr == (b"kipo: Unexpected EOF on archive file\n"
                        b"kipo: could only write 1000 of %d bytes to file big.dat\n"
                        % BEFORE_BLOCK_2)
    assert (kipo.cwd / "out" / "big.dat").read_bytes() == BIG[:1000]
