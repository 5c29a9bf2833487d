"""Comparing archives with the file system (-d) and verifying after writing
(-W): every difference with its exact line, members of every type, archives
written by Python's tarfile, members built byte by byte (sparse members,
continuations), and files that fail while they are compared."""
import functools
import os
import pathlib
import shutil
import tarfile
import tempfile

import pytest

import archives
from archives import T0, archive, content, data_records, extended_record, sparse_member
from conftest import KIPO, faults

FIXED_TIME = T0  # the mtime of every fixture file
OTHER_TIME = 1_100_000_000

# Every fixture file here has mode 0644 unless a test gives another.
write = functools.partial(archives.write, mode=0o644)


def make_tree(root):
    """tree/ with a small file, a file of many blocks, a directory with a file."""
    write(root / "tree" / "small", b"hello\n")
    write(root / "tree" / "big", content(100_000))
    write(root / "tree" / "sub" / "inner", content(700, seed=3))
    (root / "tree" / "sub").chmod(0o755)
    for d in (root / "tree" / "sub", root / "tree"):
        os.utime(d, (FIXED_TIME, FIXED_TIME))


def out(proc):
    return proc.stdout.decode()


def listed(kipo, archive="a.tar"):
    """The member names in archive order (directories come in readdir order)."""
    return out(kipo("tf", archive, check=0)).splitlines()


def err(proc):
    return proc.stderr.decode()


# ---------------------------------------------------------------------------
# Compare after create


def test_fresh_archive_compares_clean(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    proc = kipo("df", "a.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")
    proc = kipo("dvf", "a.tar", check=0)
    assert sorted(out(proc).splitlines()) == [
        "tree/", "tree/big", "tree/small", "tree/sub/", "tree/sub/inner"]
    assert out(proc).splitlines() == listed(kipo)
    assert err(proc) == ""


def change_data(root):
    p = root / "tree" / "small"
    write(p, b"hellO\n")


def change_every_block(root):
    data = bytearray(content(100_000))
    for i in range(0, len(data), 512):
        data[i] ^= 0xFF
    write(root / "tree" / "big", bytes(data))


def change_size(root):
    write(root / "tree" / "small", b"hello, world\n")


def change_mode(root):
    (root / "tree" / "small").chmod(0o600)


def change_mtime(root):
    os.utime(root / "tree" / "small", (OTHER_TIME, OTHER_TIME))


def change_mtime_and_size(root):
    write(root / "tree" / "small", b"hi\n", mtime=OTHER_TIME)


def remove_file(root):
    (root / "tree" / "small").unlink()


def file_becomes_directory(root):
    (root / "tree" / "small").unlink()
    (root / "tree" / "small").mkdir()


def directory_becomes_file(root):
    (root / "tree" / "sub" / "inner").unlink()
    (root / "tree" / "sub").rmdir()
    write(root / "tree" / "sub", b"x")


def change_directory_mode(root):
    (root / "tree" / "sub").chmod(0o750)


CHANGES = [
    (change_data, "tree/small: data differs\n", ""),
    (change_every_block, "tree/big: data differs\n", ""),
    (change_size, "tree/small: size differs\n", ""),
    (change_mode, "tree/small: mode differs\n", ""),
    (change_mtime, "tree/small: mod time differs\n", ""),
    (change_mtime_and_size, "tree/small: mod time differs\ntree/small: size differs\n", ""),
    (remove_file, "tree/small: does not exist\n", ""),
    (file_becomes_directory, "tree/small: not a regular file\n", ""),
    (directory_becomes_file, "tree/sub is no longer a directory\n",
     "kipo: can't stat file tree/sub/inner : Not a directory\n"),
    (change_directory_mode, "tree/sub: mode differs\n", ""),
]


@pytest.mark.parametrize("change,expected,errors", CHANGES, ids=[c.__name__ for c, _, _ in CHANGES])
def test_each_difference_is_reported_once(kipo, tmp_path, change, expected, errors):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    change(tmp_path)
    # Each line counts in the exit status.
    proc = kipo("df", "a.tar", check=(expected + errors).count("\n"))
    # Only the changed member speaks: every later member is read from the
    # right place and compares clean.
    assert out(proc) == expected
    assert err(proc) == errors


def test_verbose_lines_precede_their_differences(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    change_every_block(tmp_path)
    change_mode(tmp_path)
    proc = kipo("dvf", "a.tar", check=2)
    expected = []
    for name in listed(kipo):
        expected.append(name)
        if name == "tree/small":
            expected.append("tree/small: mode differs")
        if name == "tree/big":
            expected.append("tree/big: data differs")
    assert out(proc).splitlines() == expected


@pytest.mark.parametrize("blocking", ["1", "3", "20", "64"])
def test_one_data_line_at_any_blocking(kipo, tmp_path, blocking):
    make_tree(tmp_path)
    kipo("cbf", blocking, "a.tar", "tree", check=0)
    change_every_block(tmp_path)
    proc = kipo("dbf", blocking, "a.tar", check=1)
    assert out(proc) == "tree/big: data differs\n"


def test_named_members_only(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    change_every_block(tmp_path)
    remove_file(tmp_path)
    proc = kipo("df", "a.tar", "tree/big", check=1)
    assert out(proc) == "tree/big: data differs\n"


# ---------------------------------------------------------------------------
# Links, devices, FIFOs


def test_intact_hard_link_compares_equal(kipo, tmp_path):
    # regression: a link member was compared as an empty regular file
    write(tmp_path / "a", b"linked data\n")
    os.link(tmp_path / "a", tmp_path / "b")
    kipo("cf", "a.tar", "a", "b", check=0)
    assert tarfile.open(tmp_path / "a.tar").getmember("b").islnk()
    proc = kipo("df", "a.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")


def test_extracted_tree_compares_clean(kipo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src)
    os.link(src / "tree" / "small", src / "tree" / "sub" / "again")
    os.utime(src / "tree" / "sub", (FIXED_TIME, FIXED_TIME))
    kipo("cf", str(tmp_path / "a.tar"), "tree", cwd=src, check=0)
    dst.mkdir()
    kipo("xf", str(tmp_path / "a.tar"), cwd=dst, check=0)
    proc = kipo("dvf", str(tmp_path / "a.tar"), cwd=dst, check=0)
    assert "tree/sub/again" in out(proc).splitlines()
    assert err(proc) == ""
    assert not [line for line in out(proc).splitlines() if ":" in line]


def test_broken_hard_link_is_compared_as_a_file(kipo, tmp_path):
    write(tmp_path / "a", b"linked data\n")
    os.link(tmp_path / "a", tmp_path / "b")
    kipo("cf", "a.tar", "a", "b", check=0)
    (tmp_path / "b").unlink()
    write(tmp_path / "b", b"linked data\n")  # same bytes, another file
    proc = kipo("df", "a.tar", check=1)
    assert err(proc) == "kipo: Unknown file type '1' for b, diffed as normal file\n"
    assert out(proc) == "b: size differs\n"


def test_hard_link_whose_target_is_gone(kipo, tmp_path):
    write(tmp_path / "a", b"linked data\n")
    os.link(tmp_path / "a", tmp_path / "b")
    kipo("cf", "a.tar", "a", "b", check=0)
    (tmp_path / "a").unlink()
    proc = kipo("df", "a.tar", check=2)
    assert out(proc) == "a: does not exist\nb: size differs\n"
    assert err(proc) == "kipo: Unknown file type '1' for b, diffed as normal file\n"


def test_character_device(kipo, tmp_path):
    # The archive is made from / so that its member is dev/null.
    archive = str(tmp_path / "a.tar")
    kipo("cf", archive, "dev/null", cwd="/", check=0)
    proc = kipo("df", archive, cwd="/", check=0)
    assert (out(proc), err(proc)) == ("", "")
    # Compared where dev/null is a plain file.
    write(tmp_path / "dev" / "null", b"")
    proc = kipo("df", archive, check=1)
    assert out(proc) == "dev/null: device numbers changed\n"


def test_fifo(kipo, tmp_path):
    os.mkfifo(tmp_path / "p", 0o644)
    os.utime(tmp_path / "p", (FIXED_TIME, FIXED_TIME))
    kipo("cf", "a.tar", "p", check=0)
    assert tarfile.open(tmp_path / "a.tar").getmember("p").isfifo()
    proc = kipo("df", "a.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")
    (tmp_path / "p").unlink()
    write(tmp_path / "p", b"")
    proc = kipo("df", "a.tar", check=1)
    assert out(proc) == "p: mode or device-type changed\n"
    (tmp_path / "p").unlink()
    proc = kipo("df", "a.tar", check=1)
    assert out(proc) == "p: does not exist\n"


def test_volume_label_gives_only_its_listing_line(kipo, tmp_path):
    write(tmp_path / "f", b"data\n")
    kipo("-cf", "a.tar", "-V", "my label", "f", check=0)
    proc = kipo("dvf", "a.tar", check=0)
    assert out(proc) == "my label\nf\n"
    assert err(proc) == ""


# ---------------------------------------------------------------------------
# Absolute names


def test_absolute_members_compare_from_anywhere(kipo, tmp_path):
    # A name beyond the header's 100 characters travels in a long-name record.
    f = write(tmp_path / "abs" / ("n" * 120), content(3000))
    assert len(str(f)) > 150
    kipo("cf", "a.tar", str(f), check=0)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc = kipo("df", str(tmp_path / "a.tar"), cwd=elsewhere, check=0)
    assert (out(proc), err(proc)) == ("", "")
    # With -P the names are taken as they are stored.
    stored = str(f).lstrip("/")
    proc = kipo("dPf", str(tmp_path / "a.tar"), cwd=elsewhere, check=1)
    assert out(proc) == f"{stored}: does not exist\n"


# ---------------------------------------------------------------------------
# Files that fail while they are compared


def test_read_error_is_reported_and_the_next_member_compared(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    (tmp_path / "tree" / "sub" / "inner").chmod(0o600)
    proc = kipo("df", "a.tar", env=faults(KIPO_FAIL_READ="/tree/big:4096:5"), check=2)
    assert err(proc) == "kipo: can't read tree/big : Input/output error\n"
    assert out(proc) == "tree/sub/inner: mode differs\n"


def test_file_that_ends_early(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree/big", "tree/small", check=0)
    (tmp_path / "tree" / "small").chmod(0o600)
    proc = kipo("df", "a.tar", env=faults(KIPO_SHORT_READ="/tree/big:30000"), check=2)
    # The data of big follow its header in the first block, so its pieces
    # are 19 records and then whole blocks: the third piece finds
    # 30000 - 9728 - 10240 bytes.
    assert out(proc) == ("tree/big: could only read 10032 of 10240 bytes\n"
                         "tree/small: mode differs\n")
    assert err(proc) == ""


def test_unreadable_file(kipo):
    # A directory that the unprivileged user can reach.
    root = pathlib.Path(tempfile.mkdtemp(prefix="kipo-diff-"))
    try:
        root.chmod(0o755)
        make_tree(root)
        kipo("cf", "a.tar", "tree", cwd=root, check=0)
        (root / "tree" / "small").chmod(0)
        proc = kipo.run_program("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                KIPO, "df", "a.tar", cwd=root, check=2)
        assert out(proc) == "tree/small: mode differs\n"
        assert err(proc) == "kipo: cannot open tree/small : Permission denied\n"
    finally:
        shutil.rmtree(root)


# ---------------------------------------------------------------------------
# Verify


def test_verify_lists_every_member_again(kipo, tmp_path):
    make_tree(tmp_path)
    proc = kipo("cvWf", "a.tar", "tree", check=0)
    names = listed(kipo)
    assert len(names) == 5
    assert out(proc).splitlines() == names + [f"Verify {n}" for n in names]
    assert err(proc) == ""
    assert kipo("df", "a.tar", check=0).stdout == b""


def test_verify_long_listing(kipo, tmp_path):
    write(tmp_path / "f", b"data\n")
    proc = kipo("cvvWf", "a.tar", "f", check=0)
    first, second = out(proc).splitlines()
    assert second == "Verify " + first


def test_verify_reports_a_difference(kipo, tmp_path):
    make_tree(tmp_path)
    # The files are gone when the archive is read back.
    proc = kipo("--remove-files", "-cvWf", "a.tar", "tree/small", "tree/big", check=2)
    assert out(proc) == ("tree/small\ntree/big\nVerify tree/small\ntree/small: does not exist\n"
                         "Verify tree/big\ntree/big: does not exist\n")
    assert len(tarfile.open(tmp_path / "a.tar").getmembers()) == 2


def test_verify_replaces_a_longer_old_archive(kipo, tmp_path):
    make_tree(tmp_path)
    kipo("cf", "a.tar", "tree", check=0)
    write(tmp_path / "f", b"data\n")
    proc = kipo("cWf", "a.tar", "f", check=0)
    assert (out(proc), err(proc)) == ("", "")
    assert [m.name for m in tarfile.open(tmp_path / "a.tar")] == ["f"]


@pytest.mark.parametrize("letters", ["cWf", "dWf"])
def test_standard_stream_cannot_be_verified(kipo, tmp_path, letters):
    write(tmp_path / "f", b"data\n")
    proc = kipo(letters, "-", "f", input=b"", check=1)
    assert err(proc) == "kipo: can't verify stdin/stdout archive\n"
    assert out(proc) == ""


# ---------------------------------------------------------------------------
# Archives written by Python's tarfile


def test_tarfile_archive_compares_clean(kipo, tmp_path):
    make_tree(tmp_path)
    write(tmp_path / "tree" / "empty", b"")
    os.link(tmp_path / "tree" / "small", tmp_path / "tree" / "hard")
    with tarfile.open(tmp_path / "py.tar", "w", format=tarfile.USTAR_FORMAT) as tf:
        tf.add(tmp_path / "tree", arcname="tree")
    assert any(m.islnk() for m in tarfile.open(tmp_path / "py.tar"))
    proc = kipo("df", "py.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")
    change_every_block(tmp_path)
    proc = kipo("df", "py.tar", check=1)
    assert out(proc) == "tree/big: data differs\n"


# ---------------------------------------------------------------------------
# Members built byte by byte


# The headers built here are in the archive's own layout: every number with
# leading zeros, no device numbers, and the offset and real-size fields
# written even where they are zero.
LAYOUT = dict(uid=0, gid=0, devmajor=None, devminor=None, offset=0, zeros=True)
header = functools.partial(archives.header, real_size=0, **LAYOUT)
plain_member = functools.partial(archives.member, real_size=0, **LAYOUT)


def sparse_file(fragments, real_size, seed=0):
    data = bytearray(real_size)
    for n, (off, length) in enumerate(fragments):
        data[off:off + length] = content(length, seed=seed + n + 1)
    return bytes(data)


# Three fragments of 1000 bytes: each fills two records, the next one
# starting at the third; the header's fourth entry is empty.
THREE = [(0, 1000), (5000, 1000), (20000, 1000)]
# Thirty fragments: four in the header, 21 and 5 in two extended records.
THIRTY = [(i * 4096, 512 * (1 + i % 3)) for i in range(29)] + [(29 * 4096, 1000)]


def sparse_archive(tmp_path, members):
    """Writes the files and an archive of their sparse members, each followed
    by a plain member, so a misplaced read shows."""
    records = []
    for name, fragments, real_size in members:
        data = sparse_file(fragments, real_size)
        write(tmp_path / name, data)
        records.append(sparse_member(
            name, [(off, data[off:off + length]) for off, length in fragments], len(data),
            **LAYOUT))
        plain = content(600, seed=len(name))
        write(tmp_path / (name + ".after"), plain)
        records.append(plain_member(name + ".after", plain))
    (tmp_path / "s.tar").write_bytes(archive(*records))


SPARSE_CASES = {
    "three": [("three", THREE, 30000)],
    "thirty": [("thirty", THIRTY, 29 * 4096 + 1000)],
    "both": [("three", THREE, 30000), ("thirty", THIRTY, 29 * 4096 + 1000)],
}


@pytest.mark.parametrize("case", SPARSE_CASES)
def test_sparse_members_compare_clean(kipo, tmp_path, case):
    sparse_archive(tmp_path, SPARSE_CASES[case])
    proc = kipo("df", "s.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")
    # The listing agrees about where each member ends.
    names = [line for line in out(kipo("tf", "s.tar", check=0)).splitlines()]
    assert names == [n for name, _, _ in SPARSE_CASES[case] for n in (name, name + ".after")]


@pytest.mark.parametrize("case", ["three", "thirty"])
def test_sparse_member_differing_in_second_fragment(kipo, tmp_path, case):
    sparse_archive(tmp_path, SPARSE_CASES["both"])
    path = tmp_path / case
    data = bytearray(path.read_bytes())
    fragments = THREE if case == "three" else THIRTY
    for off, length in fragments[1:]:
        data[off + length - 1] ^= 0xFF  # every later fragment differs too
    write(path, bytes(data))
    proc = kipo("df", "s.tar", check=1)
    assert out(proc) == f"{case}: data differs\n"
    assert err(proc) == ""


def test_extracted_sparse_members_compare_clean(kipo, tmp_path):
    sparse_archive(tmp_path, SPARSE_CASES["both"])
    dst = tmp_path / "dst"
    dst.mkdir()
    kipo("xf", str(tmp_path / "s.tar"), cwd=dst, check=0)
    proc = kipo("df", str(tmp_path / "s.tar"), cwd=dst, check=0)
    assert (out(proc), err(proc)) == ("", "")


def test_sparse_member_whose_file_is_short_or_missing(kipo, tmp_path):
    sparse_archive(tmp_path, SPARSE_CASES["both"])
    write(tmp_path / "three", sparse_file(THREE, 30000)[:20500])
    (tmp_path / "thirty").unlink()
    proc = kipo("df", "s.tar", check=2)
    assert out(proc) == ("three: could only read 500 of 512 bytes\n"
                         "thirty: does not exist\n")


def test_sparse_member_size_is_not_compared(kipo, tmp_path):
    sparse_archive(tmp_path, SPARSE_CASES["three"])
    data = sparse_file(THREE, 30000) + bytes(5000)
    write(tmp_path / "three", data)
    proc = kipo("df", "s.tar", check=0)
    assert (out(proc), err(proc)) == ("", "")


def test_unknown_type_with_extended_records(kipo, tmp_path):
    # Extraction reads such a member like a sparse one; compare passes over
    # its extended record the same way and compares the data behind it.
    data = content(700)
    write(tmp_path / "odd", data)
    write(tmp_path / "g", b"g\n")
    odd = (header("odd", b"Z", len(data), extended=True) +
           extended_record([(0, len(data))], more=False, zeros=True) + data_records(data))
    (tmp_path / "x.tar").write_bytes(archive(odd, plain_member("g", b"g\n")))
    proc = kipo("df", "x.tar", check=0)
    assert out(proc) == ""
    assert err(proc) == "kipo: Unknown file type 'Z' for odd, diffed as normal file\n"


def test_continued_member(kipo, tmp_path):
    data = content(5000)
    write(tmp_path / "f", data)
    part = data[3000:]

    def run(member, check=0):
        (tmp_path / "m.tar").write_bytes(archive(member, plain_member("g", b"g\n")))
        write(tmp_path / "g", b"g\n")
        return kipo("df", "m.tar", check=check)

    proc = run(header("f", b"M", len(part), offset=3000) + data_records(part))
    assert (out(proc), err(proc)) == ("", "")
    wrong = part[:-1] + b"?"
    proc = run(header("f", b"M", len(part), offset=3000) + data_records(wrong), check=1)
    assert out(proc) == "f: data differs\n"
    proc = run(header("f", b"M", len(part), offset=2999) + data_records(part), check=1)
    assert out(proc) == "f: size differs\n"
    # Mode and time of a continued part are not compared.
    proc = run(header("f", b"M", len(part), offset=3000, mode=0o600, mtime=5) + data_records(part))
    assert (out(proc), err(proc)) == ("", "")
