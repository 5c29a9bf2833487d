"""Archives of the other archivers on this machine read by kipo, and kipo's
archives read by them. One generated tree (long and deep names, names that
are not ASCII, hard and symbolic links, an empty directory, directories of
modes 01777 and 02775, times before 1970 and after 2038) is archived by
bsdtar in its default format and as ustar, pax and v7, by busybox tar, by
Python's tarfile as USTAR and PAX, and by pax as ustar and tar. What each
archive holds is what tarfile reads from it (a format that cannot hold an
entry leaves it out, or its tool refuses it); kipo must list the same names,
extract the same bytes, modes, times and links, and compare clean. The other
way, an archive kipo writes of the tree is read back by tarfile and
extracted by bsdtar with the values the files have.

A tool that is not installed skips its rows with the reason."""
import os
import pathlib
import shutil
import stat
import subprocess
import tarfile

import pytest

from archives import listed_name
from conftest import KIPO

T = 1_000_000_000          # 2001
BEFORE_1970 = -100_000_000  # 1966
AFTER_2038 = 2**31 + 10_000_000


# --- the tree ----------------------------------------------------------------

DEEP = "deep/" + "/".join("level%02d" % i for i in range(12)) + "/leaf.txt"
LONG = "long/" + "n" * 120


def make_tree(root):
    """The tree every archiver gets, with fixed times; directories get theirs
    last, once their contents are in."""
    files = {
        "plain": (b"plain data\n" * 100, 0o644, T),
        "exec.sh": (b"#!/bin/sh\necho hi\n", 0o755, T + 1),
        "caf\u00e9.txt": (b"coffee", 0o644, T + 2),
        "\u65e5\u672c/\u540d\u524d.txt": (b"name", 0o600, T + 3),
        DEEP: (b"deep down", 0o644, T + 4),
        LONG: (b"long name", 0o644, T + 5),
        "old": (b"before 1970", 0o644, BEFORE_1970),
        "late": (b"after 2038", 0o644, AFTER_2038),
        "setgid/inside": (b"in a shared directory", 0o664, T + 6),
        "empty.dat": (b"", 0o644, T + 7),
    }
    for name, (data, mode, mtime) in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)
        os.utime(path, (mtime, mtime))
    os.link(root / "plain", root / "hard")
    os.symlink("plain", root / "sym")
    os.symlink("../plain", root / "setgid" / "up")
    (root / "empty").mkdir()
    (root / "sticky").mkdir()
    (root / "sticky").chmod(0o1777)
    (root / "setgid").chmod(0o2775)
    for sub in (root / "sym", root / "setgid" / "up"):
        os.utime(sub, (T + 8, T + 8), follow_symlinks=False)
    dirs = sorted((p for p in root.rglob("*") if p.is_dir() and not p.is_symlink()),
                  key=lambda p: -len(p.parts))
    for i, d in enumerate(dirs + [root]):
        os.utime(d, (T + 100 + i, T + 100 + i))


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    make_tree(root)
    return root


# --- the archivers -------------------------------------------------------------

def need(program):
    if not shutil.which(program):
        pytest.skip("%s is not installed (Debian's %s)" % (program, {
            "bsdtar": "libarchive-tools", "busybox": "busybox", "pax": "pax"}[program]))


def bsdtar(fmt=None):
    def write(src, out):
        need("bsdtar")
        subprocess.run(["bsdtar", "-c", "-f", str(out)] + (["--format", fmt] if fmt else [])
                       + ["-C", str(src), "."], capture_output=True)
    return write


def busybox(src, out):
    need("busybox")
    subprocess.run(["busybox", "tar", "-c", "-f", str(out), "-C", str(src), "."],
                   capture_output=True)


def pax(fmt):
    def write(src, out):
        need("pax")
        subprocess.run(["pax", "-w", "-x", fmt, "-f", str(out), "."], cwd=src,
                       capture_output=True)
    return write


def python_tarfile(fmt):
    def write(src, out):
        with tarfile.open(out, "w", format=fmt) as t:
            for path in [src] + sorted(src.rglob("*")):
                try:
                    t.add(path, arcname=os.path.relpath(path, src), recursive=False)
                except ValueError:
                    pass  # a value the format cannot hold
    return write


WRITERS = {
    "bsdtar": bsdtar(),
    "bsdtar-ustar": bsdtar("ustar"),
    "bsdtar-pax": bsdtar("pax"),
    "bsdtar-v7": bsdtar("v7"),
    "busybox": busybox,
    "tarfile-ustar": python_tarfile(tarfile.USTAR_FORMAT),
    "tarfile-pax": python_tarfile(tarfile.PAX_FORMAT),
    "pax-ustar": pax("ustar"),
    "pax-tar": pax("tar"),
}


# --- what an archive holds, as tarfile reads it ------------------------------

def plain(name):
    """A member name without "./" in front and "/" behind; "." for the top."""
    while name.startswith("./"):
        name = name[2:]
    name = name.rstrip("/")
    return name or "."


def as_bytes(name):
    return name.encode("utf-8", "surrogateescape")


def held(archive):
    """name -> (tarfile's member, its data or None), for every member."""
    with tarfile.open(archive, encoding="utf-8", errors="surrogateescape") as t:
        return {plain(m.name): (m, t.extractfile(m).read() if m.isreg() else None)
                for m in t.getmembers()}


def kipo(*args, cwd):
    return subprocess.run([KIPO, *args], cwd=cwd, capture_output=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "USER": "tester",
                               "HOME": str(cwd), "LC_ALL": "C",
                               "ASAN_OPTIONS": "detect_leaks=0"})


def entry_faults(root, name, m, data):
    """What differs between the member m (with its data) and what stands at
    root/name."""
    path = root / as_bytes(name).decode("utf-8", "surrogateescape")
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return ["missing"]
    faults = []
    if m.issym():
        if not stat.S_ISLNK(st.st_mode):
            return ["not a symbolic link"]
        if os.readlink(path) != m.linkname:
            faults.append("link target %r" % os.readlink(path))
        return faults
    if m.islnk():
        target = root / plain(m.linkname)
        if not target.exists() or not os.path.samestat(st, os.stat(target)):
            faults.append("not a hard link to %s" % m.linkname)
        return faults
    if m.isdir() != stat.S_ISDIR(st.st_mode):
        return ["type"]
    if m.isreg() and path.read_bytes() != data:
        faults.append("data")
    if stat.S_IMODE(st.st_mode) != m.mode & 0o7777:
        faults.append("mode %o, not %o" % (stat.S_IMODE(st.st_mode), m.mode & 0o7777))
    if int(st.st_mtime) != int(m.mtime):
        faults.append("mtime %d, not %d" % (st.st_mtime, m.mtime))
    return faults


# --- other archivers' archives read by kipo ------------------------------------

@pytest.mark.parametrize("writer", WRITERS)
def test_kipo_reads_what_others_write(tmp_path, tree, writer):
    archive = tmp_path / "a.tar"
    WRITERS[writer](tree, archive)
    if not archive.exists() or archive.stat().st_size == 0:
        pytest.fail("%s wrote no archive" % writer)
    members = held(archive)

    listed = kipo("tf", str(archive), cwd=tmp_path)
    assert listed.returncode == 0, listed.stderr
    names = {plain(line.decode("latin-1")) for line in listed.stdout.splitlines()}
    assert names == {plain(listed_name(as_bytes(n)).decode("latin-1")) for n in members}

    out = tmp_path / "out"
    out.mkdir()
    extracted = kipo("xpf", str(archive), cwd=out)
    assert extracted.returncode == 0, extracted.stderr
    faults = {name: f for name, (m, data) in members.items() if name != "."
              for f in [entry_faults(out, name, m, data)] if f}
    assert faults == {}

    compared = kipo("df", str(archive), cwd=out)
    assert (compared.returncode, compared.stdout, compared.stderr) == (0, b"", b"")


# --- kipo's archives read by the others ----------------------------------------

def on_disk(root):
    """name -> status (links followed, as kipo archives them) of the tree."""
    found = {}
    for path in [root] + sorted(root.rglob("*")):
        found[plain(os.path.relpath(path, root))] = os.stat(path)
    return found


def test_tarfile_reads_what_kipo_writes(tmp_path, tree):
    made = kipo("cf", str(tmp_path / "k.tar"), ".", cwd=tree)
    assert made.returncode == 0, made.stderr
    files = on_disk(tree)
    with tarfile.open(tmp_path / "k.tar", encoding="utf-8", errors="surrogateescape") as t:
        members = {plain(m.name): m for m in t.getmembers()}
        assert set(members) == set(files)
        for name, m in members.items():
            st = files[name]
            assert m.mode & 0o7777 == stat.S_IMODE(st.st_mode), name
            assert int(m.mtime) == int(st.st_mtime), name
            if m.isreg():
                data = (tree / name).read_bytes()
                assert t.extractfile(m).read() == data, name


def test_bsdtar_extracts_what_kipo_writes(tmp_path, tree):
    need("bsdtar")
    assert kipo("cf", str(tmp_path / "k.tar"), ".", cwd=tree).returncode == 0
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(["bsdtar", "-x", "-p", "-f", str(tmp_path / "k.tar")], cwd=out,
                          capture_output=True)
    assert done.returncode == 0, done.stderr
    for name, st in on_disk(tree).items():
        path = out / name
        got = os.stat(path)
        assert stat.S_IMODE(got.st_mode) == stat.S_IMODE(st.st_mode), name
        if name != ".":  # bsdtar leaves the time of the directory it extracts into alone
            assert int(got.st_mtime) == int(st.st_mtime), name
        if stat.S_ISREG(st.st_mode):
            assert path.read_bytes() == (tree / name).read_bytes(), name
