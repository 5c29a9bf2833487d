"""Multi-volume sets on the devices: a tree written over several tapes (the
volume changed at the early warning) and over several floppy images (changed
at the end of the disk). The medium is changed by a -F script that moves it
away and puts a fresh one in, or by the operator at the prompt while kipo
waits; the set is read back the same way, loading the volume asked for, and
extracts and compares clean. Each volume is looked at byte by byte: a tape
volume is one tape file; a later volume opens with its label and the cut
member's continuation header, whose sizes add up over the set; the first
volume alone is an archive that Python's tarfile reads up to the cut."""
import dataclasses
import io
import os
import re
import shutil
import tarfile

import pytest

from attended import attend
from simh import MARK, files_of, read_image, tape_ini, floppy_ini

RECORD, BLOCK = 512, 10240
# Sizes that cut "big" at both changes of a set of 100 KB volumes.
TREE = {"tree/a": 3000, "tree/big": 250_000, "tree/c": 700}
PROMPT = b"\aPrepare volume #%d for %s and hit return: "

SENSE_EOM = "srb 04 ha 00 target 02 sense f0 00 40 00 00 00 00 0a 00 00 00 00 00 02"
SENSE_MARK = "srb 04 ha 00 target 02 sense f0 00 80 00 00 28 00 0a 00 00 00 00 00 01"
REWOUND = "0:5:0 cdb 01 00 00 00 00 00 flags 00 len 0 srb 01 ha 00 target 00"


@dataclasses.dataclass(frozen=True)
class Drive:
    device: str
    medium: str  # the image file in the drive
    disk: int  # a fresh floppy's size; a fresh tape is an empty file
    trace: str
    settings: object  # writes KIPO.INI into the directory given
    write_end: tuple = ()  # the trace's last lines when a volume is full
    read_end: tuple = ()  # and when one has been read to its end

    def fresh(self, cwd):
        (cwd / self.medium).write_bytes(bytes(self.disk))

    def trace_end(self, cwd, lines):
        return tuple((cwd / self.trace).read_text().splitlines()[-len(lines):])


def floppy(sectors):
    # The last block that fits whole, then one that begins at the end of
    # the disk, or crosses it: three tries, and no message.
    whole = sectors // 20 * 20

    def end(way):
        return (("A %s %d 20 ok" % (way, whole - 20),)
                + ("A %s %d 20 fail 0408" % (way, whole),) * 3)
    return Drive("a:dio", "disk.img", sectors * RECORD, "fd.log", floppy_ini, end("write"),
                 end("read"))


def tape(device="/dev/ct", write_end=(), read_end=(), **settings):
    return Drive(device, "tape.tap", 0, "scsi.log",
                 lambda cwd: tape_ini(cwd, EarlyWarning=100000, **settings),
                 write_end, read_end)


# The write that passes the early warning is whole, the filemark of the
# close follows it silently; reading, the filemark ends the volume. Only the
# rewinding tape rewinds, and the other, having read its filemark, spaces no
# further.
WRITTEN = ("0:5:0 cdb 0a 00 00 28 00 00 flags 10 len 10240 " + SENSE_EOM,
           "0:5:0 cdb 10 00 00 00 01 00 flags 00 len 0 " + SENSE_EOM)
READ = ("0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 " + SENSE_MARK,)
TAPE = tape(write_end=WRITTEN + (REWOUND,), read_end=READ + (REWOUND,))
NRTAPE = tape("/dev/nrct", write_end=WRITTEN, read_end=READ)
FLOPPY = floppy(200)
DRIVES = {"tapes": TAPE, "floppies": FLOPPY}


def make_files(cwd, files):
    for name, size in files.items():
        (cwd / name).parent.mkdir(parents=True, exist_ok=True)
        (cwd / name).write_bytes(os.urandom(size))


def same_files(cwd, out, files):
    for name in files:
        assert (out / name).read_bytes() == (cwd / name).read_bytes(), name


def script(path, text):
    path.write_text("#!/bin/sh\n" + text + "\n")
    path.chmod(0o755)


def write_by_script(kipo, drive, *options):
    """Writes TREE over as many media as it takes, changed by a -F script;
    returns the number of volumes, kept as vol1, vol2 ..."""
    cwd = kipo.cwd
    drive.settings(cwd)
    make_files(cwd, TREE)
    drive.fresh(cwd)
    script(cwd / "change.sh", "mv %s vol$(($(cat volno) - 1)) && truncate -s %d %s"
           % (drive.medium, drive.disk, drive.medium))
    kipo("-cM", *options, "-F", "./change.sh", "--volno-file", "volno", "-f", drive.device,
         "tree", check=0)
    last = int((cwd / "volno").read_text())
    os.rename(cwd / drive.medium, cwd / ("vol%d" % last))
    return last


@pytest.mark.parametrize("drive", [
    TAPE, NRTAPE,
    # A variable-block write stopped at the early warning writes nothing;
    # a fixed-block one writes the records before it, which volume 2
    # repeats in the block it begins with.
    tape(EarlyWarningWrite="stop"),
    tape(MinBlock=512, MaxBlock=512), tape(MinBlock=512, MaxBlock=512, EarlyWarningWrite="stop"),
    FLOPPY, floppy(190),
], ids=["tapes", "non-rewinding tapes", "tapes stopped at the early warning",
        "fixed-block tapes", "fixed-block tapes stopped at the early warning",
        "floppies", "floppies whose end cuts a block"])
def test_a_set_changed_by_a_script_reads_back_whole(kipo, drive):
    cwd = kipo.cwd
    last = write_by_script(kipo, drive)
    assert last == 3
    script(cwd / "load.sh", "rm %s && cp vol$(cat volno) %s" % (drive.medium, drive.medium))
    out = cwd / "out"
    out.mkdir()
    for command in ("-x", "-d"):
        (cwd / "volno").unlink()
        shutil.copyfile(cwd / "vol1", cwd / drive.medium)
        run = kipo(command + "M", "-F", "./load.sh", "--volno-file", "volno", "-f",
                   drive.device, "-C", "out", check=0)
        assert run.stderr == b"", command
    same_files(cwd, out, TREE)


@pytest.mark.parametrize("drive,files,volumes", [
    (TAPE, TREE, 3),
    (NRTAPE, TREE, 3),
    (FLOPPY, TREE, 3),
    # The fourth block would begin at the end of the disk.
    (floppy(60), {"a": 40 * 1024}, 2),
    (floppy(190), TREE, 3),
], ids=["tapes", "non-rewinding tapes", "floppies", "floppies of 60 sectors",
        "floppies whose end cuts a block"])
def test_the_operator_changes_the_medium_at_each_prompt(kipo, drive, files, volumes):
    cwd = kipo.cwd
    drive.settings(cwd)
    make_files(cwd, files)
    drive.fresh(cwd)
    ends = []

    # The prompts ask for volume 2, 3 ... in turn, each once: a volume
    # refused would be asked for again.
    def take_out(number, name):
        assert (number, name) == (len(ends) + 2, drive.device)
        ends.append(drive.trace_end(cwd, drive.write_end))
        os.rename(cwd / drive.medium, cwd / ("vol%d" % (number - 1)))
        drive.fresh(cwd)

    def load(number, name=None):
        if name:
            assert (number, name) == (len(ends) + 2, drive.device)
            ends.append(drive.trace_end(cwd, drive.read_end))
        (cwd / drive.medium).unlink(missing_ok=True)
        shutil.copyfile(cwd / ("vol%d" % number), cwd / drive.medium)

    prompts = b"".join(PROMPT % (n, drive.device.encode()) for n in range(2, volumes + 1))
    names = sorted({n.split("/")[0] for n in files})
    run = attend(kipo, "-cMf", drive.device, *names, change=take_out)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.terminal == prompts
    assert ends == [drive.write_end] * (volumes - 1)
    os.rename(cwd / drive.medium, cwd / ("vol%d" % volumes))
    if drive.disk:
        assert {os.path.getsize(cwd / ("vol%d" % n)) for n in range(1, volumes + 1)} \
            == {drive.disk}  # an image is never extended
    out = cwd / "out"
    out.mkdir()
    for command in ("-x", "-d"):
        ends.clear()
        load(1)
        run = attend(kipo, command + "M", "-f", drive.device, "-C", "out", change=load)
        assert (run.returncode, run.stderr) == (0, b""), command
        assert run.terminal == prompts, command
        assert ends == [drive.read_end] * (volumes - 1), command
    same_files(cwd, out, files)


def octal(field):
    """The value of a 12-byte numeric field, checked for its form: digits
    right-aligned behind blanks, then a blank."""
    assert len(field) == 12 and re.fullmatch(rb" *[0-7]+ ", field), field
    return int(field, 8)


def special_header(record, typeflag, fields):
    """Checks a label or continuation header: a zeroed record holding only
    name, the fields (offset, width) given, the type and a valid checksum;
    returns the name and the values of the fields."""
    assert record[156:157] == typeflag
    name = record[:100].rstrip(b"\0")
    assert b"\0" not in name and len(name) < 100
    chksum = record[148:156]
    assert re.fullmatch(rb" *[0-7]+\0 ", chksum), chksum
    assert int(chksum[:6], 8) == sum(record[:148]) + 8 * 32 + sum(record[156:])
    values = [octal(record[at:at + width]) for at, width in fields]
    rest = bytearray(record)
    for at, width in [(0, 100), (148, 9)] + fields:
        rest[at:at + width] = bytes(width)
    assert rest == bytes(RECORD), "bytes set outside the header's fields"
    return name.decode(), values


def members(volume):
    """(name, type, size, continuation offset, where its data begin) of each
    header of a volume, read by hand, to the zero record or the volume's end."""
    found, at = [], 0
    while at + RECORD <= len(volume) and volume[at:at + RECORD] != bytes(RECORD):
        head = volume[at:at + RECORD]
        kind = head[156:157]
        size = 0 if kind in b"5V" else int(head[124:136].strip(b" \0") or b"0", 8)
        offset = int(head[369:381].strip(b" \0"), 8) if kind == b"M" else 0
        found.append((head[:100].rstrip(b"\0").decode(), kind, size, offset, at + RECORD))
        at += RECORD + -(-size // RECORD) * RECORD
    return found


def volume_data(cwd, drive, n):
    """The archive data of volume n: the records of a tape's one tape file,
    each one block, ended by the filemark of the close; a floppy's image."""
    data = (cwd / ("vol%d" % n)).read_bytes()
    if drive.disk:
        assert len(data) == drive.disk, n
        return data
    objects = read_image(data)
    assert objects[-1] is MARK and MARK not in objects[:-1], n
    assert {len(o) for o in objects[:-1]} == {BLOCK}, n
    return files_of(objects)[0]


@pytest.mark.parametrize("drive", DRIVES.values(), ids=DRIVES)
def test_each_volume_opens_with_its_label_and_the_continuation_of_the_cut_member(kipo, drive):
    cwd = kipo.cwd
    last = write_by_script(kipo, drive, "-V", "set")
    source = {name: (cwd / name).read_bytes() for name in TREE}
    cut, on_earlier = None, 0  # the member cut at the last change, its bytes before
    for n in range(1, last + 1):
        volume = volume_data(cwd, drive, n)
        found = members(volume)
        label, (mtime,) = special_header(volume[:RECORD], b"V", [(136, 12)])
        assert label == "set Volume %d" % n and mtime > 0
        if n > 1:
            # Both changes fall inside a member.
            assert cut and found[1][1] == b"M", n
            name, (size, offset) = special_header(volume[RECORD:2 * RECORD], b"M",
                                                  [(124, 12), (369, 12)])
            assert (name, offset) == (cut, on_earlier)
            assert size + offset == len(source[name])
        # Every member's data on this volume are the source's bytes from the
        # continuation offset on, as many as the volume holds.
        for name, kind, size, offset, begin in found[1:]:
            if kind in b"0M":
                here = volume[begin:begin + size]
                assert here == source[name][offset:offset + len(here)], (n, name)
        name, kind, size, offset, begin = found[-1]
        cut = name if begin + size > len(volume) else None
        on_earlier = offset + len(volume) - begin
    assert cut is None

    # Volume 1 alone: tarfile reads each complete member, and may stop at
    # the cut one.
    first = volume_data(cwd, drive, 1)
    complete = [name.rstrip("/") for name, _, size, _, begin in members(first)
                if begin + size <= len(first)]
    seen = []
    with tarfile.open(fileobj=io.BytesIO(first)) as t:
        try:
            for m in t:
                seen.append(m.name)
                if m.isreg() and m.name in complete:
                    assert t.extractfile(m).read() == source[m.name], m.name
        except tarfile.ReadError:
            pass
    assert seen[:len(complete)] == complete and len(seen) <= len(complete) + 1
    assert {"tree/a", "tree/c"} <= set(complete)
