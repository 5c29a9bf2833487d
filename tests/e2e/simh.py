"""A small reader and builder of SIMH tape images, written from the format's
description and not through kipo: 32-bit little-endian words; a data record
is its length word (bits 0-23 the length, bit 31 an error flag), the data,
one pad byte after an odd length, and the length word again; the word 0 is a
tape mark; 0xFFFFFFFE is an erase gap; 0xFFFFFFFF or the end of the file is
the end of the recorded data. Also the settings file of an emulated tape
drive and floppy drive for the tests."""
import struct

MARK = "mark"


class Malformed(Exception):
    pass


def read_image(data):
    """The objects of an image: bytes for each record, MARK for each tape
    mark. Lengths that differ, a file cut inside a record or an unknown
    marker raise Malformed."""
    objects, pos = [], 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise Malformed("cut inside a word at %d" % pos)
        (word,) = struct.unpack_from("<I", data, pos)
        if word == 0:
            objects.append(MARK)
            pos += 4
            continue
        if word == 0xFFFFFFFF:
            break
        if word == 0xFFFFFFFE:
            pos += 4
            continue
        if word & 0x7F000000:
            raise Malformed("unknown marker %#x at %d" % (word, pos))
        length = word & 0xFFFFFF
        end = pos + 4 + length + (length & 1)
        if end + 4 > len(data):
            raise Malformed("cut inside the record at %d" % pos)
        (again,) = struct.unpack_from("<I", data, end)
        if again != word:
            raise Malformed("lengths %#x and %#x differ at %d" % (word, again, pos))
        objects.append(bytes(data[pos + 4:pos + 4 + length]))
        pos = end + 4
    return objects


def files_of(objects):
    """The tape files of an image: the data of the records between marks
    (a file ends at a mark; the data after the last mark is one more file
    when there is any)."""
    files, current = [], []
    for o in objects:
        if o is MARK:
            files.append(b"".join(current))
            current = []
        else:
            current.append(o)
    if current:
        files.append(b"".join(current))
    return files


def record(data, flag=False):
    word = len(data) | (0x80000000 if flag else 0)
    pad = b"\0" if len(data) & 1 else b""
    return struct.pack("<I", word) + data + pad + struct.pack("<I", word)


def image(*objects, record_size=None):
    """An image of objects: bytes are data, cut into records of record_size
    bytes when it is given, else one record each; MARK a tape mark."""
    out = b""
    for o in objects:
        if o is MARK:
            out += struct.pack("<I", 0)
        elif record_size:
            for at in range(0, len(o), record_size):
                out += record(o[at:at + record_size])
        else:
            out += record(o)
    return out


def record_bytes(length):
    """The image bytes one record of length bytes takes."""
    return 8 + length + (length & 1)


def tape_ini(cwd, image_name="tape.tap", trace="scsi.log", manager="", **device):
    """Writes KIPO.INI in cwd with a tape drive at 0:5:0 on image_name; the
    keyword arguments are keys of its section."""
    lines = ["[ASPI]"]
    if trace:
        lines.append("Trace=%s" % trace)
    lines += [manager, "[ASPI 0:5:0]", "Image=%s" % image_name]
    lines += ["%s=%s" % kv for kv in device.items()]
    (cwd / "KIPO.INI").write_text("\n".join(lines) + "\n")


def floppy_ini(cwd, path="disk.img", trace="fd.log", **drive):
    lines = ["[Drive A]", "Path=%s" % path]
    if trace:
        lines.append("Trace=%s" % trace)
    lines += ["%s=%s" % kv for kv in drive.items()]
    (cwd / "KIPO.INI").write_text("\n".join(lines) + "\n")


def cdbs(cwd, trace="scsi.log"):
    """The command blocks of the trace, as text like '0a 00 00 28 00 00'."""
    out = []
    for line in (cwd / trace).read_text().splitlines():
        words = line.split()
        if words[1] == "cdb":
            out.append(" ".join(words[2:8]))
    return out
