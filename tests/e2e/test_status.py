"""Exit statuses that tell the truth: every damaged region the reading loop
crosses, every name not found, every difference that compare or verify
finds counts in the status; a -C directory that cannot be entered counts
and stops the run; names in messages are quoted as listings quote them; a
name with a trailing "/" selects the directory's members; a sparse member
whose map claims other records than it has ends where every command ends it.

Each row is a command on a small fixture made here, with the status and
what is listed, on disk or in the messages."""
import functools
import os
import tarfile

import pytest

import archives
from archives import T0, archive, data_records, extended_record, header, member
from conftest import faults

SKIP = b"kipo: Skipping to next file header...\n"
HMM = b"kipo: Hmm, this doesn't look like a tar archive.\n"
GARBAGE = b"\x01" * 512

# Every fixture file has mode 0644 and time T0, as the members built here.
write = functools.partial(archives.write, mode=0o644)


def not_found(*names):
    return b"".join(b"kipo: %s not found in archive\n" % n.encode() for n in names)


def files_of(root):
    """Every file and directory below root, as relative paths."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


# ---------------------------------------------------------------------------
# The reading loop: damaged regions and names not found

A, B, C = member("a", b"1"), member("b", b"2" * 600), member("c", b"3")


def fixture_files(root):
    """The files that the members a, b and c were made from."""
    write(root / "a", b"1")
    write(root / "b", b"2" * 600)
    write(root / "c", b"3")


READING = [
    pytest.param(archive(A, GARBAGE, B), ["tf", "x.tar"], 1, b"a\nb\n", SKIP,
                 id="damaged record in the middle"),
    pytest.param(archive(A, GARBAGE, B, GARBAGE * 2, C), ["tf", "x.tar"], 2, b"a\nb\nc\n",
                 SKIP + SKIP, id="two damaged regions count twice"),
    pytest.param(archive(GARBAGE * 3, A), ["tf", "x.tar"], 1, b"a\n", HMM + SKIP,
                 id="damage at the start counts once"),
    pytest.param(archive(A, GARBAGE, B), ["tvRf", "x.tar"], 1, None,
                 b"kipo: rec 3: Skipping to next file header...\n", id="damage under -R"),
    pytest.param(archive(A, GARBAGE, B), ["xvf", "x.tar"], 1, b"a\nb\n", SKIP,
                 id="damage while extracting"),
    pytest.param(archive(A, GARBAGE, B), ["dvf", "x.tar"], 1, b"a\nb\n", SKIP,
                 id="damage while comparing"),
    pytest.param(archive(A, B), ["tf", "x.tar", "a", "zz"], 1, b"a\n", not_found("zz"),
                 id="list: a name not found"),
    pytest.param(archive(A, B), ["xf", "x.tar", "zz", "b", "yy"], 2, b"", not_found("zz", "yy"),
                 id="extract: each name not found counts"),
    pytest.param(archive(A, B), ["df", "x.tar", "zz"], 1, b"", not_found("zz"),
                 id="compare: a name not found"),
    pytest.param(archive(A, B, C), ["tsf", "x.tar", "c", "a"], 1, b"c\n", not_found("a"),
                 id="sorted names out of archive order"),
    pytest.param(archive(A, B), ["-t", "-f", "x.tar", "-T", "names"], 1, b"a\n", not_found("zz"),
                 id="a name of a names file not found"),
    pytest.param(archive(A, GARBAGE, B), ["tf", "x.tar", "b", "zz"], 2, b"b\n",
                 SKIP + not_found("zz"), id="damage and a name not found add up"),
    pytest.param(archive(A, B), ["tf", "x.tar", "a", "b\\qc", "b"], 1, b"a\n",
                 b"kipo: Bad escape in name b\\\\qc: the names from here on are not used\n",
                 id="a name with an unknown escape"),
]


@pytest.mark.parametrize("data,args,status,stdout,stderr", READING)
def test_reading_loop_counts_damage_and_names_not_found(kipo, data, args, status, stdout,
                                                         stderr):
    (kipo.cwd / "x.tar").write_bytes(data)
    write(kipo.cwd / "names", b"a\nzz\n")
    if args[0].startswith("d"):
        fixture_files(kipo.cwd)
    proc = kipo(*args, check=status)
    if stdout is not None:
        assert proc.stdout == stdout
    assert proc.stderr == stderr
    if args[0].startswith("x"):
        # Every member asked for is on disk, whatever came before it.
        wanted = [n for n in ("a", "b") if len(args) == 2 or n in args]
        assert [(n, (kipo.cwd / n).read_bytes()) for n in wanted] == [
            (n, {"a": b"1", "b": b"2" * 600}[n]) for n in wanted]
        assert not (kipo.cwd / "zz").exists()


# ---------------------------------------------------------------------------
# Compare after a change, each way compare reports one


def compare_tree(root):
    """notes.txt, other, sub/ with sub/inner, and the FIFO pipe."""
    write(root / "notes.txt", b"hello\n")
    write(root / "other", archives.content(3000))
    write(root / "sub" / "inner", b"inner\n")
    (root / "sub").chmod(0o755)
    os.utime(root / "sub", (T0, T0))
    os.mkfifo(root / "pipe", 0o644)
    os.utime(root / "pipe", (T0, T0))


def unchanged(root):
    pass


def new_data(root):
    write(root / "notes.txt", b"hellO\n")


def new_size(root):
    write(root / "notes.txt", b"hello, world\n")


def new_mode(root):
    (root / "notes.txt").chmod(0o600)


def new_time(root):
    os.utime(root / "notes.txt", (T0 + 60, T0 + 60))


def new_time_and_size(root):
    write(root / "notes.txt", b"hi\n", mtime=T0 + 60)


def removed(root):
    (root / "notes.txt").unlink()


def now_a_directory(root):
    (root / "notes.txt").unlink()
    (root / "notes.txt").mkdir()


def directory_now_a_file(root):
    (root / "sub" / "inner").unlink()
    (root / "sub").rmdir()
    write(root / "sub", b"x")


def pipe_now_a_file(root):
    (root / "pipe").unlink()
    write(root / "pipe", b"")


def two_files_changed(root):
    new_data(root)
    (root / "other").unlink()


COMPARE = [
    pytest.param(unchanged, None, 0, b"", b"", id="nothing changed"),
    pytest.param(new_data, None, 1, b"notes.txt: data differs\n", b"", id="data differs"),
    pytest.param(new_size, None, 1, b"notes.txt: size differs\n", b"", id="size differs"),
    pytest.param(new_mode, None, 1, b"notes.txt: mode differs\n", b"", id="mode differs"),
    pytest.param(new_time, None, 1, b"notes.txt: mod time differs\n", b"", id="mod time differs"),
    pytest.param(new_time_and_size, None, 2,
                 b"notes.txt: mod time differs\nnotes.txt: size differs\n", b"",
                 id="two lines for one file"),
    pytest.param(removed, None, 1, b"notes.txt: does not exist\n", b"", id="does not exist"),
    pytest.param(now_a_directory, None, 1, b"notes.txt: not a regular file\n", b"",
                 id="not a regular file"),
    pytest.param(directory_now_a_file, None, 2, b"sub is no longer a directory\n",
                 b"kipo: can't stat file sub/inner : Not a directory\n",
                 id="no longer a directory"),
    pytest.param(pipe_now_a_file, None, 1, b"pipe: mode or device-type changed\n", b"",
                 id="mode or device-type changed"),
    pytest.param(unchanged, faults(KIPO_SHORT_READ="/notes.txt:4"), 1,
                 b"notes.txt: could only read 4 of 6 bytes\n", b"", id="could only read"),
    pytest.param(unchanged, faults(KIPO_FAIL_READ="/notes.txt:0:5"), 1, b"",
                 b"kipo: can't read notes.txt : Input/output error\n", id="a read that fails"),
    pytest.param(two_files_changed, None, 2,
                 b"notes.txt: data differs\nother: does not exist\n", b"",
                 id="differences of two files add up"),
]


@pytest.mark.parametrize("change,env,status,stdout,stderr", COMPARE)
def test_compare_counts_every_difference(kipo, change, env, status, stdout, stderr):
    compare_tree(kipo.cwd)
    kipo("cf", "a.tar", "notes.txt", "other", "sub", "pipe", check=0)
    change(kipo.cwd)
    proc = kipo("df", "a.tar", env=env, check=status)
    assert (proc.stdout, proc.stderr) == (stdout, stderr)


# Device members built byte by byte, compared where "null" names the null
# device (character device 1,3 of mode 0666).
DEVICES = [
    pytest.param(b"3", 3, 0, b"", id="the same device"),
    pytest.param(b"3", 5, 1, b"null: device numbers changed\n", id="device numbers changed"),
    pytest.param(b"4", 3, 1, b"null: mode or device-type changed\n", id="block for character"),
]


@pytest.mark.parametrize("type,minor,status,stdout", DEVICES)
def test_compare_counts_device_differences(kipo, type, minor, status, stdout):
    os.symlink("/dev/null", kipo.cwd / "null")
    (kipo.cwd / "d.tar").write_bytes(archive(
        header("null", type=type, mode=0o666, devmajor=1, devminor=minor)))
    proc = kipo("df", "d.tar", check=status)
    assert (proc.stdout, proc.stderr) == (stdout, b"")


def test_verify_counts_what_changed_after_writing(kipo):
    compare_tree(kipo.cwd)
    # The files are gone when the archive is read back; it is still whole.
    proc = kipo("--remove-files", "-cWf", "a.tar", "notes.txt", "other", check=2)
    assert proc.stdout == b"notes.txt: does not exist\nother: does not exist\n"
    assert proc.stderr == b""
    assert [m.name for m in tarfile.open(kipo.cwd / "a.tar")] == ["notes.txt", "other"]


# ---------------------------------------------------------------------------
# A -C directory that cannot be entered stops the run


def three_files(root):
    write(root / "one", b"1")
    write(root / "two", b"2")
    write(root / "three", b"3")


def archived(kipo):
    return [m.name for m in tarfile.open(kipo.cwd / "a.tar")]


CREATING = [
    pytest.param(["cf", "a.tar", "one", "-C", "missing", "two", "three"], None, ["one"],
                 b"kipo: Can't chdir to missing : No such file or directory\n", id="create"),
    pytest.param(["-c", "-f", "a.tar", "-T", "names"], b"one\n-C\nmissing\ntwo\n", ["one"],
                 b"kipo: Can't change to directory missing : No such file or directory\n",
                 id="create from a names file"),
    pytest.param(["rf", "a.tar", "-C", "missing", "two"], None, ["one"],
                 b"kipo: can't chdir to %(cwd)s/missing : No such file or directory\n",
                 id="append"),
    pytest.param(["uf", "a.tar", "three", "-C", "missing", "two"], None, ["one", "three"],
                 b"kipo: can't chdir to %(cwd)s/missing : No such file or directory\n",
                 id="update"),
]


@pytest.mark.parametrize("args,names_file,members,stderr", CREATING)
def test_missing_directory_stops_writing_and_the_archive_is_finished(kipo, args, names_file,
                                                                     members, stderr):
    three_files(kipo.cwd)
    if names_file:
        write(kipo.cwd / "names", names_file)
    if args[0] in ("rf", "uf"):
        kipo("cf", "a.tar", "one", check=0)
    proc = kipo(*args, check=1)
    assert proc.stderr == stderr % {b"cwd": bytes(kipo.cwd)}
    # The end records are written: the archive reads to its end.
    assert archived(kipo) == members
    assert tarfile.open(kipo.cwd / "a.tar").getmember(members[-1]).size == 1


READING_WITH_C = [
    pytest.param(["xf", "../a.tar", "-C", "missing"], b"", [], id="extract: nothing elsewhere"),
    pytest.param(["xf", "../a.tar", "one", "-C", "missing", "two"], b"", ["one"],
                 id="extract: the names before it"),
    pytest.param(["tf", "../a.tar", "one", "-C", "missing", "three"], b"one\n", [],
                 id="list stops"),
    pytest.param(["dvf", "../a.tar", "-C", "missing", "one"], b"", [], id="compare stops"),
]


@pytest.mark.parametrize("args,stdout,on_disk", READING_WITH_C)
def test_missing_directory_stops_reading(kipo, args, stdout, on_disk):
    three_files(kipo.cwd)
    kipo("cf", "a.tar", "one", "two", "three", check=0)
    work = kipo.cwd / "work"
    work.mkdir()
    proc = kipo(*args, cwd=work, check=1)
    assert proc.stdout == stdout
    # No name after the stop is reported missing: the rest was never read.
    assert proc.stderr == (b"kipo: Can't change to directory %s/missing : "
                           b"No such file or directory\n" % bytes(work))
    assert files_of(work) == on_disk


# ---------------------------------------------------------------------------
# A trailing "/" on a name


def tree_archive(kipo):
    for name in ("dir/x", "dir/sub/y", "dirx"):
        write(kipo.cwd / name, name.encode())
    kipo("cf", "a.tar", "dir", "dirx", check=0)


@pytest.mark.parametrize("name", ["dir/", "dir//"])
def test_trailing_slash_selects_the_directory_members(kipo, name):
    tree_archive(kipo)
    proc = kipo("tf", "a.tar", name, check=0)
    assert sorted(proc.stdout.decode().splitlines()) == ["dir/", "dir/sub/", "dir/sub/y", "dir/x"]
    work = kipo.cwd / "work"
    work.mkdir()
    kipo("xf", "../a.tar", name, cwd=work, check=0)
    assert files_of(work) == ["dir", "dir/sub", "dir/sub/y", "dir/x"]
    assert (work / "dir" / "sub" / "y").read_bytes() == b"dir/sub/y"
    assert kipo("df", "a.tar", name, check=0).stdout == b""


# ---------------------------------------------------------------------------
# A sparse member ends where its records end, whatever its map says


def tiny_fragments():
    """Size 10 in one record, but a map of ten 1-byte fragments (four in the
    header, six in an extended record), as if each took a record."""
    fragments = [(i * 100, bytes([65 + i])) for i in range(10)]
    return archives.sparse_member("sp", fragments, 1000, pad_each=False), fragments


def short_map():
    """Size 2000 (four records) with a map of one 600-byte fragment."""
    data = archives.content(2000)
    return (header("sp", type=b"S", size=2000, sparse=[(0, 600)], real_size=600) +
            data_records(data)), [(0, data[:600])]


def long_fragment():
    """Size 600 (two records) with a map of one fragment of 5000 bytes."""
    data = archives.content(600)
    return (header("sp", type=b"S", size=600, sparse=[(0, 5000)], real_size=5000) +
            data_records(data)), [(0, data)]


SPARSE = [
    pytest.param(tiny_fragments, 0, b"", id="many fragments in one record"),
    pytest.param(short_map, 1,
                 b"kipo: Sparse map of sp does not describe its data; the rest is passed over\n",
                 id="a map that ends before the data"),
    pytest.param(long_fragment, 0, b"", id="a fragment longer than the data"),
]


@pytest.mark.parametrize("make,status,stderr", SPARSE)
def test_sparse_member_takes_exactly_its_records(kipo, make, status, stderr):
    sparse, fragments = make()
    after = archives.content(700, seed=5)
    (kipo.cwd / "s.tar").write_bytes(archive(sparse, member("after", after), member("last", b"z")))
    write(kipo.cwd / "sp", archives.sparse_content(fragments, 1000))
    write(kipo.cwd / "after", after)
    write(kipo.cwd / "last", b"z")
    # The listing passes over the member's records; compare ends it there too.
    assert kipo("tf", "s.tar", check=0).stdout == b"sp\nafter\nlast\n"
    proc = kipo("dvf", "s.tar", check=status)
    assert (proc.stdout, proc.stderr) == (b"sp\nafter\nlast\n", stderr)
    # The member after it is really compared, not passed by.
    write(kipo.cwd / "after", after[:-1] + b"?")
    proc = kipo("df", "s.tar", check=status + 1)
    assert proc.stdout == b"after: data differs\n"


# ---------------------------------------------------------------------------
# Names in messages are quoted as in listings

ESC_NAME = b"evil\x1b]0;title\x07"
ESC_SHOWN = b"evil\\033]0;title\\007"


def test_name_not_found_is_quoted(kipo):
    (kipo.cwd / "x.tar").write_bytes(archive(A))
    proc = kipo("tf", "x.tar", os.fsdecode(ESC_NAME), "new\nline", check=2)
    assert proc.stderr == (b"kipo: " + ESC_SHOWN + b" not found in archive\n"
                           b"kipo: new\\nline not found in archive\n")


def test_compare_lines_quote_the_member_name(kipo):
    (kipo.cwd / "x.tar").write_bytes(archive(member(ESC_NAME, b"1"), member(b"back\\slash", b"2")))
    write(kipo.cwd / os.fsdecode(b"back\\slash"), b"3")
    proc = kipo("df", "x.tar", check=2)
    assert proc.stdout == ESC_SHOWN + b": does not exist\nback\\\\slash: data differs\n"
    assert b"\x1b" not in proc.stdout + proc.stderr


def test_omitted_directory_is_quoted(kipo):
    (kipo.cwd / "x.tar").write_bytes(archive(member(b"d\x1b[2J/", type=b"5"), A))
    proc = kipo("--show-omitted-dirs", "-tf", "x.tar", "a", check=0)
    assert proc.stdout == b"a\n"
    assert proc.stderr == b"kipo: Omitting d\\033[2J/\n\n"


def test_missing_directory_with_a_control_character_is_quoted(kipo):
    write(kipo.cwd / "one", b"1")
    proc = kipo("cf", "a.tar", "-C", "no\x1bwhere", "one", check=1)
    assert proc.stderr == b"kipo: Can't chdir to no\\033where : No such file or directory\n"


def test_long_listing_quotes_owner_group_and_type(kipo):
    (kipo.cwd / "x.tar").write_bytes(archive(
        member("f", b"1", uname=b"own\x1b[8m", gname=b"grp\n"), member("odd", type=b"\x1b")))
    proc = kipo("tvf", "x.tar", check=0)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith(b"-rw-r--r-- own\\033[8m/grp\\n ")
    assert lines[1].endswith(b" odd unknown file type '\\033'")
    assert b"\x1b" not in proc.stdout


@pytest.mark.parametrize("letters", ["tf", "df"])
def test_archive_ending_inside_a_member_is_status_3(kipo, letters):
    data = archives.content(3000)
    write(kipo.cwd / "a", data)
    # The header and two of the member's six data records.
    (kipo.cwd / "cut.tar").write_bytes(member("a", data)[:3 * 512])
    proc = kipo(letters, "cut.tar", check=3)
    assert proc.stderr.endswith(b"kipo: Unexpected EOF on archive file\n")
