"""Archives as other archivers write them, built byte by byte for the
end-to-end tests: headers of the later standard format (magic "ustar" NUL
"00", a name prefix at bytes 345..499, names filling all 100 bytes), numbers
in base 256, extended headers of type "x" and "g" with their "LENGTH
KEY=VALUE" records, and Solaris extension records. archives.py builds this
system's own headers; these builders add what it cannot express."""
from archives import RECORD, T0, data_records

POSIX_MAGIC = b"ustar\x0000"


def base256(value, width):
    """value as a base-256 number field of width bytes: big-endian two's
    complement with the top bit of the first byte set (0x80 for positive
    values, 0xff for negative ones)."""
    raw = (value % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


def number(value, width):
    """An octal field (digits, then a NUL) for an int, base 256 for
    ("b256", value), and the bytes themselves for bytes."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, tuple):
        return base256(value[1], width)
    return b"%0*o\0" % (width - 1, value)


def posix_header(name, type=b"0", size=0, mode=0o644, uid=1000, gid=100,
                 mtime=T0, linkname=b"", prefix=b"", magic=POSIX_MAGIC,
                 uname=b"user", gname=b"group", devmajor=0, devminor=0,
                 extra=None):
    """One header of the later standard format. name and linkname keep up
    to 100 bytes (no NUL when they fill the field), prefix up to 155. The
    numbers go through number(); extra maps offsets to bytes put in last."""
    def raw(text):
        return text.encode() if isinstance(text, str) else text

    h = bytearray(RECORD)

    def put(at, data):
        h[at:at + len(data)] = data

    put(0, raw(name)[:100])
    put(100, number(mode, 8))
    put(108, number(uid, 8))
    put(116, number(gid, 8))
    put(124, number(size, 12))
    put(136, number(mtime, 12))
    put(156, type)
    put(157, raw(linkname)[:100])
    put(257, magic)
    put(265, uname)
    put(297, gname)
    put(329, number(devmajor, 8))
    put(337, number(devminor, 8))
    put(345, raw(prefix)[:155])
    for at, data in (extra or {}).items():
        put(at, data)
    put(148, b" " * 8)
    put(148, b"%06o\0 " % sum(h))
    return bytes(h)


def posix_member(name, data=b"", **fields):
    """A posix_header whose size is that of data (unless fields give
    another), then data in records."""
    fields.setdefault("size", len(data))
    return posix_header(name, **fields) + data_records(data)


def record(key, value):
    """One extended-header record "LENGTH KEY=VALUE\\n", its length
    counting its own digits."""
    body = b" " + key.encode() + b"=" + (value.encode() if isinstance(value, str) else value) + b"\n"
    length = len(body) + 1
    while len(str(length).encode()) + len(body) != length:
        length += 1
    return str(length).encode() + body


def records(**keys):
    """The records of keys in order (see record)."""
    return b"".join(record(k, v) for k, v in keys.items())


def extended(text, type=b"x", name="PaxHeader/member", size=None):
    """An extended header holding text (records), of type "x" (the next
    member) or "g" (every later member). size overrides the size field."""
    return (posix_header(name, type=type, size=len(text) if size is None else size)
            + data_records(text))
