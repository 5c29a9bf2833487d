"""Multi-volume sets on the devices: a tree written over several tapes (the
volume changed at the early warning) and over several floppy images (changed
at the end of the disk). The medium is changed by a -F script that moves it
away and puts a fresh one in, or by the operator at the prompt while kipo
waits; the set is read back the same way, loading the volume asked for, and
extracts and compares clean."""
import dataclasses
import os
import shutil

import pytest

from attended import attend
from simh import floppy_ini, tape_ini

RECORD = 512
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
    write_end: tuple  # the trace's last lines when a volume is full
    read_end: tuple  # and when one has been read to its end

    def fresh(self, cwd):
        (cwd / self.medium).write_bytes(bytes(self.disk))

    def trace_end(self, cwd, lines):
        return tuple((cwd / self.trace).read_text().splitlines()[-len(lines):])


def floppy(sectors):
    # The last block that fits, then one at the end of the disk: three
    # tries, and no message.
    def end(way):
        return (("A %s %d 20 ok" % (way, sectors - 20),)
                + ("A %s %d 20 fail 0408" % (way, sectors),) * 3)
    return Drive("a:dio", "disk.img", sectors * RECORD, "fd.log", floppy_ini, end("write"),
                 end("read"))


TAPE = Drive("/dev/ct", "tape.tap", 0, "scsi.log",
             lambda cwd: tape_ini(cwd, EarlyWarning=100000),
             # The write that passes the early warning is whole, the filemark
             # of the close follows it silently.
             ("0:5:0 cdb 0a 00 00 28 00 00 flags 10 len 10240 " + SENSE_EOM,
              "0:5:0 cdb 10 00 00 00 01 00 flags 00 len 0 " + SENSE_EOM, REWOUND),
             ("0:5:0 cdb 08 00 00 28 00 00 flags 08 len 10240 " + SENSE_MARK, REWOUND))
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


@pytest.mark.parametrize("drive", DRIVES.values(), ids=DRIVES)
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
    (FLOPPY, TREE, 3),
    # The fourth block would begin at the end of the disk.
    (floppy(60), {"a": 40 * 1024}, 2),
], ids=["tapes", "floppies", "floppies of 60 sectors"])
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

