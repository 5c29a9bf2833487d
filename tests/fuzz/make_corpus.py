#!/usr/bin/env python3
"""Writes the seed corpus of the reading-loop fuzz target into corpus/.

Each seed is a small archive, cut after its first zero record so that the
corpus stays a few KiB. A few bytes after the last record choose the options
of the passes (the input's length modulo 512, see fuzz_read.cpp); the target
pads them to a record of zeros.

    python3 tests/fuzz/make_corpus.py
"""
import io
import pathlib
import sys
import tarfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
import archives  # noqa: E402  (the record builders of the end-to-end tests)
from archives import RECORD, octal  # noqa: E402

MAGIC = b"ustar  \0"  # the new format of the archive; Python's USTAR magic reads as old
CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# Options carried in the length modulo 512.
IGNORE_ZEROS = 1
VERBOSE_LONG = 2 << 1
BLOCKING_1 = 1 << 3
BLOCKING_4 = 2 << 3
REBLOCK = 1 << 5
MULTIVOL = 1 << 7
BIT8 = 1 << 8  # -G when listing, -O when extracting, -P when comparing


def header(name, type_flag, size=0, mode=0o644, mtime=1700000000, link=b"",
           new_format=True, extra=None):
    """One header record without device numbers; extra maps byte offsets to
    bytes placed before the checksum."""
    return archives.header(name, type_flag, size, mode=mode, mtime=mtime, linkname=link,
                           magic=MAGIC if new_format else b"", devmajor=None,
                           devminor=None, extra=extra)


def data(content):
    """Member data padded to whole records."""
    return archives.data_records(content)


ZERO = bytes(RECORD)


def ustar_files():
    """A directory, a file, a hard link to it and an empty file, as Python writes them."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def add(name, kind, content=b"", link=""):
            info = tarfile.TarInfo(name)
            info.type, info.size, info.linkname = kind, len(content), link
            info.mtime, info.mode = 1700000000, 0o755 if kind == tarfile.DIRTYPE else 0o644
            tar.addfile(info, io.BytesIO(content))
        add("d", tarfile.DIRTYPE)
        add("d/a.txt", tarfile.REGTYPE, b"hello, archive\n")
        add("d/b.txt", tarfile.LNKTYPE, link="d/a.txt")
        add("d/empty", tarfile.REGTYPE)
    archive = out.getvalue()
    end = 4 * RECORD + RECORD  # three headers without data, one with a record of data
    assert archive[end:end + RECORD] == ZERO
    return archive[:end + RECORD]


def long_names():
    """Long-name and long-link records before a file and a link."""
    name = b"long/" + b"n" * 120 + b".txt"
    target = b"long/" + b"t" * 130
    return (header(b"././@LongLink", b"L", size=len(name) + 1) + data(name + b"\0")
            + header(name[:99], b"0", size=3) + data(b"abc")
            + header(b"././@LongLink", b"K", size=len(target) + 1) + data(target + b"\0")
            + header(b"short", b"1", link=target[:99])
            + ZERO + b"\0" * VERBOSE_LONG)


def old_style():
    """Headers without magic: a file, a name ending in "/" and a directory."""
    return (header(b"old.txt", b"\0", size=5, new_format=False) + data(b"12345")
            + header(b"olddir/", b"\0", new_format=False)
            + header(b"olddir/sub", b"5", mode=0o755, new_format=False)
            + ZERO + b"\0" * (BLOCKING_1 | BIT8))


def sparse_member():
    """A sparse member whose map continues in an extended record."""
    def entry(offset, length):
        return octal(offset, 12) + octal(length, 12)
    in_header = entry(0, 512) + entry(4096, 512) + entry(8192, 512) + entry(12288, 512)
    extended = bytearray(RECORD)
    extended[0:24] = entry(16384, 100)
    fragments = b"".join(bytes([65 + i]) * 512 for i in range(4)) + b"E" * 100
    return (header(b"holes", b"S", size=len(fragments),
                   extra={386: in_header, 482: b"\1", 483: octal(16484, 12)})
            + bytes(extended) + data(fragments)
            + ZERO + b"\0" * (VERBOSE_LONG | BLOCKING_4))


def special_members():
    """A label, a device, a dump directory, a continuation, a mangled-names
    table and a symbolic link, with a damaged record among them and a member
    after the zero record (read under -i)."""
    contents = b"Yone\0Ntwo\0Dsub\0\0"
    mangle = b"Rename abc to a\\tb\n"
    damaged = bytearray(header(b"broken", b"0"))
    damaged[0] ^= 1
    return (header(b"label one", b"V", mode=0, new_format=False)
            + header(b"dev/tty0", b"3", mode=0o620,
                     extra={329: octal(4, 8), 337: octal(1, 8)})
            + header(b"dump/", b"D", size=len(contents), mode=0o755) + data(contents)
            + bytes(damaged)
            + header(b"big.bin", b"M", size=4, extra={369: octal(1024, 12)}) + data(b"tail")
            + header(b"names", b"N", size=len(mangle)) + data(mangle)
            + header(b"sym", b"2", link=b"target")
            + ZERO
            + header(b"after-zero", b"0", size=1) + data(b"z")
            + ZERO + b"\0" * (IGNORE_ZEROS | VERBOSE_LONG))


def other_archivers():
    """What other archivers write: a global and a per-member extended header,
    a name prefix, a name of 100 bytes, base-256 numbers and a Solaris
    extension record (see foreign.py of the end-to-end tests)."""
    from foreign import base256, extended, posix_header, posix_member, records
    return (extended(records(uname="g", mtime="1700000000.5"), type=b"g")
            + extended(records(path="pax/" + "p" * 120, size="3", uid="3000"))
            + posix_member("short", b"abc", size=0)
            + posix_member("n", b"prefixed", prefix="d" * 150)
            + posix_member("a" * 100, b"full name")
            + posix_member("b256", b"xy", size=("b256", 2), mtime=("b256", -86400))
            + posix_member("acl", b"A:rw", type=b"A")
            + ZERO + b"\0" * VERBOSE_LONG)


def main():
    CORPUS.mkdir(exist_ok=True)
    seeds = {
        "ustar_files": ustar_files(),
        "long_names": long_names(),
        "old_style": old_style(),
        "sparse": sparse_member(),
        "special": special_members(),
        "other_archivers": other_archivers(),
    }
    for name, content in seeds.items():
        (CORPUS / name).write_bytes(content)


if __name__ == "__main__":
    main()
