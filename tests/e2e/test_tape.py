"""SCSI tape on /dev/ct and /dev/nrct over the emulated drive: round trips in
variable- and fixed-block mode read back by the tests' own image reader, two
archives in sequence on a non-rewinding tape, append and verify, a filemark
that ends a tape file's data, and the set-up and failure paths of the tape
driver with their messages, statuses and command blocks."""
import os
import random
import tarfile

import pytest

from archives import archive, member
from simh import MARK, cdbs, files_of, image, read_image, tape_ini

RECORD, BLOCK = 512, 10240
FIXED = {"MinBlock": 512, "MaxBlock": 512}
WFM, REWIND, SPACE_FILE = "10 00 00 00 01 00", "01 00 00 00 00 00", "11 01 00 00 01 00"


def make_tree(root, seed=1):
    """A few files around the ends of records and blocks."""
    rng = random.Random(seed)
    (root / "sub").mkdir(parents=True)
    for name, size in [("empty", 0), ("one", 1), ("rec", 512), ("block", 10240),
                       ("more", 30001), ("sub/large", 200000)]:
        (root / name).write_bytes(rng.randbytes(size))
        os.utime(root / name, (1_000_000_000, 1_000_000_000))
    return root


def same_tree(a, b):
    for dirpath, _, files in os.walk(a):
        for f in files:
            p = os.path.join(dirpath, f)
            q = os.path.join(b, os.path.relpath(p, a))
            assert open(p, "rb").read() == open(q, "rb").read(), p


def tape_file(kipo, n=0):
    return files_of(read_image((kipo.cwd / "tape.tap").read_bytes()))[n]


@pytest.mark.parametrize("settings,unit", [({}, BLOCK), (FIXED, 512)], ids=["variable", "fixed"])
def test_round_trip_on_ct(kipo, settings, unit):
    tape_ini(kipo.cwd, **settings)
    make_tree(kipo.cwd / "tree")
    kipo("cf", "/dev/ct", "tree", check=0)
    kipo("cf", "plain.tar", "tree", check=0)
    objects = read_image((kipo.cwd / "tape.tap").read_bytes())
    # One tape file, its records of the unit, ended by the filemark of the close.
    assert objects[-1] is MARK and MARK not in objects[:-1]
    assert {len(o) for o in objects[:-1]} == {unit}
    assert tape_file(kipo) == (kipo.cwd / "plain.tar").read_bytes()
    written = cdbs(kipo.cwd)
    block = "0a 01 00 00 14 00" if unit == 512 else "0a 00 00 28 00 00"
    assert written[-2:] == [WFM, REWIND]
    assert written.count(block) == len(objects[:-1]) * unit // BLOCK
    if unit == 512:
        assert "15 10 00 00 0c 00" in written  # MODE SELECT, block length 512 below
    (kipo.cwd / "scsi.log").unlink()
    r = kipo("tf", "/dev/ct", check=0)
    assert r.stdout == kipo("tf", "plain.tar", check=0).stdout
    read = cdbs(kipo.cwd)
    assert ("08 01 00 00 14 00" if unit == 512 else "08 00 00 28 00 00") in read
    assert read[-1] == REWIND and WFM not in read
    (kipo.cwd / "out").mkdir()
    kipo("xf", "/dev/ct", "-C", "out", check=0)
    same_tree(kipo.cwd / "tree", kipo.cwd / "out" / "tree")
    kipo("df", "/dev/ct", check=0)


def test_mode_select_list_of_a_fixed_device(kipo):
    tape_ini(kipo.cwd, **FIXED)
    (kipo.cwd / "a").write_bytes(b"a")
    kipo("cf", "/dev/ct", "a", check=0)
    line = next(l for l in (kipo.cwd / "scsi.log").read_text().splitlines() if " cdb 15 " in l)
    assert line.startswith("0:5:0 cdb 15 10 00 00 0c 00 flags 10 len 12 srb 01")


def test_two_archives_in_sequence_on_nrct(kipo):
    make_tree(kipo.cwd / "one", seed=1)
    make_tree(kipo.cwd / "two", seed=2)
    tape_ini(kipo.cwd)
    kipo("cf", "/dev/nrct", "one", check=0)
    # After writing, the non-rewinding tape neither spaces nor rewinds.
    assert cdbs(kipo.cwd)[-1] == WFM
    # A later run finds the tape where the first left it: after file 1.
    tape_ini(kipo.cwd, LoadAtFile=1)
    kipo("cf", "/dev/nrct", "two", check=0)
    files = files_of(read_image((kipo.cwd / "tape.tap").read_bytes()))
    assert len(files) == 2
    tape_ini(kipo.cwd)
    first = kipo("tf", "/dev/nrct", check=0)
    assert b"one/more" in first.stdout and b"two/" not in first.stdout
    # Closing after reading spaces to the next file, without a rewind.
    assert cdbs(kipo.cwd)[-1] == SPACE_FILE and REWIND not in cdbs(kipo.cwd)
    tape_ini(kipo.cwd, LoadAtFile=1)
    second = kipo("tf", "/dev/nrct", check=0)
    assert b"two/more" in second.stdout and b"one/" not in second.stdout
    (kipo.cwd / "out").mkdir()
    kipo("xf", "/dev/nrct", "-C", "out", check=0)
    same_tree(kipo.cwd / "two", kipo.cwd / "out" / "two")


def test_append_backs_up_one_record_and_ends_in_one_filemark(kipo):
    tape_ini(kipo.cwd)
    (kipo.cwd / "a").write_bytes(b"a" * 1000)
    (kipo.cwd / "b").write_bytes(b"b" * 3000)
    kipo("cf", "/dev/ct", "a", check=0)
    (kipo.cwd / "scsi.log").unlink()
    kipo("rf", "/dev/ct", "b", check=0)
    written = cdbs(kipo.cwd)
    assert "11 00 ff ff ff 00" in written  # back over the last block
    assert "11 00 00 00 00 00" in written  # the position asked: SPACE 0
    objects = read_image((kipo.cwd / "tape.tap").read_bytes())
    assert objects[-1] is MARK and objects.count(MARK) == 1
    (kipo.cwd / "t.tar").write_bytes(tape_file(kipo))
    with tarfile.open(kipo.cwd / "t.tar") as tf:
        assert tf.getnames() == ["a", "b"]


def test_verify_spaces_back_to_bot(kipo):
    tape_ini(kipo.cwd)
    make_tree(kipo.cwd / "tree")
    r = kipo("cWf", "/dev/ct", "tree", check=0)
    assert r.stderr == b""
    # Back over every block written, to BOT, without an error.
    back = [l for l in (kipo.cwd / "scsi.log").read_text().splitlines() if " cdb 11 00 ff" in l]
    assert back and all(" srb 01 " in l for l in back)


@pytest.mark.parametrize("settings,y_size,listed", [
    ({}, 4000, b"x\ny\n"),
    # 25 records: the second read meets the mark after 5 blocks of 512.
    (FIXED, 6600, b"x\ny\n"),
], ids=["variable", "fixed"])
def test_a_filemark_ends_the_data_of_a_tape_file(kipo, settings, y_size, listed):
    # An archive without its end records, a filemark, then a second file:
    # the read stops at the mark with the blocks before it, quietly.
    body = archive(member("x", b"x" * 5000), member("y", b"y" * y_size), end=False,
                   blocks=False)
    second = archive(member("z", b"z" * 10))
    size = RECORD if settings else BLOCK
    assert len(body) % size == 0
    (kipo.cwd / "tape.tap").write_bytes(image(body, MARK, second, MARK, record_size=size))
    tape_ini(kipo.cwd, BlockSize=512 if settings else 0, **settings)
    r = kipo("tf", "/dev/ct")
    assert (r.returncode, r.stdout, r.stderr) == (0, listed, b"")


# Set-ups the driver refuses, and failures of the drive: settings of the
# device section, environment, arguments; texts expected on stderr; status.
FAILURES = [
    ("no manager", None, {}, ["cf", "/dev/ct", "a"],
     [b"Opening ASPI Manager: No such file or directory\n"], 1),
    ("TAPEID too short", {}, {"TAPEID": "1:3"}, ["cf", "/dev/ct", "a"],
     [b'aspiinit: Illegal TAPEID: "1:3"\n'], 1),
    ("nobody at the address", {}, {"TAPEID": "0:6:0"}, ["cf", "/dev/ct", "a"],
     [b'aspiinit: Can\'t determine type of device "0:6:0"\n',
      b"aspiinit: GetDeviceTyp() returned errno -5\n"], 4),
    ("no such adapter", {}, {"TAPEID": "1:5:0"}, ["cf", "/dev/ct", "a"],
     [b"aspiinit: GetDeviceTyp() returned errno -7\n"], 4),
    ("a CD-ROM", {"Type": 5}, {}, ["cf", "/dev/ct", "a"],
     [b'aspiinit: device "0:5:0" is not a streamer !\n',
      b"the type returned by GetDeviceTyp was 5\n"], 4),
    ("minimum above the block", {"MinBlock": 16384}, {}, ["cf", "/dev/ct", "a"],
     [b"setRecsize: Tar blocksize out of physical range.\n",
      b"          Device minimum = 16384, maximum = 16777215\n",
      b"aspiinit: Can't set blocksize/density for device\n"], 4),
    ("physrecsz on a fixed device", FIXED, {}, ["--physrecsz", "1024", "-cf", "/dev/ct", "a"],
     [b"setRecsize: Blocking/physical blocksize mismatch\n",
      b"          fixed-block device length = 512\n"], 4),
    ("physrecsz not dividing the block", {}, {}, ["--physrecsz", "3000", "-cf", "/dev/ct", "a"],
     [b"setRecsize: Blocking/physical blocksize mismatch.\n"], 4),
    ("MODE SELECT refused", {"ModeSelect": "no"}, {}, ["cf", "/dev/ct", "a"],
     [b"setRecsize:  Mode Select failed.  aspiErr=-18\n"], 4),
    ("a density not known", {"Densities": "0x13"}, {}, ["--density", "5", "-cf", "/dev/ct", "a"],
     [b"setRecsize:  Mode Select failed.  aspiErr=-18\n"], 4),
    ("MODE SENSE fails", {"ModeSense": "fail"}, {}, ["cf", "/dev/ct", "a"],
     [b"setRecsize: Can't get blocksize/density. errno -18\n"], 4),
    ("no block descriptor", {"ModeSense": "no_descriptor"}, {}, ["cf", "/dev/ct", "a"],
     [b"setRecsize: Incomplete blocksize/density data from device\n"], 4),
    ("six unit attentions", {"UnitAttentions": 6}, {}, ["cf", "/dev/ct", "a"],
     [b"setRecsize: Can't read blocklimits. errno -19\n"], 4),
    ("the end of the medium", {"Capacity": 10250, "EarlyWarning": 10250}, {},
     ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -23\n", b"aspiclose: Error writing filemark\n"], 4),
    ("write-protected", {"WriteProtect": "yes"}, {}, ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -20\n", b"aspiclose: Error writing filemark\n"], 4),
    ("no cartridge", {"Loaded": "no"}, {}, ["tf", "/dev/ct"],
     [b"aspiread: errno: -15\n", b"aspiclose: Error rewinding the tape\n"], 4),
    ("selection timeout", {"Fault1": "WRITE 1 ha 0x11"}, {}, ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -9\n"], 4),
    ("busy", {"Fault1": "WRITE 1 target 0x08"}, {}, ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -13\n"], 4),
    ("reservation conflict", {"Fault1": "WRITE 1 target 0x18"}, {}, ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -14\n"], 4),
    ("aborted", {"Fault1": "WRITE 1 srb 0x02"}, {}, ["cf", "/dev/ct", "a"],
     [b"aspiwrite: errno: -8\n"], 4),
]


@pytest.mark.parametrize("what,settings,env,args,texts,status", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_refusals_and_failures(kipo, what, settings, env, args, texts, status):
    (kipo.cwd / "a").write_bytes(b"a" * 30000)
    if settings is None:
        (kipo.cwd / "KIPO.INI").write_text("[ORV TAR]\n")
    else:
        tape_ini(kipo.cwd, **settings)
    if args[0] == "tf":
        (kipo.cwd / "tape.tap").write_bytes(image(archive(member("a", b"a"))))
    r = kipo(*args, env=env)
    assert r.returncode == status, r.stderr
    for t in texts:
        assert t in r.stderr
    if settings is not None and what.startswith("nobody"):
        assert (kipo.cwd / "scsi.log").read_text() == "0:6:0 devtype srb 82 type 00\n"


def test_tapeid_unset_asks_0_5_0(kipo):
    tape_ini(kipo.cwd)
    (kipo.cwd / "a").write_bytes(b"a")
    kipo("cf", "/dev/ct", "a", check=0)
    assert (kipo.cwd / "scsi.log").read_text().splitlines()[0] == "0:5:0 devtype srb 01 type 01"


@pytest.mark.parametrize("settings,expect", [
    ({"ModeSelectPF": "reject"}, ["15 10 00 00 0c 00", "15 00 00 00 0c 00"]),
    ({"ModeSense": "fail", "BlockSize": 512, **FIXED}, []),
    ({"UnitAttentions": 5}, ["05 00 00 00 00 00"] * 6),
], ids=["PF refused, then without", "a fixed device without MODE SENSE", "five unit attentions"])
def test_set_ups_that_succeed(kipo, settings, expect):
    tape_ini(kipo.cwd, **settings)
    (kipo.cwd / "a").write_bytes(b"a")
    kipo("cf", "/dev/ct", "a", check=0)
    written = cdbs(kipo.cwd)
    if expect and expect[0].startswith("15"):
        assert [c for c in written if c.startswith("15")] == expect
    elif expect:
        assert [c for c in written if c.startswith("05")] == expect
    else:
        assert not [c for c in written if c.startswith("15")]
    kipo("tf", "/dev/ct", check=0)


# One block holding one member, no end records, no filemark.
FULL_BLOCK = image(archive(member("a", b"a" * 9728), end=False, blocks=False))


@pytest.mark.parametrize("what,tape,settings,texts,status", [
    ("records of half a block", image(archive(member("a", b"a" * 9000)), record_size=5120), {},
     b"aspiread: errno: -25\n", 4),
    ("the end of the data before the early warning", FULL_BLOCK, {},
     b"", 4),
    ("a malformed image", image(archive(member("a")))[:-3], {}, b"aspiread: errno: -16\n", 4),
    ("a flagged record", b"\x00\x28\x00\x80" + bytes(10240) + b"\x00\x28\x00\x80", {},
     b"aspiread: errno: -16\n", 4),
    ("a recovered error", image(archive(member("a", b"a"))), {"Fault1": "READ 1 sense 1 0x17 0x01"},
     b"", 0),
])
def test_reading_faults(kipo, what, tape, settings, texts, status):
    (kipo.cwd / "tape.tap").write_bytes(tape)
    tape_ini(kipo.cwd, **settings)
    r = kipo("tf", "/dev/ct")
    assert r.returncode == status, r.stderr
    assert r.stderr == texts


def test_the_end_of_the_data_past_the_early_warning_is_the_end_of_the_medium(kipo):
    # Reading to the end of the data lying past the early warning: the read
    # comes back empty with ENOSPC, which without -M ends the archive.
    (kipo.cwd / "tape.tap").write_bytes(FULL_BLOCK)
    tape_ini(kipo.cwd, EarlyWarning=100)
    r = kipo("tf", "/dev/ct")
    assert b"aspiread" not in r.stderr
    assert b"a\n" == r.stdout


def test_capacity_below_the_image_cuts_the_read_short(kipo):
    body = archive(member("a", b"a" * 30000))
    (kipo.cwd / "tape.tap").write_bytes(image(body, record_size=BLOCK))
    tape_ini(kipo.cwd, Capacity=10248 + 5000)
    r = kipo("tf", "/dev/ct")
    assert b"aspiread" not in r.stderr
    reads = [l for l in (kipo.cwd / "scsi.log").read_text().splitlines() if " cdb 08 " in l]
    assert " sense f0 00 43 " in reads[1]  # MEDIUM ERROR with EOM and VALID


def test_a_write_protected_tape_is_left_as_it_was(kipo):
    tape = image(archive(member("a", b"a")), MARK)
    (kipo.cwd / "tape.tap").write_bytes(tape)
    tape_ini(kipo.cwd, WriteProtect="yes")
    (kipo.cwd / "b").write_bytes(b"b")
    r = kipo("cf", "/dev/ct", "b")
    assert r.returncode == 4
    assert (kipo.cwd / "tape.tap").read_bytes() == tape
    assert kipo("tf", "/dev/ct", check=0).stdout == b"a\n"


def test_a_real_drive_through_sg(kipo):
    device = os.environ.get("KIPO_SG_DEVICE")
    if not device:
        pytest.skip("KIPO_SG_DEVICE names no scratch SCSI tape drive")
    (kipo.cwd / "KIPO.INI").write_text(
        "[ASPI]\nTrace=scsi.log\n[ASPI 0:5:0]\nBackend=sg\nDevice=%s\n" % device)
    make_tree(kipo.cwd / "tree")
    kipo("cf", "/dev/ct", "tree", check=0)
    kipo("tf", "/dev/ct", check=0)
    kipo("df", "/dev/ct", check=0)


@pytest.mark.parametrize("blocking", [1, 2, 7, 20, 64, 127])
@pytest.mark.parametrize("settings", [{}, FIXED], ids=["variable", "fixed"])
def test_blocking_factors(kipo, settings, blocking):
    # One tape record per block (or block of 512-byte records): the tape
    # holds the plain file's bytes, and reads back and compares clean.
    tape_ini(kipo.cwd, trace="", **settings)
    make_tree(kipo.cwd / "tree")
    b = str(blocking)
    kipo("-b", b, "-cf", "/dev/ct", "tree", check=0)
    kipo("-b", b, "-cf", "plain.tar", "tree", check=0)
    objects = read_image((kipo.cwd / "tape.tap").read_bytes())
    unit = 512 if settings else blocking * RECORD
    assert {len(o) for o in objects[:-1]} == {unit}
    assert tape_file(kipo) == (kipo.cwd / "plain.tar").read_bytes()
    kipo("-b", b, "-df", "/dev/ct", check=0)
    assert kipo("-b", b, "-tf", "/dev/ct", check=0).stdout == \
        kipo("-tf", "plain.tar", check=0).stdout


@pytest.mark.parametrize("closed,settings,status,listed", [
    # The filemark written at close ends the tape file: reading on past the
    # end records stops there, quietly.
    (True, {}, 0, b"a\n"),
    (True, FIXED, 0, b"a\n"),
    # Without a filemark the data end at the end of the recorded data: fatal
    # before the early warning, the end of the medium past it.
    (False, {}, 4, b"a\n"),
    (False, {"EarlyWarning": 100}, 0, b"a\n"),
], ids=["filemark", "filemark, fixed", "end of data", "end of data past the early warning"])
def test_reading_on_past_the_end_records(kipo, closed, settings, status, listed):
    tape_ini(kipo.cwd, **settings)
    (kipo.cwd / "a").write_bytes(b"a" * 100)
    kipo("cf", "/dev/ct", "a", check=0)
    if not closed:
        objects = read_image((kipo.cwd / "tape.tap").read_bytes())
        (kipo.cwd / "tape.tap").write_bytes(image(*objects[:-1]))
    r = kipo("tif", "/dev/ct")
    assert (r.returncode, r.stdout, r.stderr) == (status, listed, b"")
