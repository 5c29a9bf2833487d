"""Extracting: round trips of trees that kipo archived, archives written by
Python's tarfile and archives built byte by byte here (long names, old-style
headers, sparse and mangled-name members, every type flag), the options that
change extraction (-k, -m, -O, -p, -P, -w, -v), and bad input: a cut
archive, names in the way, missing link targets, a full disk, and names that
climb out of the extraction directory with ".."."""
import hashlib
import io
import os
import random
import stat
import tarfile
import tempfile

import pytest

from archives import (T0, archive, data_records, header, long_name, member, octal,
                      sparse_content, sparse_member)
from conftest import KIPO, faults

READONLY, HIDDEN, SYSTEM, ARCHIVE = 0x01, 0x02, 0x04, 0x20
EOF_MSG = b"kipo: Unexpected EOF on archive file\n"


# --- member data --------------------------------------------------------

def noise(size, seed):
    return random.Random(seed).randbytes(size)


# --- looking at the results -----------------------------------------------

def dos_attributes(path):
    try:
        value = os.getxattr(path, "user.DOSATTRIB")
    except OSError:
        return 0
    return int(value.split(b"\0")[0], 16)


def set_dos_attributes(path, bits):
    os.setxattr(path, "user.DOSATTRIB", b"0x%x" % bits)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def allocated(path):
    return os.stat(path).st_blocks * 512


def at_most_fragments(fragments):
    """An allocation bound for a file that holds only these fragments."""
    return sum(len(d) + 8192 for _, d in fragments)


@pytest.fixture
def umask022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def extract(kipo, tmp_path, data, *options, check=0, input=None, cwd="out",
            env=None):
    """Writes data as a.tar and extracts it in tmp_path/cwd."""
    (tmp_path / "a.tar").write_bytes(data)
    where = tmp_path / cwd
    where.mkdir(parents=True, exist_ok=True)
    return kipo(*options, str(tmp_path / "a.tar"), cwd=where, check=check,
                input=input, env=env)


# --- round trip -----------------------------------------------------------

SIZES = {"empty": 0, "one": 1, "record": 512, "block": 10240, "block+1": 10241,
         "big": 3 * 1024 * 1024 + 17}


def make_tree(root):
    """A tree of files of telling sizes, odd permissions, DOS attributes,
    long names and hard links; every file's mtime has a fraction."""
    (root / "sub" / "deeper").mkdir(parents=True)
    long_dir = root / ("d" * 60) / ("e" * 70)
    long_dir.mkdir(parents=True)
    files = []
    for i, (name, size) in enumerate(SIZES.items()):
        path = root / ("sub" if i % 2 else ".") / name
        path.write_bytes(noise(size, i))
        files.append(path)
    long_file = long_dir / ("f" * 90 + ".txt")
    long_file.write_bytes(b"long name\n")
    files.append(long_file)
    modes = [0o600, 0o640, 0o444, 0o755, 0o4755, 0o700, 0o604, 0o640]
    for path, mode in zip(files, modes):
        path.chmod(mode)
    for path, bits in [(files[1], HIDDEN), (files[2], SYSTEM),
                       (files[3], ARCHIVE | HIDDEN), (files[4], READONLY)]:
        set_dos_attributes(path, bits)
    os.link(files[3], root / "sub" / "deeper" / "link-to-record")
    os.link(long_file, long_dir / ("g" * 95))
    for i, path in enumerate(files):
        ns = (T0 + 1000 * i) * 10**9 + 123_456_789
        os.utime(path, ns=(ns, ns))
    (root / "sub" / "deeper").chmod(0o750)
    (root / "sub").chmod(0o700)


def expected_entry(path, st):
    """What extraction with -p gives back for a source file or directory: the
    hidden and system attributes travel as the mode bits 0010 and 0001, the
    archive and read-only attributes stay behind."""
    if stat.S_ISDIR(st.st_mode):
        return ("dir", stat.S_IMODE(st.st_mode) | 0o700)
    attrs = dos_attributes(path)
    mode = stat.S_IMODE(st.st_mode)
    mode |= (0o010 if attrs & HIDDEN else 0) | (0o001 if attrs & SYSTEM else 0)
    travel = (HIDDEN if mode & 0o010 else 0) | (SYSTEM if mode & 0o001 else 0)
    return ("file", mode, st.st_size, digest(path), int(st.st_mtime), travel)


def extracted_entry(path, st):
    if stat.S_ISDIR(st.st_mode):
        return ("dir", stat.S_IMODE(st.st_mode))
    return ("file", stat.S_IMODE(st.st_mode), st.st_size, digest(path),
            int(st.st_mtime), dos_attributes(path))


def walk(root, entry):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = entry(path, os.lstat(path))
    return found


def inode_groups(root):
    groups = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            groups.setdefault(os.stat(path).st_ino, set()).add(
                os.path.relpath(path, root))
    return sorted(sorted(g) for g in groups.values() if len(g) > 1)


@pytest.mark.parametrize("blocking", ["20", "1", "7"])
def test_round_trip_of_a_tree(kipo, tmp_path, umask022, blocking):
    make_tree(tmp_path / "src")
    kipo("cbf", blocking, "a.tar", "src", check=0)
    out = tmp_path / "out"
    out.mkdir()
    run = kipo("xpbf", blocking, "../a.tar", cwd=out, check=0)
    assert run.stderr == b""
    assert walk(out / "src", extracted_entry) == walk(tmp_path / "src", expected_entry)
    assert inode_groups(out / "src") == inode_groups(tmp_path / "src")
    # The access time of an extracted file is the time of the extraction.
    assert os.stat(out / "src" / "empty").st_atime > T0 + 10**8


def test_verbose_extraction_lists_every_member(kipo, tmp_path):
    (tmp_path / "src" / "d").mkdir(parents=True)
    (tmp_path / "src" / "d" / "f").write_bytes(b"x")
    kipo("cf", "a.tar", "src", check=0)
    out = tmp_path / "out"
    out.mkdir()
    run = kipo("xvf", "../a.tar", cwd=out, check=0)
    assert run.stdout == b"src/\nsrc/d/\nsrc/d/f\n"
    assert (out / "src" / "d" / "f").read_bytes() == b"x"


# --- archives written elsewhere -------------------------------------------

def test_archives_written_by_python_tarfile(kipo, tmp_path):
    entries = [
        ("pdir", tarfile.DIRTYPE, 0o750, None),
        ("pdir/a.txt", tarfile.REGTYPE, 0o640, b"alpha\n" * 300),
        ("b.bin", tarfile.REGTYPE, 0o600, noise(70_000, 9)),
        ("pdir/hard", tarfile.LNKTYPE, 0o600, None),
        ("n" * 99, tarfile.REGTYPE, 0o604, b"ninety-nine"),
        ("deep/er/file", tarfile.REGTYPE, 0o755, b""),
    ]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for i, (name, type, mode, data) in enumerate(entries):
            ti = tarfile.TarInfo(name)
            ti.type, ti.mode, ti.mtime = type, mode, T0 + 3600 * i
            ti.uid, ti.gid, ti.uname, ti.gname = 1000, 100, "someone", "users"
            if type == tarfile.LNKTYPE:
                ti.linkname = "b.bin"
            ti.size = len(data) if data is not None else 0
            tf.addfile(ti, io.BytesIO(data) if data is not None else None)
    run = extract(kipo, tmp_path, buffer.getvalue(), "xf")
    assert run.stderr == b""
    out = tmp_path / "out"
    for i, (name, type, mode, data) in enumerate(entries):
        st = os.stat(out / name)
        if type == tarfile.DIRTYPE:
            assert stat.S_ISDIR(st.st_mode)
            continue
        assert stat.S_IMODE(st.st_mode) == mode, name
        if type == tarfile.LNKTYPE:
            assert st.st_ino == os.stat(out / "b.bin").st_ino
            continue
        assert (out / name).read_bytes() == data
        assert st.st_mtime == T0 + 3600 * i


def test_long_names_and_old_style_headers(kipo, tmp_path):
    long_path = "l" * 80 + "/" + "m" * 90 + "/file.txt"
    long_target = "t" * 120
    old = dict(magic=bytes(8), type=b"\0")
    data = archive(
        long_name(long_target) + member(long_target[:99], b"target", mode=0o640),
        long_name(long_path) + member(long_path[:99], b"long\n", mtime=T0 + 7),
        long_name("hard" * 30) + long_name(long_target, type=b"K") +
        header("hard" * 24, type=b"1", linkname=long_target[:99]),
        member("old/plain", b"old style\n", mode=0o600, mtime=T0 + 60, **old),
        member("old/dir/", mode=0o755, **old),
        member("old/dir/inner", b"in", mode=0o444, **old),
    )
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b""
    out = tmp_path / "out"
    assert (out / long_target).read_bytes() == b"target"
    assert (out / long_path).read_bytes() == b"long\n"
    assert os.stat(out / long_path).st_mtime == T0 + 7
    assert os.stat(out / ("hard" * 30)).st_ino == os.stat(out / long_target).st_ino
    assert (out / "old" / "plain").read_bytes() == b"old style\n"
    assert stat.S_IMODE(os.stat(out / "old" / "plain").st_mode) == 0o600
    assert os.stat(out / "old" / "plain").st_mtime == T0 + 60
    assert (out / "old" / "dir").is_dir()
    assert stat.S_IMODE(os.stat(out / "old" / "dir" / "inner").st_mode) == 0o444


# --- sparse members -------------------------------------------------------

def fragments_of(count, spacing, seed, length=512):
    return [(i * spacing, noise(length, seed + i)) for i in range(count)]


@pytest.mark.parametrize("fragments,real_size", [
    pytest.param(fragments_of(3, 1 << 20, 1), (3 << 20) + 5, id="three"),
    pytest.param(fragments_of(30, 1 << 19, 2, 1024), 30 << 19, id="thirty"),
    pytest.param([(0, noise(1000, 3)), (1 << 20, noise(500, 4))], 2 << 20,
                 id="fragment-of-1000-bytes"),
    pytest.param([(4096, noise(512, 5))], 4096 + 512, id="hole-first"),
])
def test_sparse_member_is_written_with_its_holes(kipo, tmp_path, fragments, real_size):
    data = archive(sparse_member("sp", fragments, real_size), member("after", b"next"))
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b""
    out = tmp_path / "out"
    assert (out / "sp").read_bytes() == sparse_content(fragments, real_size)
    assert allocated(out / "sp") <= at_most_fragments(fragments)
    assert (out / "after").read_bytes() == b"next"
    assert os.stat(out / "sp").st_mtime == T0


def test_two_sparse_members_in_a_row(kipo, tmp_path):
    first = fragments_of(30, 1 << 18, 10)
    second = fragments_of(27, 1 << 17, 50, 2048)
    data = archive(sparse_member("one", first, 30 << 18),
                   sparse_member("two", second, 27 << 17),
                   member("plain", b"plain"))
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b""
    out = tmp_path / "out"
    assert (out / "one").read_bytes() == sparse_content(first, 30 << 18)
    assert (out / "two").read_bytes() == sparse_content(second, 27 << 17)
    assert (out / "plain").read_bytes() == b"plain"


def test_sparse_member_of_many_gigabytes(kipo, tmp_path):
    far = 5 << 30
    fragments = [(0, b"start" * 100), (far, b"far away" * 64)]
    real_size = 6 << 30
    run = extract(kipo, tmp_path, archive(sparse_member("huge", fragments, real_size)), "xf")
    assert run.stderr == b""
    path = tmp_path / "out" / "huge"
    assert os.stat(path).st_size == real_size
    assert allocated(path) <= at_most_fragments(fragments)
    with open(path, "rb") as f:
        assert f.read(500) == b"start" * 100
        f.seek(far - 1)
        assert f.read(513) == b"\0" + b"far away" * 64


@pytest.mark.parametrize("into_file", [False, True], ids=["pipe", "file"])
def test_sparse_member_to_standard_output(kipo, tmp_path, into_file):
    fragments = fragments_of(6, 10_000, 20)
    real_size = 70_000
    data = archive(member("before", b"<"), sparse_member("sp", fragments, real_size),
                   member("behind", b">"))
    expected = b"<" + sparse_content(fragments, real_size) + b">"
    if into_file:
        # A file on standard output is written by seeking, from where the
        # member's data begin.
        (tmp_path / "a.tar").write_bytes(data)
        run = kipo.run_program("/bin/sh", "-c", '"$0" xOf a.tar > out.bin', KIPO, check=0)
        assert (tmp_path / "out.bin").read_bytes() == expected
    else:
        run = extract(kipo, tmp_path, data, "xOf")
        assert run.stdout == expected
        assert not (tmp_path / "out" / "sp").exists()
    assert run.stderr == b""


@pytest.mark.parametrize("limit,message", [
    # Fragments are written a record at a time: the short write is that of
    # the record in which the disk filled up.
    pytest.param(600, b"kipo: could only write 88 of 512 bytes to file spv.dat\n", id="short"),
    pytest.param(512, b"kipo: couldn't write to file spv.dat : No space left on device\n",
                 id="failed"),
])
def test_sparse_member_on_a_full_disk(kipo, tmp_path, limit, message):
    fragments = [(0, noise(1024, 1)), (1 << 16, noise(512, 2))]
    data = archive(sparse_member("spv.dat", fragments, 1 << 17), member("after", b"ok"))
    run = extract(kipo, tmp_path, data, "xf", check=1,
                  env=faults(KIPO_FAIL_WRITE="spv.dat:%d:28" % limit))
    assert run.stderr == message
    assert (tmp_path / "out" / "after").read_bytes() == b"ok"
    assert (tmp_path / "out" / "spv.dat").read_bytes() == fragments[0][1][:limit]


def sparse_claiming(size, claimed):
    """A sparse member of size stored bytes whose one map entry claims more."""
    extra = {386: octal(0, 12) + octal(claimed, 12), 483: octal(claimed, 12)}
    return header("sp", type=b"S", size=size, extra=extra) + data_records(b"A" * size)


# Members whose headers are at odds with their size (a map that claims more,
# a label that carries data): extraction takes the records that the listing
# passes over, so the member behind them is read from its header.
BOUNDARIES = [
    pytest.param(sparse_claiming(512, 5000), ("sp", b"A" * 512 + bytes(4488)),
                 id="sparse-map-claims-more-than-its-size"),
    pytest.param(member("label", b"L" * 600, type=b"V"), ("label", None),
                 id="volume-label-with-data"),
]


@pytest.mark.parametrize("odd,result", BOUNDARIES)
def test_members_take_the_records_the_listing_passes_over(kipo, tmp_path, odd, result):
    name, content = result
    data = archive(odd, member("after", b"after data"))
    (tmp_path / "a.tar").write_bytes(data)
    assert kipo("tf", "a.tar", check=0).stdout == name.encode() + b"\nafter\n"
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b""
    out = tmp_path / "out"
    assert (out / "after").read_bytes() == b"after data"
    if content is None:
        assert not (out / name).exists()
    else:
        assert (out / name).read_bytes() == content


# --- mangled names --------------------------------------------------------

def test_mangled_names_rename_the_extracted_files(kipo, tmp_path):
    text = (b"Rename short1 to a long name with blanks\n"
            b"Rename with blank to new to name\n"
            b"Rename esc to tab\\there\n"
            b"Rename adir to renamed-dir/\n"
            b"Rename missing to nowhere\n"
            b"Delete short1\n"
            b"Rename /abs to ../up\n"
            b"Rename last to final")
    data = archive(member("short1", b"1"), member("with blank", b"2"), member("esc", b"3"),
                   member("adir/", type=b"5"), member("last", b"4"),
                   member("mangled", text, type=b"N"), member("after", b"5"))
    # The rename that failed and the one refused count; the unknown command
    # renames nothing and does not.
    run = extract(kipo, tmp_path, data, "xvf", check=2)
    out = tmp_path / "out"
    assert (out / "a long name with blanks").read_bytes() == b"1"
    assert (out / "new to name").read_bytes() == b"2"
    assert (out / "tab\there").read_bytes() == b"3"
    assert (out / "renamed-dir").is_dir()
    assert (out / "final").read_bytes() == b"4"
    assert (out / "after").read_bytes() == b"5"
    assert run.stderr == (
        b"kipo: Renamed short1 to a long name with blanks\n"
        b"kipo: Renamed with blank to new to name\n"
        b"kipo: Renamed esc to tab\\there\n"
        b"kipo: Renamed adir to renamed-dir\n"
        b"kipo: Can't rename missing to nowhere : No such file or directory\n"
        b"kipo: Unknown demangling command Delete short1\n"
        b"kipo: Can't rename abs to ../up: a name contains a \"..\" component\n"
        b"kipo: Renamed last to final\n")


def test_mangled_names_cut_short_rename_nothing(kipo, tmp_path):
    text = b"Rename keep to gone\n" * 100
    data = member("keep", b"k") + header("mangled", type=b"N", size=len(text)) + \
        data_records(text)[:1024]
    run = extract(kipo, tmp_path, archive(data, end=False, blocks=False), "xf", check=3)
    assert run.stderr == b"kipo: Unexpected EOF in mangled names!\n"
    assert (tmp_path / "out" / "keep").exists()


# --- every type flag ------------------------------------------------------

def test_members_of_every_other_type(kipo, tmp_path):
    data = archive(
        member("label", type=b"V"),
        member("cont", b"rest of it", type=b"M"),
        header("sl", type=b"2", linkname="target"),
        member("odd", b"odd data", type=b"Z"),
        header("cdev", type=b"3", devmajor=1, devminor=3),
        header("bdev", type=b"4", devmajor=8, devminor=1),
        header("fifo", type=b"6"),
        member("contig", b"seven", type=b"7"),
        member("tsdir/", type=b"0", mode=0o750),
        member("dumpdir", b"Yfile\0\0", type=b"D", mode=0o755),
        member("./", type=b"5"),
        member("last", b"end"),
    )
    # The continued member and the three nodes the host cannot make count.
    run = extract(kipo, tmp_path, data, "xvf", check=4)
    out = tmp_path / "out"
    no_text = b"Unknown error"  # errno 41 has no text of its own
    assert run.stderr == (
        b"kipo: Can't extract 'cont'--file is continued from another volume\n\n"
        b"kipo: Unknown file type 'Z' for odd, extracted as normal file\n"
        b"kipo: Could not make cdev : " + no_text + b"\n"
        b"kipo: Could not make bdev : " + no_text + b"\n"
        b"kipo: Could not make fifo : " + no_text + b"\n")
    assert run.stdout == (b"label\nReading label\ncont\nsl\nodd\ncdev\nbdev\nfifo\n"
                          b"contig\ntsdir/\ndumpdir\n./\nlast\n")
    assert not (out / "label").exists() and not (out / "cont").exists()
    assert os.readlink(out / "sl") == "target"
    assert (out / "odd").read_bytes() == b"odd data"
    assert (out / "contig").read_bytes() == b"seven"
    assert (out / "tsdir").is_dir() and (out / "dumpdir").is_dir()
    assert (out / "last").read_bytes() == b"end"
    assert not any((out / n).exists() for n in ("cdev", "bdev", "fifo"))


def test_missing_parents_are_made_and_listed_under_vv(kipo, tmp_path):
    data = archive(member("m/n/o/file", b"deep"))
    run = extract(kipo, tmp_path, data, "xvvf")
    lines = run.stdout.decode().splitlines()
    assert [line.split()[-1] for line in lines[1:]] == ["m", "m/n", "m/n/o"]
    assert all(line.startswith("drwxrwxrwx") and "Creating directory:" in line
               for line in lines[1:])
    assert (tmp_path / "out" / "m" / "n" / "o" / "file").read_bytes() == b"deep"


def test_leading_slashes_are_removed_with_one_notice(kipo, tmp_path):
    data = archive(member("/abs/one", b"1"), member("//abs/two", b"2"),
                   header("abs/link", type=b"1", linkname="/abs/one"))
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b"kipo: Removing leading / from absolute path names in the archive.\n"
    out = tmp_path / "out"
    assert (out / "abs" / "two").read_bytes() == b"2"
    assert os.stat(out / "abs" / "link").st_ino == os.stat(out / "abs" / "one").st_ino


def test_absolute_names_are_kept_under_P(kipo, tmp_path):
    target = tmp_path / "elsewhere" / "file"
    name = str(target)
    named = (long_name(name) if len(name) > 99 else b"") + member(name, b"abs")
    run = extract(kipo, tmp_path, archive(named), "xPf")
    assert run.stderr == b""
    assert target.read_bytes() == b"abs"


@pytest.mark.parametrize("options, mode, mtime", [
    ("xf", 0o751, T0),     # the member's mode through the umask, and its time
    ("xkf", 0o700, None),  # -k: what was there keeps its mode and time
])
def test_an_existing_directory_takes_its_member_s_status(kipo, tmp_path, umask022,
                                                         options, mode, mtime):
    exist = tmp_path / "out" / "exist"
    exist.mkdir(parents=True)
    exist.chmod(0o700)
    run = extract(kipo, tmp_path, archive(member("exist/", type=b"5", mode=0o773),
                                          member("exist/f", b"f")), options)
    assert run.stderr == b""
    assert stat.S_IMODE(os.stat(exist).st_mode) == mode
    if mtime is not None:
        assert os.stat(exist).st_mtime == mtime
    else:
        assert os.stat(exist).st_mtime != T0


def test_directories_of_a_user_who_is_not_the_super_user(kipo):
    with tempfile.TemporaryDirectory(dir="/tmp") as top:
        os.chmod(top, 0o755)
        work = os.path.join(top, "work")
        os.mkdir(work)
        os.chown(work, 65534, 65534)
        # A file of another owner that anyone may write: its data can be
        # replaced, its times and mode cannot.
        shared = os.path.join(work, "shared")
        with open(shared, "wb"):
            pass
        os.chmod(shared, 0o666)
        with open(os.path.join(top, "a.tar"), "wb") as f:
            f.write(archive(member("ro/", type=b"5", mode=0o555),
                            member("ro/inside", b"filled", mode=0o444),
                            member("shared", b"new data", mode=0o644)))
        run = kipo.run_program("setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", KIPO, "xf", "../a.tar", cwd=work)
        assert run.stderr == (
            b"kipo: Added write and execute permission to directory ro\n"
            b"kipo: couldn't change access and modification times of shared"
            b" : Operation not permitted\n"
            b"kipo: cannot change mode of file shared to 420 : Operation not permitted\n")
        assert run.returncode == 0
        with open(shared, "rb") as f:
            assert f.read() == b"new data"
        with open(os.path.join(work, "ro", "inside"), "rb") as f:
            assert f.read() == b"filled"
        assert os.stat(os.path.join(work, "ro")).st_mode & 0o300 == 0o300


# --- options --------------------------------------------------------------

def test_to_standard_output(kipo, tmp_path):
    data = archive(member("a", b"first "), member("d/", type=b"5"), member("b", b"second"))
    run = extract(kipo, tmp_path, data, "xvOf")
    assert run.stdout == b"first second"
    assert run.stderr == b"a\nd/\nb\n"
    out = tmp_path / "out"
    assert not (out / "a").exists() and not (out / "b").exists()
    assert (out / "d").is_dir()


def test_keep_old_files(kipo, tmp_path):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "old").write_bytes(b"precious")
    data = archive(member("old", noise(20_000, 1)), member("new", b"new", mode=0o640))
    run = extract(kipo, tmp_path, data, "xkf", check=1)
    assert run.stderr == b"kipo: Could not create file old : File exists\n"
    assert (tmp_path / "out" / "old").read_bytes() == b"precious"
    assert (tmp_path / "out" / "new").read_bytes() == b"new"


def test_modification_time_is_left_as_extraction_made_it(kipo, tmp_path):
    data = archive(member("f", b"x"))
    extract(kipo, tmp_path, data, "xmf")
    assert os.stat(tmp_path / "out" / "f").st_mtime > T0 + 10**8
    extract(kipo, tmp_path, data, "xf")
    assert os.stat(tmp_path / "out" / "f").st_mtime == T0


@pytest.mark.parametrize("options,attributes", [
    ("xf", {"hs": 0, "h": 0, "plain": 0}),
    ("xpf", {"hs": HIDDEN | SYSTEM, "h": HIDDEN, "plain": 0}),
])
def test_same_permissions_gives_hidden_and_system_back(kipo, tmp_path, options, attributes):
    data = archive(member("hs", b"1", mode=0o611, gname=b"DOS--sh"),
                   member("h", b"2", mode=0o610, gname=b"DOS---h"),
                   member("plain", b"3", mode=0o644))
    extract(kipo, tmp_path, data, options)
    for name, bits in attributes.items():
        assert dos_attributes(tmp_path / "out" / name) == bits, name
    assert stat.S_IMODE(os.stat(tmp_path / "out" / "hs").st_mode) == 0o611


def test_reset_archive_clears_the_attribute_of_an_existing_file(kipo, tmp_path):
    (tmp_path / "out").mkdir()
    set_dos_attributes_path = tmp_path / "out" / "f"
    set_dos_attributes_path.write_bytes(b"")
    set_dos_attributes(set_dos_attributes_path, ARCHIVE | READONLY)
    extract(kipo, tmp_path, archive(member("f", b"x")), "--reset-archive", "-xf")
    assert dos_attributes(set_dos_attributes_path) == READONLY


def test_confirmation_asks_for_each_member(kipo, tmp_path):
    data = archive(member("yes", b"1"), member("no", noise(30_000, 2)), member("also", b"3"))
    run = extract(kipo, tmp_path, data, "xwf", input=b"y\nn\nyes\n")
    assert run.stdout == b"extract yes?extract no?extract also?"
    out = tmp_path / "out"
    assert (out / "yes").exists() and not (out / "no").exists()
    assert (out / "also").read_bytes() == b"3"


def test_confirmation_question_quotes_the_name(kipo, tmp_path):
    run = extract(kipo, tmp_path, archive(member("\x1b[2Jx", b"1")), "xwf", input=b"n\n")
    assert run.stdout == b"extract \\033[2Jx?"


# --- bad input ------------------------------------------------------------

def test_archive_cut_inside_the_last_member(kipo, tmp_path):
    data = member("first", b"whole") + header("last", size=5000, mtime=T0 + 5) + \
        data_records(noise(5000, 1))[:1536]
    run = extract(kipo, tmp_path, data, "xf", check=3)
    assert run.stderr == EOF_MSG
    out = tmp_path / "out"
    assert (out / "first").read_bytes() == b"whole"
    assert (out / "last").read_bytes() == noise(5000, 1)[:1536]
    # The cut file does not pass for the member: it keeps the time it was
    # written at.
    assert os.stat(out / "last").st_mtime > T0 + 10**8


def test_names_in_the_way(kipo, tmp_path):
    out = tmp_path / "out"
    (out / "isdir").mkdir(parents=True)
    (out / "isfile").write_bytes(b"file")
    data = archive(member("isfile/", type=b"5"), member("isdir", noise(25_000, 3)),
                   sparse_member("isdir", fragments_of(30, 4096, 7), 30 * 4096),
                   header("hl", type=b"1", linkname="missing"),
                   member("fine", b"fine"))
    run = extract(kipo, tmp_path, data, "xf", check=4)
    assert run.stderr == (b"kipo: Could not create directory isfile : File exists\n"
                          b"kipo: Could not create file isdir : Is a directory\n"
                          b"kipo: Could not create file isdir : Is a directory\n"
                          b"kipo: Could not link hl to missing : No such file or directory\n")
    assert (out / "fine").read_bytes() == b"fine"
    assert not os.path.lexists(out / "hl")


def test_extracting_again_finds_the_links_made(kipo, tmp_path):
    data = archive(member("t", b"t"), header("hl", type=b"1", linkname="t"))
    extract(kipo, tmp_path, data, "xf")
    run = extract(kipo, tmp_path, data, "xf")
    assert run.stderr == b""


@pytest.mark.parametrize("size,limit,message", [
    (25_000, 1000, b"kipo: could only write 1000 of 9728 bytes to file victim.dat\n"),
    (25_000, 0, b"kipo: couldn't write to file victim.dat : No space left on device\n"),
    (9000, 9000, b""),
])
def test_full_disk_leaves_the_archive_at_the_next_header(kipo, tmp_path, size, limit, message):
    body = noise(size, 4)
    data = archive(member("victim.dat", body, mtime=T0 + 9), member("after", b"after"),
                   member("more", noise(12_000, 5)))
    run = extract(kipo, tmp_path, data, "xf", check=1 if message else 0,
                  env=faults(KIPO_FAIL_WRITE="victim.dat:%d:28" % limit))
    assert run.stderr == message
    out = tmp_path / "out"
    assert (out / "victim.dat").read_bytes() == body[:limit]
    assert os.stat(out / "victim.dat").st_mtime == T0 + 9
    assert (out / "after").read_bytes() == b"after"
    assert (out / "more").read_bytes() == noise(12_000, 5)


CLIMBING = [
    member("../evil1", b"1"),
    member("sub/../../evil2", noise(11_000, 6)),
    member("/../evil3", b"3"),
    member("../evildir/", type=b"5"),
    header("innocent", type=b"1", linkname="../evil1"),
    sparse_member("../evil4", [(0, b"4")], 10),
]


def test_names_that_climb_out_are_not_extracted(kipo, tmp_path):
    data = archive(*CLIMBING, member("sub/..dots/...", b"dots"), member("fine", b"fine"))
    run = extract(kipo, tmp_path, data, "xf", cwd="top/out", check=6)
    assert run.stderr == (
        b'kipo: ../evil1: member name contains a ".." component; not extracted\n'
        b'kipo: sub/../../evil2: member name contains a ".." component; not extracted\n'
        b"kipo: Removing leading / from absolute path names in the archive.\n"
        b'kipo: /../evil3: member name contains a ".." component; not extracted\n'
        b'kipo: ../evildir/: member name contains a ".." component; not extracted\n'
        b'kipo: innocent: link target ../evil1 contains a ".." component; not extracted\n'
        b'kipo: ../evil4: member name contains a ".." component; not extracted\n')
    top = tmp_path / "top"
    assert sorted(os.listdir(top)) == ["out"]
    out = top / "out"
    assert (out / "sub" / "..dots" / "...").read_bytes() == b"dots"
    assert (out / "fine").read_bytes() == b"fine"
    assert not os.path.lexists(out / "innocent")


def test_names_that_climb_out_are_used_as_they_stand_under_P(kipo, tmp_path):
    data = archive(*CLIMBING[:2], CLIMBING[4], member("fine", b"fine"))
    run = extract(kipo, tmp_path, data, "xPf", cwd="top/out")
    assert run.stderr == b""
    top = tmp_path / "top"
    assert (top / "evil1").read_bytes() == b"1"
    assert (top / "evil2").read_bytes() == noise(11_000, 6)
    assert os.stat(top / "out" / "innocent").st_ino == os.stat(top / "evil1").st_ino
