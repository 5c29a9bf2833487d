"""Multi-volume sets on the devices: a tree written over several tapes
(the volume changed at the early warning) and over several floppy images
(changed at the end of the disk), each change made by a -F script that moves
the medium away and puts a fresh one in; read back in order by a script that
loads the volume asked for, extracting and comparing clean."""
import os

import pytest

from simh import MARK, floppy_ini, read_image, tape_ini

DISK = 102400


def make_tree(root):
    (root / "tree").mkdir()
    (root / "tree" / "a").write_bytes(os.urandom(300_000))
    (root / "tree" / "b").write_bytes(os.urandom(120_000))


def script(path, text):
    path.write_text("#!/bin/sh\n" + text + "\n")
    path.chmod(0o755)


# medium: the file the device uses; fresh: what a new medium is.
SETS = {
    "tapes": ("/dev/ct", "tape.tap", ":",
              lambda cwd: tape_ini(cwd, trace="", EarlyWarning=100000)),
    "floppies": ("a:dio", "disk.img", "truncate -s %d disk.img" % DISK,
                 lambda cwd: floppy_ini(cwd, trace="")),
}


@pytest.mark.parametrize("kind", SETS)
def test_a_set_over_several_media_reads_back_whole(kipo, kind):
    device, medium, fresh, settings = SETS[kind]
    cwd = kipo.cwd
    settings(cwd)
    make_tree(cwd)
    if kind == "floppies":
        (cwd / medium).write_bytes(b"")
        os.truncate(cwd / medium, DISK)
    script(cwd / "change.sh", 'mv %s vol$(($(cat volno) - 1)) && %s' % (medium, fresh))
    kipo("-cM", "-F", "./change.sh", "--volno-file", "volno", "-f", device, "tree", check=0)
    last = int((cwd / "volno").read_text())
    os.rename(cwd / medium, cwd / ("vol%d" % last))
    assert last >= 3
    if kind == "tapes":
        # Each tape holds one tape file, ended by the filemark of its close.
        for n in range(1, last + 1):
            objects = read_image((cwd / ("vol%d" % n)).read_bytes())
            assert objects[-1] is MARK and MARK not in objects[:-1], n

    script(cwd / "load.sh", "cp vol$(cat volno) %s" % medium)
    out = cwd / "out"
    out.mkdir()
    for command in ("-x", "-d"):
        (cwd / "volno").unlink()
        (cwd / medium).write_bytes((cwd / "vol1").read_bytes())
        run = kipo(command + "M", "-F", "./load.sh", "--volno-file", "volno", "-f", device,
                   "-C", "out", check=0)
        assert run.stderr == b"", command
    for name in ("a", "b"):
        assert (out / "tree" / name).read_bytes() == (cwd / "tree" / name).read_bytes()
