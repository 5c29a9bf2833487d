"""Archives for the end-to-end tests: header records built byte by byte, field
by field, the members and whole archives made of them (sparse members with
their extended records too), small helpers over Python's tarfile (which
writes its ustar format only), and the fixture files the archives come from.

Every builder takes its fields as keywords, so that each test file can keep
the values its archives were written with (owner, group, times, magic, the
layout of the numbers)."""
import io
import os
import pathlib
import tarfile

T0 = 1_000_000_000  # Sun Sep  9 01:46:40 2001 UTC
RECORD = 512
BLOCK = 20 * RECORD
MAGIC = b"ustar  \0"  # the magic of this format's headers


# --- records built byte by byte -------------------------------------------

def octal(value, width, zeros=False):
    """The width-byte form of a number field. By default the digits stand
    right-aligned behind spaces and are followed by a space (an 8-byte field
    ends in a NUL after it); with zeros, leading zeros fill the field up to a
    closing NUL."""
    if zeros:
        return b"%0*o" % (width - 1, value) + b"\0"
    if width == 8:
        return b"%6o \0" % value
    return b"%11o " % value


def map_entries(entries, zeros=False):
    """The (offset, length) entries of a sparse map, 24 bytes each."""
    return b"".join(octal(offset, 12, zeros) + octal(length, 12, zeros)
                    for offset, length in entries)


def header(name, type=b"0", size=0, mode=0o644, uid=0, gid=99, mtime=T0,
           linkname=b"", magic=MAGIC, uname=b"tester", gname=b"DOS----",
           devmajor=0, devminor=0, offset=None, sparse=(), extended=False,
           real_size=None, extra=None, chksum=None, zeros=False):
    """One header record built field by field.

    name and linkname (str or bytes) keep their first 99 bytes. The owner
    names and the device numbers are written only under a magic that starts
    with "ustar", a device number only when it is not None. offset (where a
    continued member goes on), sparse (at most four (offset, length) map
    entries), extended (the flag of extended records behind the header) and
    real_size fill the fields of continued and sparse members; offset and
    real_size stay empty when None. extra maps byte offsets to bytes put in
    last, over any field. The checksum is the record's own unless chksum
    gives another; zeros writes every number, the checksum too, with leading
    zeros (see octal)."""
    name = name.encode() if isinstance(name, str) else name
    linkname = linkname.encode() if isinstance(linkname, str) else linkname
    h = bytearray(RECORD)

    def put(at, data):
        h[at:at + len(data)] = data

    put(0, name[:99])
    put(100, octal(mode, 8, zeros))
    put(108, octal(uid, 8, zeros))
    put(116, octal(gid, 8, zeros))
    put(124, octal(size, 12, zeros))
    put(136, octal(mtime, 12, zeros))
    put(156, type)
    put(157, linkname[:99])
    put(257, magic)
    if magic.startswith(b"ustar"):
        put(265, uname)
        put(297, gname)
        if devmajor is not None:
            put(329, octal(devmajor, 8, zeros))
        if devminor is not None:
            put(337, octal(devminor, 8, zeros))
    if offset is not None:
        put(369, octal(offset, 12, zeros))
    put(386, map_entries(sparse, zeros))
    h[482] = 1 if extended else 0
    if real_size is not None:
        put(483, octal(real_size, 12, zeros))
    for at, data in (extra or {}).items():
        put(at, data)
    put(148, b" " * 8)
    put(148, (b"%06o\0 " if zeros else b"%6o\0 ") % (sum(h) if chksum is None else chksum))
    return bytes(h)


def data_records(data):
    """Member data padded with zeros to whole records."""
    return data + bytes(-len(data) % RECORD)


def member(name, data=b"", **fields):
    """A header whose size is that of data, followed by data in records;
    fields go to header."""
    return header(name, size=len(data), **fields) + data_records(data)


def long_name(name, type=b"L"):
    """The long-name record (type L, or K for a long link target) that stands
    before the header of a member whose name does not fit."""
    text = name.encode() + b"\0"
    return header("././@LongLink", type=type, size=len(text), mode=0) + data_records(text)


def archive(*parts, end=True, blocks=True):
    """The parts in a row, then (with end) the two zero records that end an
    archive, then (with blocks) zeros up to a whole block of 20 records."""
    body = b"".join(parts) + (bytes(2 * RECORD) if end else b"")
    return body + bytes(-len(body) % BLOCK) if blocks else body


def extended_record(entries, more, zeros=False):
    """An extended record of a sparse member: up to 21 (offset, length) map
    entries, and the flag that another extended record follows."""
    rec = bytearray(RECORD)
    part = map_entries(entries, zeros)
    rec[:len(part)] = part
    rec[504] = 1 if more else 0
    return bytes(rec)


def sparse_member(name, fragments, real_size, pad_each=True, zeros=False, **fields):
    """A sparse member: fragments are (offset, bytes) of a file of real_size
    bytes. Four map entries go in the header, 21 in each extended record
    after it, then the fragments' data: each padded to whole records, or
    with pad_each false one after the other, padded once at the end. fields
    go to header."""
    entries = [(offset, len(data)) for offset, data in fragments]
    rest = entries[4:]
    groups = [rest[start:start + 21] for start in range(0, len(rest), 21)]
    head = header(name, type=b"S", size=sum(n for _, n in entries), sparse=entries[:4],
                  extended=bool(groups), real_size=real_size, zeros=zeros, **fields)
    extended = [extended_record(group, i + 1 < len(groups), zeros)
                for i, group in enumerate(groups)]
    if pad_each:
        data = b"".join(data_records(d) for _, d in fragments)
    else:
        data = data_records(b"".join(d for _, d in fragments))
    return head + b"".join(extended) + data


def sparse_content(fragments, real_size):
    """The file of real_size bytes that holds the (offset, bytes) fragments
    and zeros everywhere else."""
    content = bytearray(real_size)
    for offset, data in fragments:
        content[offset:offset + len(data)] = data
    return bytes(content)


# --- Python's tarfile -----------------------------------------------------

def info(name, type=tarfile.REGTYPE, size=0, **kw):
    """A TarInfo of owner 1000/100 and time T0, mode 0644 unless kw gives
    another; kw sets any other attribute."""
    ti = tarfile.TarInfo(name)
    ti.type = type
    ti.size = size
    ti.mtime = T0
    ti.mode = kw.pop("mode", 0o644)
    ti.uid, ti.gid = 1000, 100
    for key, value in kw.items():
        setattr(ti, key, value)
    return ti


def tarfile_archive(path, entries):
    """Writes at path the ustar archive of the (TarInfo, data) entries (data
    None for members without data)."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tf:
        for ti, data in entries:
            tf.addfile(ti, io.BytesIO(data) if data is not None else None)


def ustar_member(name, data, mtime=T0):
    """A regular file of mode 0644 as Python's ustar header and records."""
    ti = tarfile.TarInfo(name)
    ti.size, ti.mtime, ti.mode = len(data), mtime, 0o644
    return ti.tobuf(format=tarfile.USTAR_FORMAT) + data_records(data)


def members(tar, ignore_zeros=False):
    """(TarInfo, data) of every member as tarfile reads them, data None for
    anything but a regular file; tar is a path, bytes or a file object."""
    if isinstance(tar, bytes):
        tar = io.BytesIO(tar)
    source = {"fileobj": tar} if hasattr(tar, "read") else {"name": tar}
    with tarfile.open(**source, ignore_zeros=ignore_zeros) as tf:
        return [(m, tf.extractfile(m).read() if m.isreg() else None) for m in tf]


def contents(tar, ignore_zeros=False):
    """(name, data) of every member as tarfile reads them (see members)."""
    return [(m.name, data) for m, data in members(tar, ignore_zeros)]


def names(tar):
    """The member names as tarfile reads them (see members)."""
    return [m.name for m, _ in members(tar)]


# --- fixture files --------------------------------------------------------

def content(n, seed=0):
    """n bytes of a repeating pattern that seed shifts."""
    return bytes((i * 7 + seed) % 251 for i in range(n))


def write(path, data=b"", mode=None, mtime=T0):
    """Writes data at path, making its parents; sets mode when given and
    both times to mtime. Returns the path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)
    os.utime(path, (mtime, mtime))
    return path


def listed_name(name):
    """The bytes of a name as kipo's listing shows it: a backslash escape for
    a backslash, a control character or a byte above 126."""
    letters = {0x5C: b"\\\\", 0x0A: b"\\n", 0x09: b"\\t", 0x0C: b"\\f", 0x08: b"\\b",
               0x0D: b"\\r", 0x7F: b"\\?"}
    out = b""
    for c in name:
        if c in letters:
            out += letters[c]
        elif c < 32 or c > 126:
            out += b"\\%03o" % c
        else:
            out += bytes([c])
    return out
