"""Incremental dumps: a level-0 dump with a snapshot file, changes to the
tree, a level-1 dump holding only the changes and the directory-contents
members, and the restore of both levels, which deletes what was removed in
between. Also the snapshot file's format and failures, -G without one, the
reference dates, listing and comparing, and deletion that never reaches
outside the directory being restored."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

import archives
from conftest import KIPO

OLD_TIME = 1_000_000_000  # 2001-09-09


def write(path, data=b"", mtime=None):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def next_second():
    """Waits until the clock's second changes, so that what was made before
    is older than the next run's start."""
    time.sleep(1.05 - time.time() % 1)


def read_members(data):
    """(name, typeflag, size, data) of every member, read header by header;
    a directory of type 5 carries no data."""
    out, pos = [], 0
    while pos + 512 <= len(data):
        rec = data[pos:pos + 512]
        if rec == bytes(512):
            break
        size = int(rec[124:136].strip(b" \0") or b"0", 8)
        typeflag = rec[156:157]
        name = rec[:100].split(b"\0")[0].decode()
        pos += 512
        if typeflag == b"5":
            size = 0
        out.append((name, typeflag, size, data[pos:pos + size]))
        pos += (size + 511) // 512 * 512
    return out


def contents_of(members, name):
    """The entries of the directory-contents member name."""
    (data,) = [d for n, t, _, d in members if n == name and t == b"D"]
    assert data.endswith(b"\0"), name
    return [e.decode() for e in data[:-1].split(b"\0") if e] if data != b"\0" else []


def files_of(members):
    return sorted(n for n, t, _, _ in members if t != b"D")


def snapshot_lines(path):
    text = pathlib.Path(path).read_text()
    assert text.endswith("\n")
    return text[:-1].split("\n")


def tree_state(root):
    """Every path below root with its kind and, for files, its bytes."""
    state = {}
    for p in sorted(pathlib.Path(root).rglob("*")):
        rel = str(p.relative_to(root))
        state[rel] = "dir" if p.is_dir() else p.read_bytes()
    return state


def header(name, typeflag, size, mode=0o755):
    """A header record built byte by byte in the new format."""
    h = bytearray(512)
    raw = name.encode()
    h[0:len(raw)] = raw
    h[100:108] = b"%07o\0" % mode
    h[108:116] = b"%07o\0" % 0
    h[116:124] = b"%07o\0" % 0
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % OLD_TIME
    h[156:157] = typeflag
    h[257:265] = b"ustar  \0"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def dump_dir_member(name, entries, typeflag=b"D"):
    data = b"".join(e.encode() + b"\0" for e in entries) + b"\0"
    return header(name, typeflag, len(data)) + data + bytes(-len(data) % 512)


def archive_of(*members):
    body = b"".join(members) + bytes(1024)
    return body + bytes(-len(body) % 10240)


# ---------------------------------------------------------------------------
# Level 0 and level 1


def make_level0_tree(root):
    top = root / "top"
    write(top / "keep.txt", b"unchanged")
    write(top / "mod.txt", b"before")
    write(top / "gone.txt", b"removed later")
    write(top / "old.txt", b"renamed later")
    write(top / "sub" / "deep.txt", b"deep")
    write(top / "sub" / "gone_dir" / "x", b"x")
    write(top / "olddir" / "inner.txt", b"inner")
    (top / "empty").mkdir()
    return top


def change_tree(top):
    write(top / "mod.txt", b"after, and longer")
    (top / "gone.txt").unlink()
    (top / "old.txt").rename(top / "renamed.txt")
    shutil.rmtree(top / "sub" / "gone_dir")
    (top / "olddir").rename(top / "newdir")
    write(top / "new.txt", b"new")
    write(top / "newsub" / "f", b"f")


def test_level0_then_level1_restore_the_changed_tree(kipo, tmp_path):
    src = tmp_path / "src"
    top = make_level0_tree(src)
    next_second()
    before = int(time.time())
    kipo("-c", "-g", "../snap", "-f", "../l0.tar", "top", cwd=src, check=0)
    after = int(time.time())

    level0 = read_members((tmp_path / "l0.tar").read_bytes())
    assert files_of(level0) == ["top/gone.txt", "top/keep.txt", "top/mod.txt", "top/old.txt",
                                "top/olddir/inner.txt", "top/sub/deep.txt",
                                "top/sub/gone_dir/x"]
    # The directories come first, each with its contents, in name order.
    assert [n for n, t, _, _ in level0 if t == b"D"] == [
        "top/", "top/empty/", "top/olddir/", "top/sub/", "top/sub/gone_dir/"]
    assert contents_of(level0, "top/") == ["Dempty", "Ygone.txt", "Ykeep.txt", "Ymod.txt",
                                           "Yold.txt", "Dolddir", "Dsub"]
    assert contents_of(level0, "top/empty/") == []
    assert [s for n, _, s, _ in level0 if n == "top/empty/"] == [1]

    # The snapshot: the run's start time, then every directory met below
    # the name, with its device and inode number.
    lines = snapshot_lines(tmp_path / "snap")
    assert before <= int(lines[0]) <= after
    dirs = {}
    for line in lines[1:]:
        dev, ino, name = line.split(" ", 2)
        dirs[name] = (int(dev), int(ino))
    assert set(dirs) == {"top/empty", "top/olddir", "top/sub", "top/sub/gone_dir"}
    for name, ids in dirs.items():
        st = os.stat(src / name)
        assert ids == (st.st_dev, st.st_ino), name

    change_tree(top)
    proc = kipo("-c", "-v", "-g", "../snap", "-f", "../l1.tar", "top", cwd=src, check=0)
    assert b"kipo: Directory top/newdir is new\n" in proc.stderr
    assert b"kipo: Directory top/newsub is new\n" in proc.stderr

    level1 = read_members((tmp_path / "l1.tar").read_bytes())
    assert files_of(level1) == ["top/mod.txt", "top/new.txt", "top/newdir/inner.txt",
                                "top/newsub/f", "top/renamed.txt"]
    assert contents_of(level1, "top/") == [
        "Dempty", "Nkeep.txt", "Ymod.txt", "Ynew.txt", "Dnewdir", "Dnewsub", "Yrenamed.txt",
        "Dsub"]
    assert contents_of(level1, "top/sub/") == ["Ndeep.txt"]
    # Directories that are gone leave the snapshot; new ones enter it.
    names = {line.split(" ", 2)[2] for line in snapshot_lines(tmp_path / "snap")[1:]}
    assert names == {"top/empty", "top/newdir", "top/newsub", "top/sub"}

    out = tmp_path / "out"
    out.mkdir()
    kipo("-x", "-G", "-f", "../l0.tar", cwd=out, check=0)
    assert tree_state(out / "top") == {
        "empty": "dir", "gone.txt": b"removed later", "keep.txt": b"unchanged",
        "mod.txt": b"before", "old.txt": b"renamed later", "olddir": "dir",
        "olddir/inner.txt": b"inner", "sub": "dir", "sub/deep.txt": b"deep",
        "sub/gone_dir": "dir", "sub/gone_dir/x": b"x"}
    proc = kipo("-x", "-v", "-G", "-f", "../l1.tar", cwd=out, check=0)
    assert tree_state(out / "top") == tree_state(top)
    deleted = sorted(line for line in proc.stdout.decode().splitlines()
                     if line.startswith("kipo: deleting "))
    assert deleted == ["kipo: deleting top/gone.txt", "kipo: deleting top/old.txt",
                       "kipo: deleting top/olddir", "kipo: deleting top/sub/gone_dir"]


def test_replaced_directory_is_noticed_by_its_inode(kipo, tmp_path):
    write(tmp_path / "top" / "d" / "old", b"old")
    next_second()
    kipo("-c", "-g", "snap", "-f", "l0.tar", "top", check=0)
    # A new directory of the same name, made while the old one still holds
    # its inode number.
    (tmp_path / "top" / "d").rename(tmp_path / "was_d")
    write(tmp_path / "top" / "d" / "old", b"old")
    os.utime(tmp_path / "top" / "d" / "old", (OLD_TIME, OLD_TIME))
    shutil.rmtree(tmp_path / "was_d")
    proc = kipo("-c", "-v", "-g", "snap", "-f", "l1.tar", "top", check=0)
    assert b"kipo: directory top/d has been renamed.\n" in proc.stderr
    level1 = read_members((tmp_path / "l1.tar").read_bytes())
    assert files_of(level1) == ["top/d/old"]


def test_unchanged_second_run_archives_only_directories(kipo, tmp_path):
    write(tmp_path / "top" / "a" / "f", b"f")
    write(tmp_path / "top" / "g", b"g")
    next_second()
    kipo("-c", "-g", "snap", "-f", "l0.tar", "top", check=0)
    kipo("-c", "-g", "snap", "-f", "l1.tar", "top", check=0)
    level1 = read_members((tmp_path / "l1.tar").read_bytes())
    assert files_of(level1) == []
    assert contents_of(level1, "top/") == ["Da", "Ng"]
    assert contents_of(level1, "top/a/") == ["Nf"]


# ---------------------------------------------------------------------------
# Without a snapshot, reference dates, selections


def test_incremental_without_snapshot_archives_everything(kipo, tmp_path):
    write(tmp_path / "top" / "a" / "f", b"f", mtime=OLD_TIME)
    write(tmp_path / "top" / "g", b"g", mtime=OLD_TIME)
    before = sorted(os.listdir(tmp_path))
    proc = kipo("-c", "-v", "-G", "-f", "g.tar", "top", check=0)
    assert proc.stderr == b"kipo: Directory top/a is new\n"
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["g.tar"])  # no snapshot
    members = read_members((tmp_path / "g.tar").read_bytes())
    assert files_of(members) == ["top/a/f", "top/g"]
    assert contents_of(members, "top/") == ["Da", "Yg"]

    # Listing shows each contents text as it stands, only under -G.
    listing = kipo("-t", "-G", "-f", "g.tar", check=0).stdout
    assert listing == b"top/\nDa\0Yg\0\0\ntop/a/\nYf\0\0\ntop/g\ntop/a/f\n"
    assert kipo("-t", "-f", "g.tar", check=0).stdout == b"top/\ntop/a/\ntop/g\ntop/a/f\n"


def test_current_directory_is_the_default_name(kipo, tmp_path):
    write(tmp_path / "here" / "f", b"f")
    write(tmp_path / "here" / "d" / "e", b"e")
    kipo("-c", "-G", "-f", "../dot.tar", cwd=tmp_path / "here", check=0)
    members = read_members((tmp_path / "dot.tar").read_bytes())
    assert [n for n, t, _, _ in members if t == b"D"] == ["./", "./d/"]
    assert files_of(members) == ["./d/e", "./f"]


@pytest.mark.parametrize("option, date, expected", [
    # The date wins over the snapshot: a file changed since the snapshot is
    # older than a date to come.
    ("-N", "1 Jan 2099", ["Nkeep", "Nmod", "Nold"]),
    # Modification times alone: the unchanged file made now is newer than
    # 2005 although the snapshot knows it, the old one is not.
    ("--newer-mtime", "1 Jan 2005", ["Ykeep", "Ymod", "Nold"]),
])
def test_given_date_wins_over_the_snapshot(kipo, tmp_path, option, date, expected):
    write(tmp_path / "top" / "keep", b"k")
    write(tmp_path / "top" / "mod", b"m")
    write(tmp_path / "top" / "old", b"o", mtime=OLD_TIME)
    write(tmp_path / "top" / "known" / "inner", b"i", mtime=OLD_TIME)
    next_second()
    kipo("-c", "-g", "snap", "-f", "l0.tar", "top", check=0)
    write(tmp_path / "top" / "mod", b"changed")
    write(tmp_path / "top" / "fresh" / "f", b"f", mtime=OLD_TIME)
    kipo("-c", option, date, "-g", "snap", "-f", "l1.tar", "top", check=0)
    members = read_members((tmp_path / "l1.tar").read_bytes())
    assert [e for e in contents_of(members, "top/") if e[0] != "D"] == expected
    # A directory the snapshot does not know is archived whole whatever the date.
    assert contents_of(members, "top/fresh/") == ["Yf"]
    assert contents_of(members, "top/known/") == ["Ninner"]
    # The next run's reference is this run's start, not the date.
    assert abs(int(snapshot_lines(tmp_path / "snap")[0]) - time.time()) < 60


def test_excluded_names_are_listed_but_not_archived(kipo, tmp_path):
    write(tmp_path / "top" / "a.c", b"c")
    write(tmp_path / "top" / "a.o", b"o")
    write(tmp_path / "top" / "objs" / "b.o", b"o")
    kipo("-c", "-G", "--exclude", "*.o", "--exclude", "top/objs", "-f", "x.tar", "top",
         check=0)
    members = read_members((tmp_path / "x.tar").read_bytes())
    assert contents_of(members, "top/") == ["Ya.c", "Na.o", "Nobjs"]
    assert [n for n, _, _, _ in members] == ["top/", "top/a.c"]


def test_snapshot_quotes_odd_names_and_keeps_leading_digits(kipo, tmp_path):
    odd = "7 x"
    write(tmp_path / odd / "we\nird\\" / "f", b"f")
    write(tmp_path / odd / " lead" / "f", b"f")
    kipo("-c", "-g", "snap", "-f", "l0.tar", odd, check=0)
    names = sorted(line.split(" ", 2)[2] for line in snapshot_lines(tmp_path / "snap")[1:])
    assert names == ["7 x/ lead", "7 x/we\\nird\\\\"]
    # Read back, both are known directories: nothing is new.
    proc = kipo("-c", "-v", "-g", "snap", "-f", "l1.tar", odd, check=0)
    assert b"is new" not in proc.stderr and b"renamed" not in proc.stderr


# ---------------------------------------------------------------------------
# Snapshot failures


def test_snapshot_that_is_a_directory(kipo, tmp_path):
    write(tmp_path / "top" / "f", b"f")
    (tmp_path / "snapdir").mkdir()
    proc = kipo("-c", "-g", "snapdir", "-f", "s.tar", "top", check=0)
    err = proc.stderr.decode()
    assert "kipo: Can't open snapdir : Is a directory\n" in err
    assert "kipo: Can't write to snapdir : Is a directory\n" in err
    assert files_of(read_members((tmp_path / "s.tar").read_bytes())) == ["top/f"]


def test_snapshot_in_a_missing_directory_cannot_be_written(kipo, tmp_path):
    write(tmp_path / "top" / "f", b"f")
    proc = kipo("-c", "-g", "nodir/snap", "-f", "s.tar", "top", check=0)
    # Missing is a first dump and says nothing; writing it fails, and the
    # dump goes on.
    assert proc.stderr.decode().splitlines() == [
        "kipo: Can't write to nodir/snap : No such file or directory"] * 2
    assert files_of(read_members((tmp_path / "s.tar").read_bytes())) == ["top/f"]


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can enter and write."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kipo-orv-"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d)


def run_unprivileged(kipo, cwd, *args, input=None):
    return kipo.run_program("/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                            "--clear-groups", KIPO, *args, cwd=cwd, input=input)


def test_unreadable_snapshot_is_reported_and_everything_dumped(kipo, shared_dir):
    write(shared_dir / "top" / "f", b"f")
    os.chmod(shared_dir / "top", 0o777)
    write(shared_dir / "snap", b"4102444800\n")  # 2100: nothing would be newer
    os.chown(shared_dir / "snap", 65534, 65534)
    os.chmod(shared_dir / "snap", 0o200)
    proc = run_unprivileged(kipo, shared_dir, "-c", "-g", "snap", "-f", "s.tar", "top")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b"kipo: Can't open snap : Permission denied\n"
    assert files_of(read_members((shared_dir / "s.tar").read_bytes())) == ["top/f"]
    assert int(snapshot_lines(shared_dir / "snap")[0]) < 4102444800


def test_snapshot_and_names_with_directory_changes(kipo, tmp_path):
    write(tmp_path / "plain" / "p" / "a", b"a")
    write(tmp_path / "work" / "top" / "d" / "f", b"f")
    kipo("-c", "-g", "snap", "-f", "s.tar", "plain", "-C", "work", "top", check=0)
    # The snapshot is relative to the start directory.
    assert (tmp_path / "snap").is_file() and not (tmp_path / "work" / "snap").exists()
    assert sorted(line.split(" ", 2)[2] for line in snapshot_lines(tmp_path / "snap")[1:]) == [
        "plain/p", "top/d"]
    # Every name is taken from its own directory, before and after the change.
    members = read_members((tmp_path / "s.tar").read_bytes())
    assert files_of(members) == ["plain/p/a", "top/d/f"]
    assert contents_of(members, "plain/p/") == ["Ya"]
    assert contents_of(members, "top/d/") == ["Yf"]


def test_failed_dump_keeps_the_old_snapshot(kipo, tmp_path):
    write(tmp_path / "top" / "f", b"x" * 50000)
    next_second()
    kipo("-c", "-g", "snap", "-f", "l0.tar", "top", check=0)
    old = (tmp_path / "snap").read_bytes()
    next_second()
    write(tmp_path / "top" / "f", b"y" * 50000)
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([KIPO, "-c", "-g", "snap", "-f", "-", "top"], cwd=tmp_path,
                              env=kipo.env, stdout=full, stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 3, proc.stderr
    # The next run must still see every change since the last complete dump.
    assert (tmp_path / "snap").read_bytes() == old


# ---------------------------------------------------------------------------
# Compare


def test_compare_of_incremental_archives(kipo, tmp_path):
    write(tmp_path / "top" / "d" / "f", b"f")
    write(tmp_path / "top" / "g", b"g")
    kipo("-c", "-G", "-f", "g.tar", "top", check=0)
    proc = kipo("-d", "-G", "-f", "g.tar", check=0)
    assert proc.stdout == b"" and proc.stderr == b""
    write(tmp_path / "top" / "g", b"gg")
    (tmp_path / "top" / "d" / "f").unlink()
    proc = kipo("-d", "-G", "-f", "g.tar", check=2)
    assert proc.stdout.decode().splitlines() == [
        "top/g: size differs", "top/d/f: does not exist"]


def test_verify_of_an_incremental_dump(kipo, tmp_path):
    write(tmp_path / "top" / "d" / "f", b"f")
    proc = kipo("-c", "-W", "-g", "snap", "-f", "w.tar", "top", check=0)
    assert proc.stdout == b"" and proc.stderr == b""


# ---------------------------------------------------------------------------
# Restore: what may be deleted


def test_restore_deletes_only_inside_the_directory(kipo, tmp_path):
    outside = tmp_path / "outside"
    write(outside / "precious", b"keep")
    write(outside / "dir" / "deep", b"keep too")
    work = tmp_path / "work"
    v = work / "victim"
    write(v / "keep", b"k")
    write(v / "drop", b"d")
    write(v / "dropdir" / "inner", b"i")
    os.symlink(str(outside / "dir"), v / "linkdir")
    os.symlink(str(outside / "precious"), v / "linkfile")
    abs_target = str(outside).lstrip("/") + "/"
    archive = archive_of(
        # Names that try to reach outside only ever protect names.
        dump_dir_member("victim/", ["Ykeep", "Y../outside/precious", "Y/etc/passwd",
                                    "D..", "Y."]),
        dump_dir_member("../outside/", []),
        dump_dir_member("/" + abs_target, []))
    write(tmp_path / "evil.tar", archive)
    # The member that climbs out counts.
    proc = kipo("-x", "-v", "-G", "-f", "../evil.tar", cwd=work, check=1)
    assert sorted(os.listdir(v)) == ["keep"]
    assert (outside / "precious").read_bytes() == b"keep"
    assert (outside / "dir" / "deep").read_bytes() == b"keep too"
    out = proc.stdout.decode().splitlines()
    assert sorted(line for line in out if "deleting" in line) == [
        "kipo: deleting victim/drop", "kipo: deleting victim/dropdir",
        "kipo: deleting victim/linkdir", "kipo: deleting victim/linkfile"]
    err = proc.stderr.decode()
    assert 'kipo: ../outside/: member name contains a ".." component; not extracted' in err
    assert "Removing leading / from absolute path names in the archive." in err
    # The absolute name was restored below the current directory, where
    # there was nothing to delete.
    assert (work / abs_target).is_dir()


def test_restore_asks_under_confirm(kipo, tmp_path):
    write(tmp_path / "v" / "a", b"a")
    write(tmp_path / "v" / "b", b"b")
    write(tmp_path / "c.tar", archive_of(dump_dir_member("v/", [])))
    proc = kipo("-x", "-w", "-G", "-f", "c.tar", input=b"y\nn\ny\n", check=0)
    prompts = proc.stdout.decode().split("?")
    assert prompts[0] == "extract v/" and prompts[3] == ""
    asked = [p[len("delete v/"):] for p in prompts[1:3]]
    assert sorted(asked) == ["a", "b"]
    # The first name asked for was refused, the second deleted.
    assert os.listdir(tmp_path / "v") == [asked[0]]


@pytest.mark.parametrize("member", [
    # A plain directory member has no contents text: nothing says what the
    # dump left out.
    header("v/", b"5", 0),
    # Data cut short by the end of the archive would lose the names after it.
    header("v/", b"D", 2000) + (b"Ya\0" + b"Yx" * 300)[:512],
])
def test_restore_without_a_whole_contents_text_deletes_nothing(kipo, tmp_path, member):
    write(tmp_path / "v" / "a", b"a")
    write(tmp_path / "v" / "b", b"b")
    write(tmp_path / "m.tar", member)
    proc = kipo("-x", "-G", "-b", "1", "-f", "m.tar")
    assert sorted(os.listdir(tmp_path / "v")) == ["a", "b"]
    if member[156:157] == b"D":
        assert b"kipo: Unexpected EOF in archive\n\n" in proc.stderr


def test_restore_never_deletes_the_archive_being_read(kipo, tmp_path):
    write(tmp_path / "v" / "f", b"f")
    write(tmp_path / "v" / "a.tar", archive_of(dump_dir_member("v/", [])))
    proc = kipo("-x", "-G", "-f", "v/a.tar", check=1)
    assert sorted(os.listdir(tmp_path / "v")) == ["a.tar"]
    assert proc.stderr.decode().splitlines() == [
        "kipo: v/a.tar: is the archive being read; not deleted",
        "kipo: kipo: Error while deleting v/a.tar", ""]


def test_failed_deletion_is_reported_and_the_next_name_tried(kipo, shared_dir):
    v = shared_dir / "v"
    write(v / "locked" / "f", b"f")
    write(v / "loose", b"l")
    os.chmod(v, 0o777)
    os.chmod(v / "locked", 0o555)
    write(shared_dir / "d.tar", archive_of(dump_dir_member("v/", [])))
    proc = run_unprivileged(kipo, shared_dir, "-x", "-G", "-f", "d.tar")
    assert proc.returncode == 1, proc.stderr
    # The directory of another owner cannot take the member's mode and time
    # either: said, not counted.
    assert proc.stderr.decode().splitlines() == [
        "kipo: kipo: Error while deleting v/locked", "",
        "kipo: cannot change mode of file v to 493 : Operation not permitted",
        "kipo: couldn't change access and modification times of v : "
        "Operation not permitted"]
    assert sorted(os.listdir(v)) == ["locked"]
    assert (v / "locked" / "f").exists()


def test_without_incremental_option_nothing_is_deleted(kipo, tmp_path):
    write(tmp_path / "v" / "f", b"f")
    write(tmp_path / "p.tar", archive_of(dump_dir_member("v/", [])))
    kipo("-x", "-f", "p.tar", check=0)
    assert os.listdir(tmp_path / "v") == ["f"]


def test_listing_of_contents_quotes_names_and_keeps_separators(kipo, tmp_path):
    text = b"Yplain\0Y\x1b[31mred\0Nback\\slash\0\0"
    (tmp_path / "a.tar").write_bytes(archives.archive(archives.member("d/", text, type=b"D")))
    proc = kipo("-t", "-G", "-f", "a.tar", check=0)
    assert proc.stdout == b"d/\nYplain\0Y\\033[31mred\0Nback\\\\slash\0\0\n"


def test_listing_of_contents_cut_short_ends_with_status_3(kipo, tmp_path):
    record = archives.RECORD
    cut = archives.header("d/", type=b"D", size=3 * record) + b"Yfile\0\0".ljust(record, b"\0")
    (tmp_path / "a.tar").write_bytes(cut)
    proc = kipo("-t", "-G", "-f", "a.tar", check=3)
    assert b"EOF in archive file?" in proc.stderr
