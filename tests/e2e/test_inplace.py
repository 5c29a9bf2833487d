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
    """(name, data) of every member, as Python's tarfile reads them."""
    with tarfile.open(path, ignore_zeros=ignore_zeros) as tf:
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
