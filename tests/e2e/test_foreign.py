"""Archives that other archivers write, built byte by byte (foreign.py):
name prefixes, names filling their field, extended headers, base-256
numbers, damaged headers, old-format directories, extension records that
hold no file, and archives whose length is no multiple of a record. Each
row is listed, extracted and, where the archive is sound, compared, with
the names, files, messages and statuses each gives."""
import os

import pytest

from archives import (RECORD, T0, archive, data_records, header, member, sparse_content,
                      sparse_member)
from foreign import base256, extended, posix_header, posix_member, record, records

EVERY_KEY = records(path="long/" + "q" * 120, size="5", mtime="1234567890.25",
                    uid="3000", gid="4000", uname="xu", gname="xg")
# A path of 600 bytes: its record is longer than a record of the archive.
DEEP = "/".join(c * 199 for c in "def")
STAR_TIMES = {476: b"%011o\0" % T0, 488: b"%011o\0" % T0}
NOT_A_TAR = "kipo: Hmm, this doesn't look like a tar archive.\n"
SKIPPING = "kipo: Skipping to next file header...\n"


def malformed(at=0):
    return ("kipo: extended header PaxHeader/member: malformed record at byte %d; "
            "the header is not used\n" % at)


def tail(n, end):
    """One member of 700 bytes, end records or not, then n newlines."""
    return archive(posix_member("a", b"A" * 700), end=end, blocks=False) + b"\n" * n


# id: (archive, names listed, files extracted (a name ending in "/" is a
# directory), listing's status, its messages, extraction's status, its
# messages when they differ from the listing's).
ROWS = {
    "prefix-0": (archive(posix_member("top", b"0")), ["top"], {"top": b"0"}, 0, ""),
    "prefix-1": (archive(posix_member("n", b"1", prefix="d")), ["d/n"],
                 {"d/": None, "d/n": b"1"}, 0, ""),
    "prefix-154": (archive(posix_member("n", b"2", prefix="p" * 154)), ["p" * 154 + "/n"],
                   {"p" * 154 + "/": None, "p" * 154 + "/n": b"2"}, 0, ""),
    "prefix-155": (archive(posix_member("n", b"3", prefix="p" * 155)), ["p" * 155 + "/n"],
                   {"p" * 155 + "/": None, "p" * 155 + "/n": b"3"}, 0, ""),
    # In this system's own format the bytes of the prefix are other fields.
    "own-format-no-prefix": (archive(member("n", b"o", extra={345: b"d" * 20})), ["n"],
                             {"n": b"o"}, 0, ""),
    "name-99": (archive(posix_member("a" * 99, b"9")), ["a" * 99], {"a" * 99: b"9"}, 0, ""),
    "name-100": (archive(posix_member("a" * 100, b"0")), ["a" * 100], {"a" * 100: b"0"}, 0, ""),
    "name-101": (archive(posix_member("b" * 99, b"1", prefix="d")), ["d/" + "b" * 99],
                 {"d/": None, "d/" + "b" * 99: b"1"}, 0, ""),
    "directory-100": (archive(posix_header("d" * 99 + "/", type=b"5", mode=0o755), posix_member("f", b"f")),
                      ["d" * 99 + "/", "f"], {"d" * 99 + "/": None, "f": b"f"}, 0, ""),
    "linkname-100": (archive(posix_member("a" * 100, b"t"),
                             posix_header("l", type=b"1", linkname="a" * 100)),
                     ["a" * 100, "l"], {"a" * 100: b"t", "l": b"t"}, 0, ""),
    "extended-every-key": (archive(extended(EVERY_KEY), posix_member("short", b"hello", size=0),
                                   extended(records(path="lnk", linkpath="long/" + "q" * 120)),
                                   posix_header("ll", type=b"1")),
                           ["long/" + "q" * 120, "lnk"],
                           {"long/": None, "long/" + "q" * 120: b"hello", "lnk": b"hello"}, 0, ""),
    "extended-record-over-512": (archive(extended(records(path=DEEP)), posix_member("x", b"deep")),
                                 [DEEP], {"d" * 199 + "/": None, "d" * 199 + "/" + "e" * 199 + "/": None,
                                          DEEP: b"deep"}, 0, ""),
    "extended-global-then-own": (archive(extended(records(path="g"), type=b"g"),
                                         extended(records(path="own")), posix_member("a", b"1")),
                                 ["own"], {"own": b"1"}, 0, ""),
    "extended-length-not-a-number": (archive(extended(b"abc path=zz\n"), posix_member("a", b"1"),
                                             posix_member("b", b"2")),
                                     ["a", "b"], {"a": b"1", "b": b"2"}, 1, malformed()),
    "extended-key-without-equals": (archive(extended(record("uname", "u") + b"12 pathzzz\n"),
                                            posix_member("a", b"1")),
                                    ["a"], {"a": b"1"}, 1, malformed(11)),
    "extended-length-past-data": (archive(extended(b"99 path=zz\n"), posix_member("a", b"1")),
                                  ["a"], {"a": b"1"}, 1, malformed()),
    "extended-path-dotdot": (archive(extended(records(path="../evil")), posix_member("a", b"1"),
                                     posix_member("b", b"2")),
                             ["../evil", "b"], {"b": b"2"}, 0, "", 1,
                             "kipo: ../evil: member name contains a \"..\" component; "
                             "not extracted\n"),
    "extended-past-the-end": (archive(posix_member("a", b"1"),
                                      extended(records(path="x"), size=100_000)),
                              ["a"], {"a": b"1"}, 3, "kipo: Unexpected EOF on archive file\n"),
    "extended-size-not-a-number": (archive(extended(records(size="12z")), posix_member("a", b"1" * 600),
                                           posix_member("b", b"2")),
                                   ["b"], {"b": b"2"}, 1, NOT_A_TAR + SKIPPING),
    "extended-size-negative": (archive(posix_member("a", b"1"), extended(records(size="-5")),
                                       posix_member("z", b"z"), posix_member("b", b"2")),
                               ["a", "b"], {"a": b"1", "b": b"2"}, 1, SKIPPING),
    "base256-size": (archive(posix_member("s", b"hello", size=("b256", 5)), posix_member("b", b"2")),
                     ["s", "b"], {"s": b"hello", "b": b"2"}, 0, ""),
    "base256-beyond-64-bits": (archive(posix_member("a", b"1"),
                                       posix_header("big", size=b"\x80\x01" + bytes(10)),
                                       posix_member("b", b"2")),
                               ["a", "b"], {"a": b"1", "b": b"2"}, 1, SKIPPING),
    "base256-negative-size": (archive(posix_member("a", b"1"), posix_header("neg", size=("b256", -1)),
                                      posix_member("b", b"2")),
                              ["a", "b"], {"a": b"1", "b": b"2"}, 1, SKIPPING),
    "size-neither-form": (archive(posix_member("a", b"1"), posix_header("bad", size=b"12z" + bytes(9)),
                                  posix_member("b", b"2")),
                          ["a", "b"], {"a": b"1", "b": b"2"}, 1, SKIPPING),
    "mtime-neither-form": (archive(posix_member("a", b"1"), posix_member("bad", b"x", mtime=b"9" * 12),
                                   posix_member("b", b"2")),
                           ["a", "b"], {"a": b"1", "b": b"2"}, 1, SKIPPING),
    # Byte 482 lies in the prefix (or in the times another archiver keeps
    # there): it announces no extended records whatever the type.
    "star-extended-header": (archive(posix_header("x", type=b"x", size=len(records(uname="s")),
                                                  extra=STAR_TIMES) + data_records(records(uname="s")),
                                     posix_member("a", b"1"), posix_member("b", b"2")),
                             ["a", "b"], {"a": b"1", "b": b"2"}, 0, ""),
    "star-member-times": (archive(posix_member("a", b"1", extra=STAR_TIMES), posix_member("b", b"2")),
                          ["a", "b"], {"a": b"1", "b": b"2"}, 0, ""),
    "prefix-over-byte-482": (archive(posix_member("n", b"1", prefix="p" * 140), posix_member("b", b"2")),
                             ["p" * 140 + "/n", "b"], {"p" * 140 + "/": None, "p" * 140 + "/n": b"1",
                                                        "b": b"2"}, 0, ""),
    "old-directory-with-size": (archive(header("dir/", size=1024, mode=0o755), member("a", b"1")),
                                ["dir/", "a"], {"dir/": None, "a": b"1"}, 0, ""),
    "old-directory-type-nul": (archive(header("old/", type=b"\0", size=700, mode=0o755, magic=b""),
                                       member("a", b"1", magic=b"")),
                               ["old/", "a"], {"old/": None, "a": b"1"}, 0, ""),
    "dump-directory-keeps-data": (archive(header("dd/", type=b"D", size=9, mode=0o755) + data_records(b"Yx\0Nyy\0\0\0"),
                                          member("a", b"1")),
                                  ["dd/", "a"], {"dd/": None, "a": b"1"}, 0, ""),
    "solaris-extension-records": (archive(member("f", b"acl text", type=b"A"), member("f", b"data"),
                                          member("g", b"attrs", type=b"X")),
                                  ["f"], {"f": b"data"}, 0,
                                  "kipo: f: extension record of type 'A' holds no file; passed over\n"
                                  "kipo: g: extension record of type 'X' holds no file; passed over\n"),
    "end-plus-1": (tail(1, True), ["a"], {"a": b"A" * 700}, 0, ""),
    "end-plus-511": (tail(511, True), ["a"], {"a": b"A" * 700}, 0, ""),
    "end-plus-3000": (tail(3000, True), ["a"], {"a": b"A" * 700}, 0, ""),
    "cut-plus-1": (tail(1, False), ["a"], {"a": b"A" * 700}, 3,
                   "kipo: only read 1537 bytes from archive x.tar\n"),
    "cut-plus-511": (tail(511, False), ["a"], {"a": b"A" * 700}, 3,
                     "kipo: only read 2047 bytes from archive x.tar\n"),
    "cut-plus-3000": (tail(3000, False), ["a"], {"a": b"A" * 700}, 3,
                      SKIPPING + "kipo: only read 4536 bytes from archive x.tar\n"),
}


def tree(root):
    """The files under root: name to bytes, directories as "name/" to None."""
    found = {}
    for path in sorted(root.rglob("*")):
        name = path.relative_to(root).as_posix()
        found[name + "/" if path.is_dir() else name] = None if path.is_dir() else path.read_bytes()
    return found


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_archive_of_another_archiver(kipo, row):
    data, names, files, status, errors, *extraction = row
    x_status, x_errors = extraction or (status, errors)
    (kipo.cwd / "x.tar").write_bytes(data)
    listed = kipo("tf", "x.tar")
    assert (listed.stdout.decode().splitlines(), listed.stderr.decode(), listed.returncode) == \
        (names, errors, status)
    out = kipo.cwd / "out"
    out.mkdir()
    extracted = kipo("xf", "../x.tar", cwd=out)
    assert (extracted.stderr.decode().replace("../x.tar", "x.tar"), extracted.returncode) == \
        (x_errors, x_status)
    assert tree(out) == files
    assert sorted(os.listdir(kipo.cwd)) == ["out", "x.tar"]  # nothing written outside
    if status == 0 and x_status == 0:
        compared = kipo("df", "../x.tar", cwd=out)
        assert (compared.stdout, compared.stderr.decode(), compared.returncode) == (b"", errors, 0)


def long_listing(kipo, data):
    (kipo.cwd / "x.tar").write_bytes(data)
    listed = kipo("tvf", "x.tar", check=0)
    assert listed.stderr == b""
    return listed.stdout.decode().splitlines()


def test_extended_values_stand_above_the_header(kipo):
    lines = long_listing(kipo, ROWS["extended-every-key"][0])
    assert lines == [
        "-rw-r--r-- xu/xg             5 Feb 13 23:31 2009 long/" + "q" * 120,
        "-rw-r--r-- user/group        0 Sep  9 01:46 2001 lnk link to long/" + "q" * 120]
    # Without names, the extended ids are listed.
    unnamed = archive(extended(records(uid="3000", gid="4000")),
                      posix_member("ids", b"1", uname=b"", gname=b""))
    assert long_listing(kipo, unnamed) == [
        "-rw-r--r-- 3000/4000         1 Sep  9 01:46 2001 ids"]
    out = kipo.cwd / "out"
    out.mkdir()
    (kipo.cwd / "x.tar").write_bytes(ROWS["extended-every-key"][0])
    kipo("xf", "../x.tar", cwd=out, check=0)
    assert (out / "long" / ("q" * 120)).stat().st_mtime_ns == 1234567890_250000000


@pytest.mark.parametrize("time, listed", [
    ("1234567890.5", "Feb 13 23:31 2009"),
    ("-86400.25", "Dec 30 23:59 1969"),   # a quarter second before the day before 1970
    ("12x", "Sep  9 01:46 2001"),         # trailing garbage: the header's time stands
    ("1.2.3", "Sep  9 01:46 2001"),
])
def test_extended_times(kipo, time, listed):
    lines = long_listing(kipo, archive(extended(records(mtime=time)), posix_member("a", b"1")))
    assert lines == ["-rw-r--r-- user/group        1 %s a" % listed]


def test_global_values_hold_until_overridden(kipo):
    data = archive(extended(records(uname="gu", mtime="1000"), type=b"g"), posix_member("a", b"1"),
                   extended(records(uname="xu")), posix_member("b", b"2"), posix_member("c", b"3"),
                   extended(records(gname="gg"), type=b"g"), posix_member("d", b"4"))
    assert long_listing(kipo, data) == [
        "-rw-r--r-- gu/group          1 Jan  1 00:16 1970 a",
        "-rw-r--r-- xu/group          1 Jan  1 00:16 1970 b",
        "-rw-r--r-- gu/group          1 Jan  1 00:16 1970 c",
        "-rw-r--r-- gu/gg             1 Jan  1 00:16 1970 d"]


def test_base256_numbers(kipo):
    data = archive(posix_member("t", b"t", mtime=("b256", -86400), uid=("b256", 3000000),
                                gid=("b256", 2 ** 40), uname=b"", gname=b""),
                   posix_member("s", b"hello", size=("b256", 5)))
    assert long_listing(kipo, data) == [
        "-rw-r--r-- 3000000/1099511627776 1 Dec 31 00:00 1969 t",
        "-rw-r--r-- user/group            5 Sep  9 01:46 2001 s"]
    out = kipo.cwd / "out"
    out.mkdir()
    kipo("xf", "../x.tar", cwd=out, check=0)
    assert (out / "t").stat().st_mtime == -86400
    assert (out / "s").read_bytes() == b"hello"


GLOBAL = archive(extended(records(uname="gu"), type=b"g"), posix_member("a", b"1"),
                 extended(records(uname="xu")), posix_member("b", b"2"), posix_member("c", b"3"))
OLD_DIRECTORY = archive(header("dir/", size=1024, mode=0o755), member("a", b"1"), member("b", b"2"))
STAR = ROWS["star-extended-header"][0]
PREFIX = ROWS["prefix-over-byte-482"][0]


def listing(kipo, *options):
    listed = kipo("tvf", "x.tar", *options, check=0)
    assert (listed.stderr, listed.returncode) == (b"", 0)
    return [line.split(None, 7)[1] + " " + line.split(None, 7)[7]
            for line in listed.stdout.decode().splitlines()]


# The scans of delete and append pass over members as the reading loop does:
# (archive, member deleted, owner and name of the members left).
@pytest.mark.parametrize("data, gone, left", [
    (OLD_DIRECTORY, "a", ["tester/DOS---- dir/", "tester/DOS---- b"]),
    (GLOBAL, "a", ["xu/group b", "gu/group c"]),   # the global header stays
    (GLOBAL, "b", ["gu/group a", "gu/group c"]),   # b's own header goes with it
    (STAR, "a", ["user/group b"]),
    (PREFIX, "b", ["user/group " + "p" * 140 + "/n"]),
], ids=["old-directory", "global-first", "own-extended", "star-extended", "long-prefix"])
def test_delete_passes_over_the_same(kipo, data, gone, left):
    (kipo.cwd / "x.tar").write_bytes(data)
    run = kipo("--delete", "-f", "x.tar", gone)
    assert (run.stderr, run.returncode) == (b"", 0)
    assert listing(kipo) == left


@pytest.mark.parametrize("data", [OLD_DIRECTORY, GLOBAL, STAR, PREFIX],
                         ids=["old-directory", "global", "star-extended", "long-prefix"])
def test_append_finds_the_same_end(kipo, data):
    (kipo.cwd / "x.tar").write_bytes(data)
    before = kipo("tf", "x.tar").stdout
    (kipo.cwd / "new").write_bytes(b"new")
    run = kipo("-rf", "x.tar", "new")
    assert (run.stderr, run.returncode) == (b"", 0)
    after = kipo("tf", "x.tar")
    assert (after.stdout, after.stderr, after.returncode) == (before + b"new\n", b"", 0)


def test_member_of_8_gib_and_one_byte(kipo):
    # The archive is a sparse file: header, a hole for the data, end records.
    size = 8 * 2 ** 30 + 1
    with open(kipo.cwd / "x.tar", "wb") as tar:
        tar.write(posix_header("big", size=("b256", size)))
        tar.seek(RECORD + -(-size // RECORD) * RECORD)
        tar.write(bytes(2 * RECORD))
    listed = kipo("tvf", "x.tar", check=0)
    assert (listed.stdout, listed.stderr, listed.returncode) == \
        (b"-rw-r--r-- user/group 8589934593 Sep  9 01:46 2001 big\n", b"", 0)
    with open(kipo.cwd / "big", "wb") as big:
        big.truncate(size)
    os.utime(kipo.cwd / "big", (T0, T0))
    # Large blocks keep the reading of 16 GiB of holes quick.
    compared = kipo("-b", "126", "-df", "x.tar")
    assert (compared.stdout, compared.stderr, compared.returncode) == (b"", b"", 0)
    with open(kipo.cwd / "big", "r+b") as big:
        big.seek(size - 1)
        big.write(b"z")
    os.utime(kipo.cwd / "big", (T0, T0))
    compared = kipo("-b", "126", "-df", "x.tar")
    assert (compared.stdout, compared.stderr, compared.returncode) == (b"big: data differs\n", b"", 1)


def test_base256_device_numbers_and_sparse_map(kipo):
    fragments = [(0, b"a" * RECORD), (5000, b"c" * RECORD)]
    # The second map entry and the real size in base 256.
    sparse = sparse_member("s", fragments, 6000,
                           extra={386 + 24: base256(5000, 12), 386 + 36: base256(RECORD, 12),
                                  483: base256(6000, 12)})
    data = archive(posix_header("cdev", type=b"3", devmajor=("b256", 300), devminor=("b256", 5),
                                uname=b"", gname=b""),
                   sparse)
    assert long_listing(kipo, data) == [
        "crw-r--r-- 1000/100      300,5 Sep  9 01:46 2001 cdev",
        "-rw-r--r-- tester/DOS---- 6000 Sep  9 01:46 2001 s"]
    out = kipo.cwd / "out"
    out.mkdir()
    kipo("xf", "../x.tar", "s", cwd=out, check=0)
    assert (out / "s").read_bytes() == sparse_content(fragments, 6000)
