"""Changing archives in place: append (-r), update (-u), concatenate (-A) and
delete (--delete), on archives written with one blocking factor and edited
with another, on archives that end in odd places, on damaged archives, from
standard input to standard output, and on an archive larger than 4 GiB.
Every result is listed with kipo and read with Python's tarfile."""
import io
import os
import re
import subprocess
import tarfile

import pytest

from archives import (BLOCK, RECORD, T0, archive, contents, sparse_content, sparse_member,
                      ustar_member)
from conftest import KIPO, faults


def content(name, size):
    """Data of a fixture file: its name repeated, so no record is zero."""
    pattern = (name + "|").encode()
    return (pattern * (size // len(pattern) + 1))[:size]


def write(kipo, name, size=10, mtime=T0):
    path = kipo.cwd / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content(name, size))
    os.utime(path, (mtime, mtime))
    return path


def make_archive(kipo, archive, files, *opts):
    """Writes the files (name -> size) and archives them with kipo."""
    for name, size in files.items():
        write(kipo, name, size)
    kipo("-c", *opts, "-f", archive, *files, check=0)
    return [(name, content(name, size)) for name, size in files.items()]


def kipo_names(kipo, archive, *opts):
    out = kipo("-t", *opts, "-f", str(archive), check=0)
    return out.stdout.decode().splitlines()


def check(kipo, archive, expected, ignore_zeros=False):
    """The archive holds exactly the expected (name, data) members, for kipo
    and for tarfile, read with -i when asked and without it otherwise."""
    path = kipo.cwd / archive
    opts = ("-i",) if ignore_zeros else ()
    assert kipo_names(kipo, archive, *opts) == [name for name, _ in expected]
    assert contents(path, ignore_zeros) == expected


def check_both_ways(kipo, archive, expected):
    """Nothing hides behind the end: -i lists the same members."""
    check(kipo, archive, expected)
    check(kipo, archive, expected, ignore_zeros=True)


def stderr_lines(proc):
    return proc.stderr.decode().splitlines()


# ---- where the archive ends ------------------------------------------------

def ends_on_block_boundary(kipo):
    # 2 x (1 + 9) records fill the first block; the end records start the next.
    return make_archive(kipo, "t.tar", {"a": 9 * RECORD, "b": 9 * RECORD - 5})


def ends_without_end_records(kipo):
    members = ends_on_block_boundary(kipo)
    os.truncate(kipo.cwd / "t.tar", BLOCK)
    return members


def ends_inside_a_block(kipo):
    return make_archive(kipo, "t.tar", {"a": 100, "b": 3000})


def ends_in_a_short_block(kipo):
    # Two full blocks of members, then a short block holding the end record;
    # the buffer still holds the second block's headers past the short end.
    files = {f"m{i}": 100 for i in range(22)}
    members = make_archive(kipo, "t.tar", files)
    os.truncate(kipo.cwd / "t.tar", 2 * BLOCK + 4 * RECORD + RECORD)
    return members


def no_archive_yet(kipo):
    return []


@pytest.mark.parametrize("layout", [ends_on_block_boundary, ends_without_end_records,
                                    ends_inside_a_block, ends_in_a_short_block,
                                    no_archive_yet])
def test_append_where_the_archive_ends(kipo, layout):
    members = layout(kipo)
    write(kipo, "new", 700)
    kipo("-rf", "t.tar", "new", check=0)
    check_both_ways(kipo, "t.tar", members + [("new", content("new", 700))])
    assert (kipo.cwd / "t.tar").stat().st_size % BLOCK == 0


def test_append_adds_every_name_and_directories_with_their_contents(kipo):
    members = make_archive(kipo, "t.tar", {"a": 10})
    write(kipo, "d/x", 20)
    write(kipo, "d/y", 30)
    write(kipo, "a", 11)
    kipo("-rf", "t.tar", "a", "d", check=0)
    assert kipo_names(kipo, "t.tar") == ["a", "a", "d/", "d/x", "d/y"]
    assert contents(kipo.cwd / "t.tar")[1] == ("a", content("a", 11))
    assert members[0] == contents(kipo.cwd / "t.tar")[0]


# ---- blocking factors --------------------------------------------------------

FILES = {"m00": 10, "m01": 600, "m02": 3000, "m03": 0, "m04": 5200, "m05": 100,
         "m06": 20000, "m07": 1, "m08": 512, "m09": 1024, "m10": 7000, "m11": 300,
         "m12": 40, "m13": 9000, "m14": 2}
# Small members last: the records of the last whole block read are headers.
FILES.update({f"s{i:02}": i + 1 for i in range(24)})


def drop(members, *names):
    return [m for m in members if m[0] not in names]


# (options of the edit, expected members from the archive's members)
EDITS = {
    "append": (("-r", "n1", "n2"),
               lambda m: m + [("n1", content("n1", 900)), ("n2", content("n2", 30))]),
    "update nothing newer": (("-u", "m03", "m10"), lambda m: m),
    "delete first": (("--delete", "m00"), lambda m: drop(m, "m00")),
    "delete middle and last": (("--delete", "m06", "m09", "m14"),
                               lambda m: drop(m, "m06", "m09", "m14")),
    "delete all but one": (("--delete",) + tuple(n for n in FILES if n != "m13"),
                           lambda m: [x for x in m if x[0] == "m13"]),
    "delete with -i": (("--delete", "-i", "m01", "m13"), lambda m: drop(m, "m01", "m13")),
}

FACTORS = [(1, 7), (1, 20), (7, 1), (7, 20), (20, 1), (20, 7)]


@pytest.mark.parametrize("written,edited", FACTORS)
@pytest.mark.parametrize("edit", list(EDITS))
def test_blocking_factor_of_the_edit_differs(kipo, written, edited, edit):
    members = make_archive(kipo, "t.tar", FILES, "-b", str(written))
    write(kipo, "n1", 900)
    write(kipo, "n2", 30)
    opts, expect = EDITS[edit]
    kipo(opts[0], "-b", str(edited), "-f", "t.tar", *opts[1:], check=0)
    check_both_ways(kipo, "t.tar", expect(members))
    if opts[0] == "--delete":
        # Cut after the last block written, which ends in zero records.
        data = (kipo.cwd / "t.tar").read_bytes()
        assert len(data) % (edited * RECORD) == 0
        assert data[-RECORD:] == bytes(RECORD)


# ---- update ------------------------------------------------------------------

@pytest.mark.parametrize("archived,file_time,added", [
    ([T0], T0 - 1, False),
    ([T0], T0, False),
    ([T0], T0 + 1, True),
    ([T0, T0 + 5], T0 + 3, False),  # the newer copy counts
    ([T0, T0 + 5], T0 + 6, True),
    ([], T0, True),                  # not archived at all
])
def test_update_adds_only_files_newer_than_every_copy(kipo, archived, file_time, added):
    make_archive(kipo, "t.tar", {"other": 10})
    for mtime in archived:
        write(kipo, "f", 10, mtime)
        kipo("-rf", "t.tar", "f", check=0)
    write(kipo, "f", 12, file_time)
    proc = kipo("-uf", "t.tar", "f", check=0)
    assert proc.stderr == b""
    copies = len(archived) + (1 if added else 0)
    assert kipo_names(kipo, "t.tar") == ["other"] + ["f"] * copies
    with tarfile.open(kipo.cwd / "t.tar") as tf:
        assert [m.mtime for m in tf if m.name == "f"] == archived + ([file_time] if added else [])


def test_update_of_a_directory_is_left_out_while_one_member_is_current(kipo):
    write(kipo, "d/x", 10)
    write(kipo, "d/y", 20)
    kipo("-cf", "t.tar", "d", check=0)
    write(kipo, "d/y", 25, T0 + 10)  # newer, but d/ and d/x are current
    kipo("-uf", "t.tar", "d", check=0)
    assert kipo_names(kipo, "t.tar") == ["d/", "d/x", "d/y"]
    write(kipo, "d/x", 10, T0 + 10)
    os.utime(kipo.cwd / "d", (T0 + 10, T0 + 10))
    kipo("-uf", "t.tar", "d/x", check=0)
    assert kipo_names(kipo, "t.tar") == ["d/", "d/x", "d/y", "d/x"]


def test_update_cannot_stat_the_file_adds_the_name(kipo):
    make_archive(kipo, "t.tar", {"gone": 10})
    (kipo.cwd / "gone").unlink()
    proc = kipo("-uf", "t.tar", "gone", check=1)
    assert stderr_lines(proc) == [
        "kipo: can't stat gone: : No such file or directory",
        "kipo: can't add file gone : No such file or directory"]
    assert kipo_names(kipo, "t.tar") == ["gone"]


@pytest.mark.parametrize("answers,added,asked", [
    ("y\ny\n", True, 2), ("y\nn\n", False, 2), ("n\n", False, 1)])
def test_append_confirms_each_name_twice(kipo, answers, added, asked):
    members = make_archive(kipo, "t.tar", {"a": 10})
    write(kipo, "c", 10)
    proc = kipo("-rwf", "t.tar", "c", input=answers, check=0)
    assert proc.stdout.decode().count("add c?") == asked
    check(kipo, "t.tar", members + ([("c", content("c", 10))] if added else []))


# ---- concatenate -------------------------------------------------------------

def test_concatenate_two_archives(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10, "b": 6000})
    second = make_archive(kipo, "x.tar", {"c": 20000, "d": 5})
    kipo("-Af", "t.tar", "x.tar", check=0)
    check_both_ways(kipo, "t.tar", first + second)


def test_concatenate_three_leaves_the_end_of_the_second_between(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10})
    second = make_archive(kipo, "x.tar", {"b": 700})
    third = make_archive(kipo, "y.tar", {"c": 30})
    kipo("-Af", "t.tar", "x.tar", "y.tar", check=0)
    check(kipo, "t.tar", first + second)
    check(kipo, "t.tar", first + second + third, ignore_zeros=True)


def test_concatenate_a_file_that_cannot_be_opened_counts_an_error(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10})
    second = make_archive(kipo, "x.tar", {"b": 700})
    proc = kipo("-Af", "t.tar", "missing.tar", "x.tar", check=1)
    assert stderr_lines(proc) == [
        "kipo: can't open file missing.tar : No such file or directory"]
    check(kipo, "t.tar", first + second)


def test_concatenate_a_file_that_shrinks_stops_at_once(kipo):
    make_archive(kipo, "t.tar", {"a": 10})
    make_archive(kipo, "shrinks.tar", {"b": 30000})
    size = (kipo.cwd / "shrinks.tar").stat().st_size
    proc = kipo("-Af", "t.tar", "shrinks.tar", check=3,
                env=faults(KIPO_SHORT_READ="shrinks.tar:4608"))
    assert stderr_lines(proc) == [
        f"kipo: shrinks.tar: file shrunk by {size - 4608} bytes, yark!"]


def test_concatenate_read_error_ends_the_program(kipo):
    make_archive(kipo, "t.tar", {"a": 10})
    make_archive(kipo, "broken.tar", {"b": 30000})
    proc = kipo("-Af", "t.tar", "broken.tar", check=1,
                env=faults(KIPO_FAIL_READ="broken.tar:0:5"))
    assert re.fullmatch(
        r"kipo: read error at byte 0 reading \d+ bytes in file broken.tar : "
        r"Input/output error", proc.stderr.decode().strip())


# ---- delete ------------------------------------------------------------------

@pytest.mark.parametrize("names,kept", [
    (["a"], ["dir/x", "b", "dir/sub/y", "c", "d"]),
    (["b"], ["a", "dir/x", "dir/sub/y", "c", "d"]),
    (["d"], ["a", "dir/x", "b", "dir/sub/y", "c"]),
    (["a", "c", "d"], ["dir/x", "b", "dir/sub/y"]),
    (["dir"], ["a", "b", "c", "d"]),         # a directory name takes all below it
    (["dir/sub", "c"], ["a", "dir/x", "b", "d"]),
])
def test_delete_members(kipo, names, kept):
    members = make_archive(kipo, "t.tar", {"a": 100, "dir/x": 3000, "b": 12000,
                                           "dir/sub/y": 7, "c": 20, "d": 15000})
    kipo("--delete", "-f", "t.tar", *names, check=0)
    check_both_ways(kipo, "t.tar", [m for m in members if m[0] in kept])


def test_delete_the_only_member_leaves_a_block_of_zeros(kipo):
    make_archive(kipo, "t.tar", {"only": 25000})
    kipo("--delete", "-f", "t.tar", "only", check=0)
    assert (kipo.cwd / "t.tar").read_bytes() == bytes(BLOCK)


def test_delete_every_copy_of_a_name(kipo):
    make_archive(kipo, "t.tar", {"a": 10, "b": 20})
    write(kipo, "a", 30)
    kipo("-rf", "t.tar", "a", "b", "a", check=0)
    assert kipo_names(kipo, "t.tar") == ["a", "b", "a", "b", "a"]
    kipo("--delete", "-f", "t.tar", "a", check=0)
    check_both_ways(kipo, "t.tar", [("b", content("b", 20))] * 2)


def test_delete_an_absent_name_changes_no_member(kipo):
    members = make_archive(kipo, "t.tar", {"a": 10, "b": 20000})
    before = (kipo.cwd / "t.tar").read_bytes()
    proc = kipo("--delete", "-f", "t.tar", "zz", "b", "yy", check=2)  # each name not found
    assert stderr_lines(proc) == ["kipo: zz not found in archive",
                                  "kipo: yy not found in archive"]
    check_both_ways(kipo, "t.tar", members[:1])
    proc = kipo("--delete", "-f", "t.tar", "zz", check=1)
    assert stderr_lines(proc) == ["kipo: zz not found in archive"]
    after = (kipo.cwd / "t.tar").read_bytes()
    assert after[:RECORD * 2] == before[:RECORD * 2]
    check_both_ways(kipo, "t.tar", members[:1])


def test_delete_on_a_missing_archive_finds_nothing(kipo):
    # The archive is opened for reading and writing, which creates it.
    proc = kipo("--delete", "-f", "missing.tar", "a", check=1)
    assert stderr_lines(proc) == ["kipo: a not found in archive"]
    assert (kipo.cwd / "missing.tar").read_bytes() == b""


LONG_A, LONG_B = "a" * 150, "d/" + "b" * 200


def test_delete_keeps_long_names_with_their_members(kipo):
    # With one record a block, every long name crosses a block boundary.
    members = make_archive(kipo, "t.tar", {"x": 10, LONG_A: 700, LONG_B: 20, "y": 5},
                           "-b", "1")
    kipo("--delete", "-b", "1", "-f", "t.tar", "x", LONG_B, check=0)
    check_both_ways(kipo, "t.tar", drop(members, "x", LONG_B))
    kipo("--delete", "-b", "3", "-f", "t.tar", LONG_A, check=0)
    check_both_ways(kipo, "t.tar", drop(members, "x", LONG_A, LONG_B))


@pytest.mark.parametrize("deleted", [["x"], [LONG_A], [LONG_A, "y"], [LONG_B]])
def test_delete_long_names_from_standard_input(kipo, deleted):
    members = make_archive(kipo, "t.tar", {LONG_A: 700, "x": 10, LONG_B: 20, "y": 5},
                           "-b", "1")
    proc = kipo("--delete", "-b", "1", "-f", "-", *deleted,
                input=(kipo.cwd / "t.tar").read_bytes(), check=0)
    (kipo.cwd / "out.tar").write_bytes(proc.stdout)
    check_both_ways(kipo, "out.tar", drop(members, *deleted))


def test_delete_with_ignore_zeros_joins_concatenated_archives(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10, "b": 20})
    second = make_archive(kipo, "x.tar", {"c": 30})
    third = make_archive(kipo, "y.tar", {"d": 40, "e": 50})
    kipo("-Af", "t.tar", "x.tar", "y.tar", check=0)
    kipo("--delete", "-i", "-f", "t.tar", "b", check=0)
    check_both_ways(kipo, "t.tar", drop(first + second + third, "b"))


def test_delete_with_ignore_zeros_finds_names_behind_an_end(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10})
    second = make_archive(kipo, "x.tar", {"b": 20})
    third = make_archive(kipo, "y.tar", {"c": 30, "d": 40})
    kipo("-Af", "t.tar", "x.tar", "y.tar", check=0)
    kipo("--delete", "-i", "-f", "t.tar", "c", check=0)
    check(kipo, "t.tar", first + second + third[1:], ignore_zeros=True)


def test_append_with_ignore_zeros_keeps_a_concatenated_archive(kipo):
    first = make_archive(kipo, "t.tar", {"a": 10})
    second = make_archive(kipo, "x.tar", {"b": 20})
    third = make_archive(kipo, "y.tar", {"c": 30})
    kipo("-Af", "t.tar", "x.tar", "y.tar", check=0)
    write(kipo, "n", 40)
    kipo("-rif", "t.tar", "n", check=0)
    check(kipo, "t.tar", first + second + third + [("n", content("n", 40))],
          ignore_zeros=True)
    # On an archive that needs no -i, -i changes nothing.
    members = make_archive(kipo, "u.tar", {"a": 10})
    kipo("-rif", "u.tar", "n", check=0)
    check_both_ways(kipo, "u.tar", members + [("n", content("n", 40))])


# ---- sparse members: extended records go where their member goes ------------

# An old-style sparse member: the header has no owner names and no device
# numbers, and the fragments' data follow each other, padded once at the end.
OLD_SPARSE = dict(pad_each=False, uname=b"", gname=b"", devmajor=None, devminor=None)
SPARSE_FRAGMENTS = [(i * 4096, bytes([65 + i % 26]) * 700) for i in range(30)]
SPARSE_SIZE = 40 * 4096


@pytest.mark.parametrize("blocking", [1, 3, 20])
@pytest.mark.parametrize("opts,kept", [
    (("--delete", "a"), ["s", "b"]),
    (("--delete", "b"), ["a", "s"]),
    (("--delete", "s"), ["a", "b"]),
    (("--delete", "a", "b"), ["s"]),
    (("-r", "n"), ["a", "s", "b", "n"]),
])
def test_edits_move_the_extended_records_of_sparse_members(kipo, blocking, opts, kept):
    # 30 fragments: two extended records behind the header.
    (kipo.cwd / "t.tar").write_bytes(archive(
        ustar_member("a", content("a", 3000)),
        sparse_member("s", SPARSE_FRAGMENTS, SPARSE_SIZE, **OLD_SPARSE),
        ustar_member("b", content("b", 600))))
    write(kipo, "n", 20)
    proc = kipo(opts[0], "-b", str(blocking), "-f", "t.tar", *opts[1:], check=0)
    assert proc.stderr == b""
    sparse = sparse_content(SPARSE_FRAGMENTS, SPARSE_SIZE)
    expected = {"a": content("a", 3000), "s": sparse, "b": content("b", 600),
                "n": content("n", 20)}
    check_both_ways(kipo, "t.tar", [(name, expected[name]) for name in kept])


# ---- damaged and foreign archives ----------------------------------------------

def damaged_archive(kipo, at):
    """An archive of a, b, c whose member at index `at` has a broken header;
    its data records are no headers either."""
    members = make_archive(kipo, "t.tar", {"a": 600, "b": 700, "c": 800})
    offsets = [0, 3 * RECORD, 5 * RECORD]
    with open(kipo.cwd / "t.tar", "r+b") as f:
        f.seek(offsets[at] + 148)
        f.write(b"99999\0 ")
    return members


def test_append_to_a_damaged_archive_reports_the_region(kipo):
    members = damaged_archive(kipo, 1)
    write(kipo, "n", 10)
    # The damaged region counts as one error.
    proc = kipo("-rf", "t.tar", "n", check=1)
    assert stderr_lines(proc) == ["kipo: Skipping to next header"]
    assert contents(kipo.cwd / "t.tar", ignore_zeros=True) == (
        [members[0], members[2], ("n", content("n", 10))])


def test_append_to_an_archive_damaged_at_its_start(kipo):
    members = damaged_archive(kipo, 0)
    write(kipo, "n", 10)
    proc = kipo("-rf", "t.tar", "n", check=1)
    assert stderr_lines(proc) == ["kipo: This doesn't look like a tar archive.",
                                  "kipo: Skipping to next header"]
    assert contents(kipo.cwd / "t.tar", ignore_zeros=True) == (
        members[1:] + [("n", content("n", 10))])


def test_delete_drops_damaged_records(kipo):
    members = damaged_archive(kipo, 1)
    # The broken header and its two data records: one damaged region, one error.
    proc = kipo("--delete", "-f", "t.tar", "a", check=1)
    assert stderr_lines(proc) == ["kipo: Deleting non-header from archive."] * 3
    proc = kipo("-tf", "t.tar", check=0)
    assert proc.stderr == b""
    check_both_ways(kipo, "t.tar", [members[2]])


def test_a_file_that_is_no_archive(kipo):
    junk = b"this is a text file, not an archive\n" * 57
    junk += b"." * (-len(junk) % RECORD)
    (kipo.cwd / "t.tar").write_bytes(junk)
    proc = kipo("--delete", "-f", "t.tar", "x", check=2)  # x not found, one damaged region
    assert stderr_lines(proc) == ["kipo: This doesn't look like a tar archive.",
                                  "kipo: Skipping to next header",
                                  "kipo: x not found in archive"]
    assert (kipo.cwd / "t.tar").read_bytes() == junk
    write(kipo, "n", 10)
    proc = kipo("-rf", "t.tar", "n", check=1)
    assert stderr_lines(proc)[:2] == ["kipo: This doesn't look like a tar archive.",
                                      "kipo: Skipping to next header"]
    data = (kipo.cwd / "t.tar").read_bytes()
    assert data[:len(junk)] == junk
    assert contents(io.BytesIO(data[len(junk):])) == [("n", content("n", 10))]


# ---- standard input and output, pipes -----------------------------------------

def multi_block_archive(kipo):
    return make_archive(kipo, "t.tar", {"a": 100, "b": 25000, "c": 3000, "d": 30000,
                                        "e": 9})


@pytest.mark.parametrize("args,expect,status", [
    (("--delete", "b", "e"), lambda m, new: drop(m, "b", "e"), 0),
    (("--delete", "zz"), lambda m, new: m, 1),  # zz not found
    (("-r", "n"), lambda m, new: m + new, 0),
    (("-A", "x.tar"), lambda m, new: m + new, 0),
])
def test_standard_input_to_standard_output(kipo, args, expect, status):
    members = multi_block_archive(kipo)
    new = make_archive(kipo, "x.tar", {"n": 4000})
    data = (kipo.cwd / "t.tar").read_bytes()
    proc = kipo(args[0], "-f", "-", *args[1:], input=data)
    assert proc.returncode == status, proc.stderr
    (kipo.cwd / "out.tar").write_bytes(proc.stdout)
    check_both_ways(kipo, "out.tar", expect(members, new))


def run_on_pipe(kipo, data, *args):
    """Runs kipo with an archive that is a pipe named by path; returns the
    process and what kipo wrote back into the pipe."""
    r, w = os.pipe()
    try:
        os.write(w, data)
        proc = subprocess.run([KIPO, *args], cwd=kipo.cwd, env=kipo.env, stdin=r,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        os.set_blocking(r, False)
        try:
            back = os.read(r, 1 << 20)
        except BlockingIOError:
            back = b""
        return proc, back
    finally:
        os.close(r)
        os.close(w)


def test_append_on_a_pipe_cannot_back_up(kipo):
    members = make_archive(kipo, "t.tar", {"a": 100, "b": 200})
    write(kipo, "n", 30)
    data = (kipo.cwd / "t.tar").read_bytes()
    proc, back = run_on_pipe(kipo, data, "-rf", "/dev/stdin", "n")
    assert proc.returncode == 0, proc.stderr
    assert stderr_lines(proc) == [
        "kipo: Couldn't backspace archive file.  It may be unreadable without -i."]
    # As on a tape: the rewritten block follows the one read, its old records
    # zeroed, so the stream lists completely with -i.
    assert len(back) == BLOCK
    (kipo.cwd / "stream.tar").write_bytes(data + back)
    check(kipo, "stream.tar", members)
    check(kipo, "stream.tar", members + [("n", content("n", 30))], ignore_zeros=True)


def test_delete_on_a_pipe_cannot_reposition(kipo):
    make_archive(kipo, "t.tar", {"a": 100, "b": 200})
    data = (kipo.cwd / "t.tar").read_bytes()
    proc, _ = run_on_pipe(kipo, data, "--delete", "-f", "/dev/stdin", "a")
    assert proc.returncode == 3
    assert stderr_lines(proc) == ["kipo: Couldn't re-position archive file."]


# ---- an archive larger than 4 GiB ------------------------------------------

BIG = 4 * 1024 ** 3 + 512 * 1024 ** 2 + 777  # 4.5 GiB and a partial record


def sparse_archive(path, before, after):
    """before, a member 'big' of BIG zero bytes left as a hole, after."""
    with open(path, "wb") as f:
        for name, data in before:
            f.write(ustar_member(name, data))
        info = tarfile.TarInfo("big")
        info.size, info.mtime, info.mode = BIG, T0, 0o644
        f.write(info.tobuf(format=tarfile.USTAR_FORMAT))
        f.seek(BIG + (-BIG % RECORD), os.SEEK_CUR)
        for name, data in after:
            f.write(ustar_member(name, data))
        f.write(bytes(2 * RECORD))
        f.write(bytes(-f.tell() % BLOCK))


def big_listing(path, ignore_zeros=False):
    """(name, data) of every member, data read for the small ones only."""
    with tarfile.open(path, ignore_zeros=ignore_zeros) as tf:
        return [(m.name, m.size if m.name == "big" else tf.extractfile(m).read())
                for m in tf]


@pytest.fixture
def big_archive(kipo):
    path = kipo.cwd / "big.tar"
    before = [("a", content("a", 3000))]
    after = [("b", content("b", 20000)), ("c", content("c", 10))]
    sparse_archive(path, before, after)
    yield path, before, after
    path.unlink(missing_ok=True)


def test_big_archive_append(kipo, big_archive):
    path, before, after = big_archive
    write(kipo, "n", 5000)
    kipo("-rf", "big.tar", "n", check=0)
    expected = before + [("big", BIG)] + after + [("n", content("n", 5000))]
    assert kipo_names(kipo, "big.tar") == [name for name, _ in expected]
    assert big_listing(path) == expected
    assert big_listing(path, ignore_zeros=True) == expected


def test_big_archive_delete_behind_the_big_member(kipo, big_archive):
    path, before, after = big_archive
    size = path.stat().st_size
    kipo("--delete", "-f", "big.tar", "b", check=0)
    expected = before + [("big", BIG)] + after[1:]
    assert kipo_names(kipo, "big.tar") == [name for name, _ in expected]
    assert big_listing(path, ignore_zeros=True) == expected
    assert 4 * 1024 ** 3 < path.stat().st_size < size


def test_big_archive_delete_the_big_member(kipo, big_archive):
    path, before, after = big_archive
    kipo("--delete", "-f", "big.tar", "big", check=0)
    check_both_ways(kipo, "big.tar", before + after)
    assert path.stat().st_size == BLOCK * 3

