"""Member data in bulk: a regular-file archive is read many blocks at a time,
long members go to their files inside the kernel, and comparing reads many
blocks of a file at once. Whatever path the bytes take, the results are the
record-by-record loop's: the same files, the same record numbers, and the
same reports where a write, a read or the file itself stops inside a run of
blocks. The expected reports come from a model of that loop: the first piece
of a member's data is the rest of its header's block, then whole blocks, then
what is left."""
import os
import random
import tarfile

import pytest

from archives import archive, listed_name, member
from conftest import KIPO, faults

RECORD = 512
MIB = 1 << 20  # members from this size on go inside the kernel


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def header_records(path):
    """The record number of each member's header, by tarfile, under the name
    kipo lists."""
    with tarfile.open(path) as tf:
        return {m.name + ("/" if m.isdir() else ""): m.offset // RECORD for m in tf}


def listing(rows, after_header):
    """The -vR listing lines of (name, header record) rows: extraction and
    comparison list a member once its header is used, listing before."""
    return b"".join(b"rec %10d: %s\n" % (n + after_header, name.encode()) for name, n in rows)


def pieces(size, blocking, header):
    """(start, length) of each write or read the record-by-record loop makes
    for a member of size bytes whose header is record number header."""
    first = header + 1
    room = (blocking - first % blocking) * RECORD
    out, start = [], 0
    while start < size:
        length = min(room, size - start)
        out.append((start, length))
        start += length
        room = blocking * RECORD
    return out


def piece_at(size, blocking, header, offset):
    """The piece that holds byte offset of the data."""
    return next(p for p in pieces(size, blocking, header) if p[0] <= offset < p[0] + p[1])


def make_files(root, sizes):
    root.mkdir(exist_ok=True)
    data = {}
    for i, size in enumerate(sizes):
        name = "f%02d" % i
        data[name] = noise(size, i)
        (root / name).write_bytes(data[name])
    return data


def limited(kipo, limit, *args, cwd=None):
    """kipo with files limited to limit bytes (a multiple of 512) and the
    signal of a too large write ignored, so that the write fails instead."""
    script = "trap '' XFSZ; ulimit -f %d; exec \"$0\" \"$@\"" % (limit // RECORD)
    return kipo.run_program("/bin/sh", "-c", script, KIPO, *args, cwd=cwd)


# --- round trips ------------------------------------------------------------

def block_sizes(blocking):
    """Sizes around the end of a block, for a member whose header starts a
    block: its data end on the block boundary, a byte short of it, a byte
    after it; long enough for the kernel copy, and short ones that stay in
    the read-ahead."""
    block = blocking * RECORD
    edge = (blocking - 1) * RECORD + (MIB // block + 2) * block
    small = (blocking - 1) * RECORD + 3 * block
    return [edge, edge - 1, edge + 1, small, small + 1, 1, 5000]


@pytest.mark.parametrize("blocking", [1, 7, 20, 64])
def test_extract_compare_and_list_take_every_byte_and_record(kipo, tmp_path, blocking):
    data = make_files(tmp_path / "src", block_sizes(blocking))
    b = str(blocking)
    kipo("cbf", b, "a.tar", "src", check=0)
    rows = sorted(header_records(tmp_path / "a.tar").items(), key=lambda item: item[1])
    out = tmp_path / "out"
    out.mkdir()
    run = kipo("xvRbf", b, "../a.tar", cwd=out, check=0)
    assert (run.stdout, run.stderr) == (listing(rows, 1), b"")
    for name, content in data.items():
        assert (out / "src" / name).read_bytes() == content, name
    run = kipo("dvRbf", b, "a.tar", check=0)
    assert (run.stdout, run.stderr) == (listing(rows, 1), b"")
    run = kipo("tRbf", b, "a.tar", check=0)
    assert (run.stdout, run.stderr) == (listing(rows, 0), b"")


def test_members_after_a_long_member_extracted_to_standard_output(kipo, tmp_path):
    data = make_files(tmp_path / "src", [3 * MIB + 100, 700, 2 * MIB])
    kipo("cf", "a.tar", "src", check=0)
    records = header_records(tmp_path / "a.tar")
    order = sorted(data, key=lambda name: records["src/" + name])
    run = kipo("xOf", "a.tar", check=0)
    assert run.stdout == b"".join(data[name] for name in order)


# --- a write that stops inside a run of blocks --------------------------------

def write_report(name, size, blocking, header, limit, errno_text):
    """What the record-by-record loop reports when the file takes only limit
    bytes: the piece that meets the limit is written in part, or not at all."""
    start, length = piece_at(size, blocking, header, limit)
    if start == limit:
        return b"kipo: couldn't write to file %s : %s\n" % (name.encode(), errno_text)
    return b"kipo: could only write %d of %d bytes to file %s\n" % (
        limit - start, length, name.encode())


def write_limits(size, blocking, header):
    """Limits at a piece's start and inside pieces: in the first piece, in
    the first whole block, deep inside the run, in the last piece."""
    p = pieces(size, blocking, header)
    mid = p[len(p) // 2]
    return [p[1][0], p[1][0] + 2 * RECORD, mid[0], mid[0] + RECORD, p[-1][0] + RECORD, RECORD]


@pytest.mark.parametrize("size", [3 * MIB + 3000, 600_000])
def test_file_size_limit_inside_the_bulk_copy(kipo, tmp_path, size):
    data = make_files(tmp_path / "src", [size, 100])
    kipo("cf", "a.tar", "src", check=0)
    header = header_records(tmp_path / "a.tar")["src/f00"]
    for limit in write_limits(size, 20, header):
        out = tmp_path / ("out%d" % limit)
        out.mkdir()
        run = limited(kipo, limit, "xRf", "../a.tar", cwd=out)
        start = piece_at(size, 20, header, limit)[0]
        report = write_report("src/f00", size, 20, header, limit, b"File too large")
        # The report carries the number of the record after the piece.
        rec = header + 1 + (start + piece_at(size, 20, header, limit)[1] + RECORD - 1) // RECORD
        assert run.stderr == report.replace(b"kipo: ", b"kipo: rec %d: " % rec, 1), limit
        assert run.returncode == 1  # the file cut short counts
        assert (out / "src" / "f00").read_bytes() == data["f00"][:limit]
        assert (out / "src" / "f01").read_bytes() == data["f01"]


def test_failing_writes_inside_the_read_ahead(kipo, tmp_path):
    size = 600_000
    data = make_files(tmp_path / "src", [size, 100])
    kipo("cf", "a.tar", "src", check=0)
    header = header_records(tmp_path / "a.tar")["src/f00"]
    for after in write_limits(size, 20, header) + [size - 1]:
        out = tmp_path / ("out%d" % after)
        out.mkdir()
        run = kipo("xf", "../a.tar", cwd=out, check=1,
                   env=faults(KIPO_FAIL_WRITE="/src/f00:%d:28" % after))
        assert run.stderr == write_report("src/f00", size, 20, header, after,
                                          b"No space left on device"), after
        assert (out / "src" / "f00").read_bytes() == data["f00"][:after]
        assert (out / "src" / "f01").read_bytes() == data["f01"]


# --- an archive read that fails inside a run of blocks ------------------------

@pytest.mark.parametrize("blocks, part", [(30, 0), (30, 1000), (200, 0), (200, 2048)])
def test_archive_read_error_inside_a_long_member(kipo, tmp_path, blocks, part):
    size = 5 * MIB
    data = make_files(tmp_path / "src", [size])
    kipo("cf", "a.tar", "src", check=0)
    header = header_records(tmp_path / "a.tar")["src/f00"]
    fail = blocks * 20 * RECORD + part
    out = tmp_path / "out"
    out.mkdir()
    run = kipo("xf", "../a.tar", cwd=out, env=faults(KIPO_FAIL_READ="a.tar:%d:5" % fail))
    assert run.returncode == 3
    data_start = (header + 1) * RECORD
    # Whole records before the failure make a short block that is used; the
    # read after it fails until the run gives up, or a partial record that
    # ends the block is reported once the reading reaches it.
    if part % RECORD == 0:
        assert run.stderr == (b"kipo: read error on ../a.tar : Input/output error\n" * 12 +
                              b"kipo: Too many errors, quitting.\n")
    else:
        assert run.stderr == b"kipo: only read %d bytes from archive ../a.tar\n" % part
    kept = fail - part % RECORD - data_start
    assert (out / "src" / "f00").read_bytes() == data["f00"][:kept]


# --- comparing many blocks at a time ----------------------------------------

@pytest.mark.parametrize("size", [3 * MIB + 3000, 600_000])
def test_compare_reports_at_the_piece_that_shows_it(kipo, tmp_path, size):
    make_files(tmp_path / "src", [size, 100])
    kipo("cf", "a.tar", "src", check=0)
    header = header_records(tmp_path / "a.tar")
    f00 = header["src/f00"]
    rows = sorted(header.items(), key=lambda item: item[1])
    # The listing up to f00's line, and the rest.
    split = [name for name, _ in rows].index("src/f00") + 1
    lines = listing(rows[:split], 1), listing(rows[split:], 1)
    for at in write_limits(size, 20, f00):
        start, length = piece_at(size, 20, f00, at)
        # A read is reported with the number of the piece's first record.
        rec = b"rec %d: " % (f00 + 1 + start // RECORD)
        run = kipo("dvRf", "a.tar", check=1,
                   env=faults(KIPO_FAIL_READ="/src/f00:%d:5" % at))
        assert run.stdout == lines[0] + lines[1], at
        assert run.stderr == b"kipo: " + rec + b"can't read src/f00 : Input/output error\n"
        run = kipo("dvRf", "a.tar", check=1, env=faults(KIPO_SHORT_READ="/src/f00:%d" % at))
        assert run.stdout == (lines[0] + b"src/f00: could only read %d of %d bytes\n"
                              % (at - start, length) + lines[1]), at
    original = (tmp_path / "src" / "f00").read_bytes()
    # The file keeps the time it was archived with, whatever second the
    # archive itself was finished in: only its data differs.
    archived = os.stat(tmp_path / "src" / "f00").st_mtime_ns
    for at in [0, size // 2, size - 1]:
        changed = bytearray(original)
        changed[at] ^= 1
        (tmp_path / "src" / "f00").write_bytes(changed)
        os.utime(tmp_path / "src" / "f00", ns=(archived, archived))
        run = kipo("df", "a.tar", check=1)
        assert (run.stdout, run.stderr) == (b"src/f00: data differs\n", b""), at
    (tmp_path / "src" / "f00").write_bytes(original)


# --- listing names --------------------------------------------------------

def test_unusual_characters_at_every_place_of_a_name_are_quoted(kipo):
    names = [b"n" * length for length in range(1, 26)]
    for odd in [b"\\", b"\t", b"\x1f", b"\x7f", b"\x80", b"\xff", b"\x01"]:
        for at in range(0, 25):
            names.append(b"a" * at + odd + b"z" * (24 - at))
    names += [b" ~!09AZaz" * 2, b"~" * 17, b" " * 9]
    (kipo.cwd / "a.tar").write_bytes(archive(*[member(n) for n in names]))
    run = kipo("tf", "a.tar", check=0)
    assert run.stdout == b"".join(listed_name(n) + b"\n" for n in names)
