"""Hostile archives and hostile trees for extraction: names that pass
through symbolic links (found on disk or made by the run), entries in the
way of a member (links, a dangling link, FIFOs, sockets, devices), the
archive itself and settings files as targets, hard links, mangled renames
and incremental restores through links, sparse maps that would take the
records of the member behind them, and members too large to be held.

Each row is extracted in a fresh directory "work" beside a directory
"outside"; links into outside are relative, so the rows can name them. A
row states the whole of work afterwards, the exit status and the messages;
every row also checks that nothing outside changed (unless the row says
what -P changes there) and that the archive is intact byte for byte."""
import os
import pathlib
import socket
import stat
import subprocess
import sys

import pytest

from archives import archive, data_records, header, member, sparse_member, write
from conftest import KIPO, faults

SECRET = b"secret"
INI = b"[ORV TAR]\nDefaultDevice=/dev/ct\n"
ARCHIVE = object()  # in a work state: the archive's own bytes
ANY_FILE = ("file", ...)


def F(data):
    return ("file", data)


def L(target):
    return ("link", target)


DIR = ("dir",)


# --- looking at trees -------------------------------------------------------

def entry(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return L(os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return DIR
    if stat.S_ISREG(st.st_mode):
        return F(pathlib.Path(path).read_bytes())
    if stat.S_ISFIFO(st.st_mode):
        return ("fifo",)
    if stat.S_ISSOCK(st.st_mode):
        return ("socket",)
    return ("device",)


def state(root, leave_out=()):
    """Every entry below root, links not followed."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel not in leave_out:
                found[rel] = entry(path)
    return found


def matches(found, expected, archive_bytes):
    if set(found) != set(expected):
        return False
    for name, want in expected.items():
        if want is ARCHIVE:
            want = F(archive_bytes)
        if want == ANY_FILE:
            if found[name][0] != "file":
                return False
        elif found[name] != want:
            return False
    return True


# --- hostile trees ----------------------------------------------------------

def links(**pairs):
    """A tree of symbolic links: name=target (a "__" in a name is a "/")."""
    def make(work):
        for name, target in pairs.items():
            path = work / name.replace("__", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(target, path)
    return make


def fifo(work):
    os.mkfifo(work / "f")


def unix_socket(work):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(work / "f"))


def device(work):
    os.mknod(work / "f", stat.S_IFCHR | 0o600, os.makedev(1, 3))


def restore_tree(work):
    write(work / "v" / "keep", b"k")
    os.symlink("../../outside/dir", work / "v" / "lnk")
    (work / "v" / "sub").mkdir()
    os.symlink("../../../outside/secret", work / "v" / "sub" / "deep")


def archive_alias(kind):
    def make(work):
        if kind == "hard":
            os.link(work / "a.tar", work / "alias")
        else:
            os.symlink("a.tar", work / "alias")
    return make


# --- hostile members ----------------------------------------------------------

def hard_link(name, target):
    return header(name, type=b"1", linkname=target)


def mangled(text):
    return member("names", text, type=b"N")


def contents(name, entries):
    """A directory-contents member of an incremental dump."""
    return member(name, b"".join(e.encode() + b"\0" for e in entries) + b"\0",
                  type=b"D", mode=0o755)


def link_msg(name, link):
    return b"kipo: %s: %s is a symbolic link; not extracted\n" % (name, link)


def settings_msg(name):
    return (b"kipo: %s: not extracted: a settings file from an archive would change "
            b"later runs in this directory; use -P\n" % name)


TINY = [(i * 1000, bytes([65 + i]) * 100) for i in range(6)]
SPARSE_MSG = b"kipo: Sparse map of sp does not describe its data; the rest is passed over\n"


class Row:
    def __init__(self, members, work, args=("xf",), tree=None, status=0, stderr=b"",
                 outside=None, in_work=False, env=None, listed=None, stdout=None,
                 check=None):
        self.members = members
        self.work = work
        self.args = args
        self.tree = tree
        self.status = status
        self.stderr = stderr
        self.outside = outside or {}  # what changes outside: name -> entry, None if gone
        self.in_work = in_work  # the archive lies in the extraction directory
        self.env = env
        self.listed = listed  # the names the listing shows, when the row checks them
        self.stdout = stdout
        self.check = check


def same_inode(a, b):
    return lambda work: os.stat(work / a).st_ino == os.stat(work / b).st_ino


ROWS = [
    # Symbolic links as directories on a member's path.
    pytest.param(Row(
        [member("link/x", b"evil"), member("link/dir/inner", b"evil"), member("fine", b"ok")],
        {"link": L("../outside"), "fine": F(b"ok")}, tree=links(link="../outside"), status=2,
        stderr=link_msg(b"link/x", b"link") + link_msg(b"link/dir/inner", b"link")),
        id="link-on-the-path"),
    pytest.param(Row(
        [member("d/sub/new/x", b"evil")],
        {"d": DIR, "d/sub": L("../../outside")}, tree=links(d__sub="../../outside"),
        status=1, stderr=link_msg(b"d/sub/new/x", b"d/sub")),
        id="link-deeper-on-the-path"),
    # Entries in the way of a member are replaced, never opened.
    pytest.param(Row([member("f", b"mine")], {"f": F(b"mine")},
                     tree=links(f="../outside/secret")),
                 id="link-to-an-outside-file"),
    pytest.param(Row([member("f", b"mine")], {"f": F(b"mine")},
                     tree=links(f="../outside/new")),
                 id="dangling-link"),
    pytest.param(Row([member("f", b"mine")], {"f": F(b"mine")}, tree=fifo), id="fifo"),
    pytest.param(Row([member("f", b"mine")], {"f": F(b"mine")}, tree=unix_socket),
                 id="socket"),
    pytest.param(Row([member("f", b"mine")], {"f": F(b"mine")}, tree=device), id="device"),
    pytest.param(Row([member("f/", type=b"5"), member("f/x", b"x")], {"f": DIR, "f/x": F(b"x")},
                     tree=fifo),
                 id="fifo-in-place-of-a-directory"),
    pytest.param(Row([member("f", b"mine")], {"f": L("../outside/secret")}, args=("xkf",),
                     tree=links(f="../outside/secret"), status=1,
                     stderr=b"kipo: Could not create file f : File exists\n"),
                 id="keep-old-files-keeps-the-link"),
    # Hard links: both names are walked, and neither is ever followed.
    pytest.param(Row(
        [hard_link("hl", "link/secret"), member("hl", b"mine")],
        {"link": L("../outside"), "hl": F(b"mine")}, tree=links(link="../outside"), status=1,
        stderr=b"kipo: hl: link target link/secret: link is a symbolic link; not extracted\n"),
        id="hard-link-target-through-a-link"),
    pytest.param(Row(
        [member("t", b"t"), hard_link("link/hl", "t")],
        {"link": L("../outside"), "t": F(b"t")}, tree=links(link="../outside"), status=1,
        stderr=link_msg(b"link/hl", b"link")),
        id="hard-link-name-through-a-link"),
    pytest.param(Row(
        [member("t", b"t"), hard_link("hl", "t")], {"t": F(b"t"), "hl": F(b"t")},
        tree=links(hl="../outside/secret"), check=same_inode("hl", "t")),
        id="hard-link-onto-a-link"),
    pytest.param(Row(
        # The hard link made of an existing link is a link too: the run
        # itself made it, and it is refused on a path all the same.
        [hard_link("l2", "l"), member("l2/x", b"evil"), member("l2", b"mine")],
        {"l": L("../outside"), "l2": F(b"mine")}, tree=links(l="../outside"), status=1,
        stderr=link_msg(b"l2/x", b"l2")),
        id="link-made-by-the-run"),
    pytest.param(Row(
        [member("t", b"t"), hard_link("hl", "t")], {"t": F(b"t"), "hl": F(b"t")},
        env=faults(KIPO_FAIL_LINK="hl:1"),
        stderr=b"kipo: t: cannot link to hl, copying instead\n"),
        id="hard-link-copied-where-links-are-refused"),
    pytest.param(Row(
        [hard_link("hl", "t")], {"t": L("../outside/secret")},
        tree=links(t="../outside/secret"), env=faults(KIPO_FAIL_LINK="hl:1"), status=1,
        stderr=b"kipo: t: cannot link to hl, copying instead\n"
               b"kipo: Could not link hl to t : Too many levels of symbolic links\n"),
        id="copy-for-a-hard-link-never-reads-through-a-link"),
    # Directories, and the restore of incremental dumps.
    pytest.param(Row([member("link/", type=b"5")], {"link": L("../outside/dir")},
                     tree=links(link="../outside/dir"), status=1,
                     stderr=link_msg(b"link", b"link")),
                 id="directory-member-that-is-a-link"),
    pytest.param(Row([contents("link/", [])], {"link": L("../outside/dir")},
                     args=("-x", "-G", "-f"), tree=links(link="../outside/dir"), status=1,
                     stderr=link_msg(b"link", b"link")),
                 id="restore-of-a-link"),
    pytest.param(Row([contents("l/dir/", [])], {"l": L("../outside")},
                     args=("-x", "-G", "-f"), tree=links(l="../outside"), status=1,
                     stderr=link_msg(b"l/dir", b"l")),
                 id="restore-below-a-link"),
    pytest.param(Row([contents("v/", ["Ykeep"])], {"v": DIR, "v/keep": F(b"k")},
                     args=("-x", "-G", "-f"), tree=restore_tree),
                 id="restore-removes-links-not-what-they-name"),
    # The archive itself is never a member's target.
    pytest.param(Row([member("a.tar", b"overwrite"), member("after", b"after")],
                     {"after": F(b"after")}, in_work=True, status=1,
                     stderr=b"kipo: a.tar is the archive; not extracted\n"),
                 id="the-archive-in-the-extraction-directory"),
    pytest.param(Row([member("a.tar", b"overwrite"), member("after", b"after")],
                     {"after": F(b"after")}, args=("xPf",), in_work=True, status=1,
                     stderr=b"kipo: a.tar is the archive; not extracted\n"),
                 id="the-archive-under-P"),
    pytest.param(Row([member("alias", b"x")], {"alias": ARCHIVE}, in_work=True,
                     tree=archive_alias("hard"), status=1,
                     stderr=b"kipo: alias is the archive; not extracted\n"),
                 id="the-archive-under-another-name"),
    pytest.param(Row([member("alias", b"x")], {"alias": F(b"x")}, in_work=True,
                     tree=archive_alias("symbolic")),
                 id="a-link-to-the-archive-is-replaced"),
    # Settings files.
    pytest.param(Row(
        [member("x", b"x"), member("KIPO.INI", INI), member("kipo.ini", INI),
         member("sub/Kipo.Ini", INI), hard_link("KiPo.InI", "x"),
         member("kipo.ini.txt", b"fine")],
        {"x": F(b"x"), "kipo.ini.txt": F(b"fine")}, status=4,
        stderr=settings_msg(b"KIPO.INI") + settings_msg(b"kipo.ini") +
        settings_msg(b"sub/Kipo.Ini") + settings_msg(b"KiPo.InI")),
        id="settings-files"),
    pytest.param(Row([member("KIPO.INI", INI)], {}, args=("xOf",), stdout=INI),
                 id="settings-file-to-standard-output"),
    pytest.param(Row([member("KIPO.INI", INI)], {"KIPO.INI": F(INI)}, args=("xPf",)),
                 id="settings-file-under-P"),
    # Mangled names: both names of a rename are walked like member names.
    pytest.param(Row([member("short", b"s"), mangled(b"Rename short to link/long\n")],
                     {"link": L("../outside"), "short": F(b"s")},
                     tree=links(link="../outside"), status=1,
                     stderr=b"kipo: Can't rename short to link/long: link is a symbolic link\n"),
                 id="rename-into-a-link"),
    pytest.param(Row([mangled(b"Rename link/secret to stolen\n")],
                     {"link": L("../outside")}, tree=links(link="../outside"), status=1,
                     stderr=b"kipo: Can't rename link/secret to stolen: "
                            b"link is a symbolic link\n"),
                 id="rename-out-of-a-link"),
    pytest.param(Row([member("short", b"s"), mangled(b"Rename short to a.tar\n"),
                      member("after", b"after")],
                     {"short": F(b"s"), "after": F(b"after")}, in_work=True, status=1,
                     stderr=b"kipo: a.tar is the archive; not extracted\n"),
                 id="rename-onto-the-archive"),
    pytest.param(Row([member("short", b"s"), mangled(b"Rename short to kipo.INI\n")],
                     {"short": F(b"s")}, status=1, stderr=settings_msg(b"kipo.INI")),
                 id="rename-onto-a-settings-file"),
    # Sparse members take the records the listing passes over, whatever
    # their map says, so the member behind them is always read.
    pytest.param(Row([sparse_member("sp", TINY, 6000, pad_each=False),
                      member("hidden", b"hidden"), member("after", b"after")],
                     {"sp": ANY_FILE, "hidden": F(b"hidden"), "after": F(b"after")},
                     listed=["sp", "hidden", "after"]),
                 id="sparse-map-of-a-record-per-tiny-fragment"),
    pytest.param(Row([header("sp", type=b"S", size=1536, sparse=[(0, 10), (100, 10)],
                             real_size=200) + data_records(b"x" * 1536),
                      member("hidden", b"hidden"), member("after", b"after")],
                     {"sp": ANY_FILE, "hidden": F(b"hidden"), "after": F(b"after")},
                     listed=["sp", "hidden", "after"], status=1, stderr=SPARSE_MSG),
                 id="sparse-map-that-ends-early"),
    # Under -P the names are used as they stand.
    pytest.param(Row([member("link/x", b"x")], {"link": L("../outside")}, args=("xPf",),
                     tree=links(link="../outside"), outside={"x": F(b"x")}),
                 id="link-on-the-path-under-P"),
    pytest.param(Row([member("f", b"mine")], {"f": L("../outside/secret")}, args=("xPf",),
                     tree=links(f="../outside/secret"), outside={"secret": F(b"mine")}),
                 id="link-to-an-outside-file-under-P"),
    pytest.param(Row([contents("link/", [])], {"link": L("../outside/dir")},
                     args=("-x", "-P", "-G", "-f"), tree=links(link="../outside/dir"),
                     outside={"dir/inner": None}),
                 id="restore-of-a-link-under-P"),
    pytest.param(Row([member("short", b"s"), mangled(b"Rename short to link/long\n")],
                     {"link": L("../outside")}, args=("xPf",), tree=links(link="../outside"),
                     outside={"long": F(b"s")}),
                 id="rename-into-a-link-under-P"),
]


@pytest.mark.parametrize("row", ROWS)
def test_hostile(kipo, tmp_path, row):
    work = tmp_path / "work"
    outside = tmp_path / "outside"
    work.mkdir()
    write(outside / "secret", SECRET)
    write(outside / "dir" / "inner", b"inner")
    data = archive(*row.members)
    where = (work if row.in_work else tmp_path) / "a.tar"
    where.write_bytes(data)
    if row.tree:
        row.tree(work)
    expected_outside = state(outside)
    for name, now in row.outside.items():
        if now is None:
            del expected_outside[name]
        else:
            expected_outside[name] = now
    run = kipo(*row.args, "a.tar" if row.in_work else "../a.tar", cwd=work, env=row.env)
    assert (run.returncode, run.stderr) == (row.status, row.stderr)
    assert where.read_bytes() == data
    assert state(outside) == expected_outside
    found = state(work, leave_out={"a.tar"} if row.in_work else ())
    assert matches(found, row.work, data), found
    if row.stdout is not None:
        assert run.stdout == row.stdout
    if row.listed is not None:
        listing = kipo("tf", str(where), check=0)
        assert listing.stdout.decode().splitlines() == row.listed
    if row.check:
        assert row.check(work)


# --- members too large to be held ---------------------------------------------

GIB = 1 << 30


def peak_memory_of(kipo, *args, cwd):
    """Runs kipo in a Python of its own that reports the largest resident
    size of its child; returns kipo's status, that size in kilobytes and
    kipo's standard error."""
    probe = ("import resource, subprocess, sys\n"
             "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
             "sys.stderr.buffer.write(r.stderr)\n"
             "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    run = kipo.run_program(sys.executable, "-c", probe, KIPO, *args, cwd=cwd)
    status, peak = run.stdout.split()
    return int(status), int(peak), run.stderr


@pytest.mark.parametrize("type,args,message", [
    (b"N", ("xf",), b"kipo: big: mangled names of %d bytes are more than 16 MiB; not used\n"),
    (b"D", ("-x", "-G", "-f"),
     b"kipo: big/: directory contents of %d bytes are more than 16 MiB; not used\n"),
])
def test_members_too_large_to_hold_are_passed_over(kipo, tmp_path, type, args, message):
    work = tmp_path / "work"
    write(work / "big" / "keep", b"k")
    name = "big/" if type == b"D" else "big"
    # The gigabyte of data is a hole in the archive file: nothing is stored.
    with open(tmp_path / "a.tar", "wb") as f:
        f.write(header(name, type=type, size=GIB, mode=0o755))
        f.seek(GIB, os.SEEK_CUR)
        f.write(archive(member("after", b"after")))
    status, peak, stderr = peak_memory_of(kipo, *args, "../a.tar", cwd=work)
    assert (status, stderr) == (1, message % GIB)
    assert peak < 256 * 1024
    assert (work / "after").read_bytes() == b"after"
    assert (work / "big" / "keep").read_bytes() == b"k"


# --- archives that end inside a member ------------------------------------------

EOF_MSG = b"kipo: Unexpected EOF on archive file\n"
PIECE = bytes(range(256)) * 8  # 2048 bytes


def cut(whole, records):
    """A member whose archive ends after the header and that many records."""
    return whole[:512 * (records + 1)]


@pytest.mark.parametrize("args,tail,message,left", [
    pytest.param(("xf",), cut(member("last", PIECE * 3), 3), EOF_MSG, PIECE[:1536],
                 id="file"),
    pytest.param(("xOf",), cut(member("last", PIECE * 3), 3), EOF_MSG, None,
                 id="file-to-standard-output"),
    pytest.param(("xf",), cut(sparse_member("last", [(0, PIECE), (8192, PIECE)], 10240), 5),
                 EOF_MSG, PIECE + bytes(6144) + PIECE[:512], id="sparse"),
    pytest.param(("xf",), cut(mangled(b"Rename first to gone\n" * 100), 1),
                 b"kipo: Unexpected EOF in mangled names!\n", None, id="mangled-names"),
    pytest.param(("-x", "-G", "-f"), cut(contents("v/", ["Ykeep"] + ["Yx" * 200] * 20), 2),
                 b"kipo: Unexpected EOF in archive\n\n", None, id="directory-contents"),
])
def test_an_archive_cut_inside_a_member_ends_with_status_3(kipo, tmp_path, args, tail,
                                                          message, left):
    work = tmp_path / "work"
    write(work / "v" / "keep", b"k")
    write(work / "v" / "other", b"o")
    (tmp_path / "a.tar").write_bytes(member("first", b"whole") + tail)
    run = kipo(*args, "../a.tar", cwd=work)
    assert (run.returncode, run.stderr) == (3, message)
    if "O" in args[0]:
        assert run.stdout == b"whole" + PIECE[:1536]
    else:
        assert (work / "first").read_bytes() == b"whole"
    # Nothing is deleted on the word of a contents text cut short.
    assert sorted(os.listdir(work / "v")) == ["keep", "other"]
    if left is not None:
        assert (work / "last").read_bytes() == left
        # What the cut file holds is not the member: it does not get the
        # member's time, so compare and update see it differs.
        assert os.stat(work / "last").st_mtime > 10**9 + 10**8
    else:
        assert not (work / "last").exists()
