"""Creating archives: every archive kipo writes is read back with Python's
tarfile and compared with the files it came from; selections, removal,
DOS attributes, and files that change or fail while they are read."""
import os
import pathlib
import shutil
import socket
import stat
import tarfile
import tempfile

import pytest

from archives import T0, content, members, names, write
from conftest import KIPO, faults

CHANGES = str(pathlib.Path(KIPO).parent / "libkipochanges.so")
FIXED_TIME = T0             # 2001-09-09, the mtime of every fixture file
OLD_TIME = 946_684_800      # 2000-01-01


def raw_headers(data):
    """(name field, typeflag, size) of every header, read record by record."""
    out, pos = [], 0
    while pos + 512 <= len(data):
        rec = data[pos:pos + 512]
        if rec == bytes(512):
            break
        size = int(rec[124:136].strip(b" \0") or b"0", 8)
        typeflag = rec[156:157]
        out.append((rec[:100].split(b"\0")[0].decode(), typeflag, size))
        pos += 512
        if typeflag not in (b"1", b"5", b"3", b"4", b"6"):
            pos += (size + 511) // 512 * 512
    return out


def changed_at_open(path, action):
    """Environment in which path is changed just before kipo opens it (see
    tests/preload/changes.c): "vanish", "eacces" or "size:N"."""
    return {"LD_PRELOAD": CHANGES, "KIPO_CHANGE_PATH": path,
            "KIPO_CHANGE_AT_OPEN": action,
            "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}


def failing_reads(name, after):
    """Environment in which reads of the file whose path contains name fail
    with EIO once `after` bytes were read (tests/preload/faults.c)."""
    return faults(KIPO_FAIL_READ=f"{name}:{after}:5")


def stderr_of(proc):
    return proc.stderr.decode()


# ---------------------------------------------------------------------------
# Round trips


def build_tree(root):
    """A tree with every size edge, modes, long names and hard links."""
    t = root / "tree"
    for n in (0, 1, 511, 512, 513, 10239, 10240, 10241, 70001):
        write(t / f"size{n}", content(n, n))
    write(t / "private", b"secret", mode=0o600)
    write(t / "script", b"#!/bin/sh\n", mode=0o755)
    write(t / "readonly", b"ro", mode=0o444)
    write(t / "empty444", b"", mode=0o444)
    write(t / ("n" * (99 - len("tree/"))), b"99")
    write(t / ("m" * (100 - len("tree/"))), b"100")
    deep = t / ("p" * 99) / ("q" * 99) / ("r" * (300 - len("tree/") - 2 * 100))
    write(deep, b"300")
    write(t / "sub" / "inner", content(3000, 3))
    os.link(t / "size513", t / "sub" / "hard")
    (t / "emptydir").mkdir()
    for d in sorted((p for p in t.rglob("*") if p.is_dir()), reverse=True) + [t]:
        os.utime(d, (FIXED_TIME, FIXED_TIME))
    return t


def expected_paths(root, top, with_dirs=True):
    paths = {top}
    for p in (root / top).rglob("*"):
        if p.is_dir() and not with_dirs:
            continue
        paths.add(str(p.relative_to(root)))
    if not with_dirs:
        paths.discard(top)
    return paths


def check_round_trip(root, archive, top, old_format=False):
    got = members(archive)
    assert {m.name for m, _ in got} == expected_paths(root, top, with_dirs=not old_format)
    first_of_inode = {}
    for m, data in got:
        st = (root / m.name).stat()
        assert m.mode & 0o7777 == st.st_mode & 0o7777, m.name
        assert m.mtime == int(st.st_mtime), m.name
        if stat.S_ISDIR(st.st_mode):
            assert m.isdir() and m.size == 0
            continue
        key = (st.st_dev, st.st_ino)
        if m.islnk():
            # A later name of a file archived before: it points there.
            assert first_of_inode[key] == m.linkname, m.name
            continue
        assert m.isreg(), m.name
        assert m.size == st.st_size and data == (root / m.name).read_bytes(), m.name
        if st.st_nlink > 1:
            first_of_inode[key] = m.name
    links = [m for m, _ in got if m.islnk()]
    assert len(links) == sum(1 for p in (root / top).rglob("*")
                             if p.is_file() and p.stat().st_nlink > 1) // 2


@pytest.mark.parametrize("old_format", [False, True], ids=["new", "old"])
@pytest.mark.parametrize("blocking", [1, 2, 7, 20, 64])
def test_round_trip_through_tarfile(kipo, old_format, blocking):
    build_tree(kipo.cwd)
    args = ["-c", "-b", str(blocking), "-f", "a.tar"] + (["-o"] if old_format else [])
    kipo(*args, "tree", check=0)
    data = (kipo.cwd / "a.tar").read_bytes()
    assert len(data) % (blocking * 512) == 0
    check_round_trip(kipo.cwd, kipo.cwd / "a.tar", "tree", old_format)
    magic = {h[0]: h for h in raw_headers(data)}
    assert all(h[1] != b"5" for h in magic.values()) == old_format


def test_archive_to_standard_output(kipo):
    build_tree(kipo.cwd)
    proc = kipo("-c", "-v", "-f", "-", "tree", check=0)
    check_round_trip(kipo.cwd, proc.stdout, "tree")
    # The listing cannot share standard output with the archive.
    assert "tree/size512" in stderr_of(proc).splitlines()


def test_long_names_get_a_long_name_record_from_100_characters(kipo):
    build_tree(kipo.cwd)
    kipo("cf", "a.tar", "tree", check=0)
    headers = raw_headers((kipo.cwd / "a.tar").read_bytes())
    long_records = [h for h in headers if h[1] == b"L"]
    full_names = [m.name + ("/" if m.isdir() else "") for m, _ in members(kipo.cwd / "a.tar")]
    assert len(long_records) == sum(1 for n in full_names if len(n) >= 100)
    by_length = {len(n): n for n in names(kipo.cwd / "a.tar")}
    assert {99, 100, 300} <= set(by_length)
    stored = {h[0] for h in headers}
    assert by_length[99] in stored and by_length[100][:99] in stored


@pytest.mark.parametrize("old_format", [False, True], ids=["new", "old"])
def test_hard_link_members_carry_the_first_name(kipo, old_format):
    long_name = "d/" + "x" * 120
    write(kipo.cwd / long_name, b"linked data")
    os.link(kipo.cwd / long_name, kipo.cwd / "short")
    os.link(kipo.cwd / long_name, kipo.cwd / "d" / "again")
    args = ["-o"] if old_format else []
    proc = kipo("-c", "-vv", *args, "-f", "a.tar", long_name, "short", "d/again", check=0)
    got = members(kipo.cwd / "a.tar")
    assert [(m.name, m.type) for m, _ in got][:3] == [
        (long_name, tarfile.REGTYPE if not old_format else tarfile.AREGTYPE),
        ("short", tarfile.LNKTYPE), ("d/again", tarfile.LNKTYPE)]
    assert got[0][1] == b"linked data"
    assert got[1][0].linkname == long_name and got[1][0].size == 0
    # The header's own field holds the first 99 characters; a long-link
    # record gives the rest.
    headers = raw_headers((kipo.cwd / "a.tar").read_bytes())
    assert [h[1] for h in headers].count(b"K") == 2
    assert f"short link to {long_name}" in proc.stdout.decode()


def test_absolute_link_target_loses_its_slash_once(kipo):
    write(kipo.cwd / "f", b"x")
    os.link(kipo.cwd / "f", kipo.cwd / "g")
    absolute = str(kipo.cwd / "f")
    proc = kipo("cf", "a.tar", absolute, str(kipo.cwd / "g"), "g", check=0)
    got = members(kipo.cwd / "a.tar")
    assert [m.linkname for m, _ in got[1:]] == [absolute.lstrip("/")] * 2
    assert stderr_of(proc).count("Removing leading / from absolute links") == 1
    kipo("-c", "-P", "-f", "p.tar", absolute, "g", check=0)
    assert members(kipo.cwd / "p.tar")[1][0].linkname == absolute


def test_devices_and_fifos(kipo):
    d = kipo.cwd / "d"
    d.mkdir()
    os.mkfifo(d / "fifo", 0o640)
    os.mknod(d / "null", 0o620 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(d / "blk", 0o600 | stat.S_IFBLK, os.makedev(259, 70000))
    kipo("cf", "a.tar", "d", check=0)
    got = {m.name: m for m, _ in members(kipo.cwd / "a.tar")}
    assert got["d/fifo"].isfifo() and got["d/fifo"].mode & 0o7777 == 0o640
    assert (got["d/null"].ischr(), got["d/null"].devmajor, got["d/null"].devminor) == (True, 1, 3)
    assert (got["d/blk"].isblk(), got["d/blk"].devmajor, got["d/blk"].devminor) == (True, 259, 70000)
    assert all(m.size == 0 for m in got.values())

    proc = kipo("-c", "-o", "-f", "o.tar", "d", check=0)
    assert names(kipo.cwd / "o.tar") == []
    for name in ("d/fifo", "d/null", "d/blk"):
        assert f"{name}: Unknown file type; file ignored." in stderr_of(proc)


def test_socket_is_an_unknown_type(kipo):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(kipo.cwd / "sock"))
        write(kipo.cwd / "f", b"x")
        proc = kipo("cf", "a.tar", "sock", "f", check=0)
    assert "sock: Unknown file type; file ignored." in stderr_of(proc)
    assert names(kipo.cwd / "a.tar") == ["f"]


@pytest.mark.parametrize("given, member, entry", [
    ("d///", "d/", "d/f"),
    ("d", "d/", "d/f"),
])
def test_directory_names_end_in_one_slash(kipo, given, member, entry):
    write(kipo.cwd / "d" / "f", b"x")
    kipo("cf", "a.tar", given, check=0)
    headers = raw_headers((kipo.cwd / "a.tar").read_bytes())
    assert [h[0] for h in headers] == [member, entry]


def test_current_directory_names_entries_bare(kipo):
    write(kipo.cwd / "f", b"x")
    write(kipo.cwd / "sub" / "g", b"y")
    proc = kipo("cf", "-", ".", check=0)
    headers = [h[0] for h in raw_headers(proc.stdout)]
    assert headers[0] == "./"
    assert sorted(headers[1:]) == ["f", "sub/", "sub/g"]


def test_directory_comes_before_its_contents_depth_first(kipo):
    for p in ("a/1", "a/b/2", "a/b/c/3", "a/d/4"):
        write(kipo.cwd / p, b"x")
    got = [h[0] for h in raw_headers(kipo("cf", "-", "a", check=0).stdout)]
    for parent, child in (("a/", "a/b/"), ("a/b/", "a/b/2"), ("a/b/", "a/b/c/3")):
        assert got.index(parent) < got.index(child)
    # Each subdirectory is complete before the next entry of its parent.
    b_part = [i for i, n in enumerate(got) if n.startswith("a/b/")]
    assert b_part == list(range(b_part[0], b_part[0] + len(b_part)))


def test_symbolic_links_are_followed_and_loops_cut(kipo):
    write(kipo.cwd / "d" / "target", b"pointed at")
    os.symlink("target", kipo.cwd / "d" / "alias")
    write(kipo.cwd / "d" / "sub" / "f", b"x")
    os.symlink("..", kipo.cwd / "d" / "sub" / "up")
    proc = kipo("cf", "a.tar", "d", check=0)
    got = {m.name: (m, data) for m, data in members(kipo.cwd / "a.tar")}
    assert got["d/alias"][0].isreg() and got["d/alias"][1] == b"pointed at"
    assert got["d/sub/up"][0].isdir()
    assert not any(n.startswith("d/sub/up/") for n in got)
    assert "d/sub/up: is a directory already being archived; not entered again" \
        in stderr_of(proc)


def test_dangling_symbolic_link_cannot_be_added(kipo):
    os.symlink("nowhere", kipo.cwd / "dangling")
    proc = kipo("cf", "a.tar", "dangling", check=1)
    assert "can't add file dangling : No such file or directory" in stderr_of(proc)


# ---------------------------------------------------------------------------
# Listing and totals


def test_verbose_listing(kipo):
    write(kipo.cwd / "d" / "f", b"12345")
    os.link(kipo.cwd / "d" / "f", kipo.cwd / "g")
    proc = kipo("-c", "-v", "-f", "a.tar", "d", "g", check=0)
    assert proc.stdout.decode().splitlines() == ["d/", "d/f", "g"]
    proc = kipo("-c", "-vv", "-f", "b.tar", "d", "g", check=0)
    lines = proc.stdout.decode().splitlines()
    assert len(lines) == 3
    assert lines[1].startswith("-rw-r--r-- tester/DOS----") and lines[1].endswith(" d/f")
    assert " 5 " in lines[1] and "2001" in lines[1]
    assert lines[2].endswith(" g link to d/f")


def test_totals(kipo):
    write(kipo.cwd / "f", content(20000))
    proc = kipo("-c", "--totals", "-f", "a.tar", "f", check=0)
    size = (kipo.cwd / "a.tar").stat().st_size
    assert f"Total bytes written: {size}" in stderr_of(proc)


# ---------------------------------------------------------------------------
# Selection


@pytest.mark.parametrize("exclusion", ["*.o", "drop.o"])
def test_exclusions_apply_to_names_found_while_walking(kipo, exclusion):
    for p in ("d/keep.c", "d/drop.o", "d/sub/drop.o", "given/drop.o"):
        write(kipo.cwd / p, b"x")
    # A name the user gives is archived whatever the exclusions say.
    kipo("-c", "--exclude", exclusion, "-f", "a.tar", "d", "given/drop.o", check=0)
    assert sorted(names(kipo.cwd / "a.tar")) == ["d", "d/keep.c", "d/sub", "given/drop.o"]


def test_excluded_directory_is_not_entered(kipo):
    write(kipo.cwd / "d" / "skip" / "f", b"x")
    write(kipo.cwd / "d" / "f", b"x")
    kipo("-c", "--exclude", "skip", "-f", "a.tar", "d", check=0)
    assert sorted(names(kipo.cwd / "a.tar")) == ["d", "d/f"]


def test_confirmation_refusal_skips_a_whole_directory(kipo):
    write(kipo.cwd / "d" / "f", b"x")
    write(kipo.cwd / "e" / "g", b"y")
    proc = kipo("-c", "-w", "-f", "a.tar", "d", "e", input="n\ny\ny\n", check=0)
    assert names(kipo.cwd / "a.tar") == ["e", "e/g"]
    assert "add d?" in proc.stdout.decode()


def test_directory_changes_of_the_name_list(kipo):
    write(kipo.cwd / "elsewhere" / "f", b"x")
    write(kipo.cwd / "here", b"y")
    kipo("-c", "-f", "a.tar", "here", "-C", "elsewhere", "f", check=0)
    assert names(kipo.cwd / "a.tar") == ["here", "f"]


@pytest.fixture
def other_filesystem():
    """A directory on another file system than the test's directory."""
    if os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev:
        pytest.skip("/dev/shm is not a file system of its own here")
    d = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm", prefix="kipo-create-"))
    write(d / "far", b"far away")
    yield d
    shutil.rmtree(d)


def test_one_file_system_stops_below_the_top_level(kipo, other_filesystem):
    write(kipo.cwd / "top" / "near", b"x")
    os.symlink(other_filesystem, kipo.cwd / "top" / "mount")
    os.symlink(other_filesystem, kipo.cwd / "given")

    kipo("-c", "-f", "all.tar", "top", check=0)
    assert "top/mount/far" in names(kipo.cwd / "all.tar")

    proc = kipo("-c", "-l", "-v", "-f", "a.tar", "top", "given", check=0)
    got = names(kipo.cwd / "a.tar")
    # The mount point keeps its own member; only its contents are left out.
    assert "top/mount" in got and "top/mount/far" not in got
    assert "given/far" in got
    assert "top/mount: is on a different filesystem; not dumped" in stderr_of(proc)
    quiet = kipo("-c", "-l", "-f", "b.tar", "top", check=0)
    assert "different filesystem" not in stderr_of(quiet)


def test_newer_than_date_both_modes(kipo):
    write(kipo.cwd / "d" / "old", b"o", mtime=OLD_TIME)
    write(kipo.cwd / "d" / "new", b"n", mtime=FIXED_TIME + 400_000_000)
    write(kipo.cwd / "oldtop", b"t", mtime=OLD_TIME)
    os.utime(kipo.cwd / "d", (OLD_TIME, OLD_TIME))
    date = "1 Jan 2005"
    # -N also looks at the status-change time, which is now for every file.
    kipo("-c", "-N", date, "-f", "n.tar", "d", "oldtop", check=0)
    assert sorted(names(kipo.cwd / "n.tar")) == ["d", "d/new", "d/old", "oldtop"]
    proc = kipo("-c", "--newer-mtime", date, "-f", "m.tar", "d", "oldtop", check=0)
    assert sorted(names(kipo.cwd / "m.tar")) == ["d", "d/new"]
    assert stderr_of(proc).splitlines() == ["kipo: oldtop: is unchanged; not dumped"]
    kipo("-c", "-N", "1 Jan 2037", "-f", "f.tar", "d", check=0)
    assert names(kipo.cwd / "f.tar") == ["d"]


def dos_attributes(path):
    value = os.getxattr(path, "user.DOSATTRIB")
    return int(value.split(b"\0")[0], 16)


def test_archive_attribute_selects_and_reset_clears(kipo):
    write(kipo.cwd / "d" / "changed", b"c")
    write(kipo.cwd / "d" / "clean", b"k")
    write(kipo.cwd / "d" / "sub" / "changed2", b"c2")
    write(kipo.cwd / "bare", b"no attribute at all")
    for p in ("d/changed", "d/sub/changed2"):
        os.setxattr(kipo.cwd / p, "user.DOSATTRIB", b"0x20")
    os.setxattr(kipo.cwd / "d" / "clean", "user.DOSATTRIB", b"0x0")

    proc = kipo("-c", "--archive", "-vv", "-f", "a.tar", "d", "bare", check=0)
    got = {m.name: m for m, _ in members(kipo.cwd / "a.tar")}
    assert sorted(got) == ["d", "d/changed", "d/sub", "d/sub/changed2"]
    assert got["d/changed"].gname == "DOS-a--"
    assert "d/clean: is unchanged; not dumped" in stderr_of(proc)
    assert dos_attributes(kipo.cwd / "d" / "changed") & 0x20  # no reset asked for

    proc = kipo("-c", "--archive", "-f", "b.tar", "d", check=0)
    assert "unchanged" not in stderr_of(proc)  # said only under -vv

    kipo("-c", "--reset-archive", "-f", "c.tar", "d", check=0)
    assert not dos_attributes(kipo.cwd / "d" / "changed") & 0x20
    assert not dos_attributes(kipo.cwd / "d" / "sub" / "changed2") & 0x20
    kipo("-c", "--archive", "-f", "e.tar", "d", check=0)
    assert names(kipo.cwd / "e.tar") == ["d", "d/sub"]


def test_reset_archive_leaves_a_file_not_read_completely(kipo):
    write(kipo.cwd / "bad.dat", content(5000))
    os.setxattr(kipo.cwd / "bad.dat", "user.DOSATTRIB", b"0x20")
    kipo("-c", "--reset-archive", "-f", "a.tar", "bad.dat", env=failing_reads("bad.dat", 0),
         check=1)
    assert dos_attributes(kipo.cwd / "bad.dat") & 0x20


# ---------------------------------------------------------------------------
# Removing and times


def test_remove_files_after_archiving(kipo):
    write(kipo.cwd / "d" / "f", b"data")
    write(kipo.cwd / "d" / "sub" / "g", b"more")
    os.link(kipo.cwd / "d" / "f", kipo.cwd / "d" / "sub" / "h")
    os.mkfifo(kipo.cwd / "d" / "fifo")
    kipo("-c", "--remove-files", "-f", "a.tar", "d", check=0)
    assert len(members(kipo.cwd / "a.tar")) == 6
    # Directories stay, empty.
    assert sorted(str(p.relative_to(kipo.cwd)) for p in (kipo.cwd / "d").rglob("*")) == ["d/sub"]


def test_remove_files_keeps_a_file_whose_data_failed(kipo):
    write(kipo.cwd / "bad.dat", content(3000))
    write(kipo.cwd / "good", b"x")
    kipo("-c", "--remove-files", "-f", "a.tar", "bad.dat", "good",
         env=failing_reads("bad.dat", 0), check=1)
    assert (kipo.cwd / "bad.dat").exists() and not (kipo.cwd / "good").exists()


def test_atime_preserve_puts_the_times_back(kipo):
    write(kipo.cwd / "d" / "f", content(30000))
    os.utime(kipo.cwd / "d" / "f", ns=(OLD_TIME * 10**9 + 123456789, FIXED_TIME * 10**9 + 5))
    os.utime(kipo.cwd / "d", ns=(OLD_TIME * 10**9 + 7, FIXED_TIME * 10**9 + 9))
    kipo("-c", "--atime-preserve", "-f", "a.tar", "d", check=0)
    for p, times in (("d/f", (OLD_TIME * 10**9 + 123456789, FIXED_TIME * 10**9 + 5)),
                     ("d", (OLD_TIME * 10**9 + 7, FIXED_TIME * 10**9 + 9))):
        st = (kipo.cwd / p).stat()
        assert (st.st_atime_ns, st.st_mtime_ns) == times, p


# ---------------------------------------------------------------------------
# Files that cannot be read, vanish, shrink or grow


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can enter and write."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kipo-create-"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d)


def run_unprivileged(kipo, cwd, *args):
    return kipo.run_program("/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                            "--clear-groups", KIPO, *args, cwd=cwd)


@pytest.mark.parametrize("ignore, status", [(False, 2), (True, 0)])
def test_unreadable_file_and_directory(kipo, shared_dir, ignore, status):
    write(shared_dir / "secret", b"s", mode=0o600)
    write(shared_dir / "closed" / "inside", b"i")
    (shared_dir / "closed").chmod(0o300)
    write(shared_dir / "open", b"o", mode=0o644)
    args = ["-c", "-f", "-"] + (["--ignore-failed-read"] if ignore else [])
    proc = run_unprivileged(kipo, shared_dir, *args, "secret", "closed", "open")
    assert proc.returncode == status, proc.stderr
    err = stderr_of(proc)
    assert "can't add file secret : Permission denied" in err
    assert "can't open directory closed : Permission denied" in err
    assert names(proc.stdout) == ["closed", "open"]


def test_each_failed_file_counts(kipo):
    write(kipo.cwd / "ok", b"x")
    proc = kipo("cf", "a.tar", "missing1", "ok", "missing2", check=2)
    assert stderr_of(proc).count("No such file or directory") == 2
    assert names(kipo.cwd / "a.tar") == ["ok"]


@pytest.mark.parametrize("action", ["vanish", "eacces"])
@pytest.mark.parametrize("walked", [False, True], ids=["given", "walked"])
def test_file_that_cannot_be_opened(kipo, action, walked):
    write(kipo.cwd / "d" / "f", b"data")
    write(kipo.cwd / "d" / "g", b"next")
    given = ["d"] if walked else ["d/f", "d/g"]
    proc = kipo("cf", "a.tar", *given, env=changed_at_open("d/f", action), check=1)
    error = "No such file or directory" if action == "vanish" else "Permission denied"
    assert f"can't add file d/f : {error}" in stderr_of(proc)
    assert [n for n in names(kipo.cwd / "a.tar") if n != "d"] == ["d/g"]


@pytest.mark.parametrize("mode, status, added", [(0o444, 0, ["e", "g"]), (0o640, 1, ["g"])])
def test_empty_file_readable_by_all_is_not_opened(kipo, mode, status, added):
    write(kipo.cwd / "e", b"", mode=mode)
    write(kipo.cwd / "g", b"x")
    kipo("cf", "a.tar", "e", "g", env=changed_at_open("e", "eacces"), check=status)
    assert names(kipo.cwd / "a.tar") == added


def check_member_then_next(archive, name, size, data, next_data=b"next member"):
    """The archive holds the member with exactly these data, then "next"."""
    got = members(archive)
    assert [m.name for m, _ in got] == [name, "next"]
    assert got[0][0].size == size and got[0][1] == data
    assert got[1][1] == next_data


@pytest.mark.parametrize("to_stdout", [False, True], ids=["file", "stdout"])
@pytest.mark.parametrize("blocking", [1, 20])
@pytest.mark.parametrize("new_size", [0, 700, 10240, 20000])
def test_file_that_shrinks_is_padded_with_zeros(kipo, to_stdout, blocking, new_size):
    original = content(25000, 1)
    write(kipo.cwd / "f", original)
    write(kipo.cwd / "next", b"next member")
    archive = "-" if to_stdout else "a.tar"
    proc = kipo("-c", "-b", str(blocking), "-f", archive, "f", "next",
                env=changed_at_open("f", f"size:{new_size}"), check=0)
    missing = 25000 - new_size
    assert f"file f shrunk by {missing} bytes, padding with zeros." in stderr_of(proc)
    data = proc.stdout if to_stdout else (kipo.cwd / "a.tar").read_bytes()
    assert len(data) % (blocking * 512) == 0
    check_member_then_next(data, "f", 25000, original[:new_size] + bytes(missing))


@pytest.mark.parametrize("to_stdout", [False, True], ids=["file", "stdout"])
def test_file_that_grows_keeps_its_first_size(kipo, to_stdout):
    original = content(12345, 2)
    write(kipo.cwd / "f", original)
    write(kipo.cwd / "next", b"next member")
    archive = "-" if to_stdout else "a.tar"
    proc = kipo("cf", archive, "f", "next", env=changed_at_open("f", "size:40000"), check=0)
    assert stderr_of(proc) == ""
    data = proc.stdout if to_stdout else (kipo.cwd / "a.tar").read_bytes()
    check_member_then_next(data, "f", 12345, original)


# Data come in reads of the free records up to the end of the block: the
# first 19 records after the header, then whole blocks.
@pytest.mark.parametrize("to_stdout", [False, True], ids=["file", "stdout"])
@pytest.mark.parametrize("bad_byte, asked", [(0, 9728), (9728, 10240), (19968, 10240)])
def test_read_error_completes_the_member_with_zeros(kipo, to_stdout, bad_byte, asked):
    original = content(40000, 3)
    write(kipo.cwd / "bad.dat", original)
    write(kipo.cwd / "next", b"next member")
    archive = "-" if to_stdout else "a.tar"
    proc = kipo("cf", archive, "bad.dat", "next", env=failing_reads("bad.dat", bad_byte),
                check=1)
    assert stderr_of(proc) == (f"kipo: read error at byte {bad_byte}, reading {asked} bytes, "
                               "in file bad.dat : Input/output error\n")
    data = proc.stdout if to_stdout else (kipo.cwd / "a.tar").read_bytes()
    check_member_then_next(data, "bad.dat", 40000,
                           original[:bad_byte] + bytes(40000 - bad_byte))
    quiet = kipo("-c", "--ignore-failed-read", "-f", "b.tar", "bad.dat", "next",
                 env=failing_reads("bad.dat", bad_byte), check=0)
    assert "read error at byte" in stderr_of(quiet)


@pytest.mark.parametrize("size, after", [
    (5000, 0),            # every block still written behind when the archive is closed
    (300_000, 10240),     # the failure comes with a later run of blocks
    (300_000, 200_000),
])
def test_a_failed_archive_write_is_never_a_success(kipo, tmp_path, size, after):
    (tmp_path / "f").write_bytes(os.urandom(size))
    r = kipo("cf", "x.tar", "f", env=faults(KIPO_FAIL_WRITE="x.tar:%d:28" % after))
    assert r.returncode == 3
    assert r.stderr.endswith(b"kipo: can't write to x.tar : No space left on device\n")
