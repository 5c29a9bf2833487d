"""Listing archives: archives written by Python's tarfile and archives built
byte by byte here (long names, old-style headers, labels, damage), listed
with tf and tvf; recovery from damaged and cut archives; record prefixes,
checkpoints, standard input, and the refusals at open time."""
import tarfile

import pytest

from archives import T0, archive, header, info, member, octal, tarfile_archive
from conftest import faults

SKIP = b"kipo: Skipping to next file header...\n"
HMM = b"kipo: Hmm, this doesn't look like a tar archive.\n"


def row(mode, who, size, rest, width=18):
    """A long-listing line: owner/group and size take width + 1 columns."""
    return "%s %s %s%s %s" % (mode, who, " " * (width - len(who) - len(size)), size, rest)


DATE = "Sep  9 01:46 2001"


def test_tarfile_archive_lists_names_sizes_and_types(kipo):
    tarfile_archive(kipo.cwd / "py.tar", [
        (info("hello.txt", size=3), b"hi\n"),
        (info("dir", tarfile.DIRTYPE, mode=0o755), None),
        (info("dir/big", size=100_000), b"y" * 100_000),
        (info("soft", tarfile.SYMTYPE, linkname="hello.txt", mode=0o777), None),
        (info("hard", tarfile.LNKTYPE, linkname="hello.txt"), None),
        (info("fifo", tarfile.FIFOTYPE), None),
        (info("tty", tarfile.CHRTYPE, devmajor=3, devminor=1), None),
    ])
    out = kipo("tf", "py.tar", check=0)
    assert out.stdout == b"hello.txt\ndir/\ndir/big\nsoft\nhard\nfifo\ntty\n"
    assert out.stderr == b""
    # POSIX magic ("ustar", NUL, "00") is not this format's: owners are
    # numbers, but the device numbers stand where this format has them.
    out = kipo("tvf", "py.tar", check=0)
    assert out.stdout.decode().splitlines() == [
        row("-rw-r--r--", "1000/100", "3", DATE + " hello.txt"),
        row("drwxr-xr-x", "1000/100", "0", DATE + " dir/"),
        row("-rw-r--r--", "1000/100", "100000", DATE + " dir/big"),
        row("lrwxrwxrwx", "1000/100", "0", DATE + " soft -> hello.txt"),
        row("-rw-r--r--", "1000/100", "0", DATE + " hard link to hello.txt"),
        row("prw-r--r--", "1000/100", "0", DATE + " fifo"),
        row("crw-r--r--", "1000/100", "3,1", DATE + " tty"),
    ]


def test_long_listing_of_byte_built_headers(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("file.txt", b"x" * 1234),
        member("dev", type=b"3", devmajor=3, devminor=1),
        member("looks/like/dir/", b"", type=b"0"),
        member("label", type=b"V"),
        member("rest", type=b"M", extra={369: octal(40960, 12)}),
        member("sparse", type=b"S", extra={483: octal(999999, 12)}),
        member("names", type=b"N"),
        member("a-very-long-user", uname=b"a-very-long-user-name", gname=b"group"),
        member("after", b"z"),
    ))
    out = kipo("tvf", "a.tar", check=0)
    who = "tester/DOS----"
    assert out.stdout.decode().splitlines() == [
        row("-rw-r--r--", who, "1234", DATE + " file.txt"),
        row("crw-r--r--", who, "3,1", DATE + " dev"),
        row("drw-r--r--", who, "0", DATE + " looks/like/dir/"),
        row("Vrw-r--r--", who, "0", DATE + " label--Volume Header--"),
        row("Mrw-r--r--", who, "0", DATE + " rest--Continued at byte 40960--"),
        # A wider size widens the column from here on.
        row("-rw-r--r--", who, "999999", DATE + " sparse", width=20),
        row("Nrw-r--r--", who, "0", DATE + " names--Mangled file names--", width=20),
        # A longer owner widens the column for this line and all later ones.
        "-rw-r--r-- a-very-long-user-name/group 0 " + DATE + " a-very-long-user",
        row("-rw-r--r--", who, "1", DATE + " after", width=28),
    ]


def test_long_names_and_old_style_headers(kipo):
    long_name = "d" * 60 + "/" + "f" * 140
    long_link = "t" * 120
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("././@LongLink", (long_name + "\0").encode(), type=b"L"),
        member("././@LongLink", (long_link + "\0").encode(), type=b"K"),
        member(long_name[:99], type=b"2", linkname=long_link[:99].encode()),
        # Old style: no magic, no owner names, type NUL for a file.
        member("old.txt", b"o" * 700, type=b"\0", magic=bytes(8), uid=12, gid=34),
        member("next", b"n"),
    ))
    out = kipo("tf", "a.tar", check=0)
    assert out.stdout.decode().splitlines() == [long_name, "old.txt", "next"]
    out = kipo("tvf", "a.tar", check=0)
    lines = out.stdout.decode().splitlines()
    assert lines[0].endswith(" " + long_name + " -> " + long_link)
    assert lines[1] == row("-rw-r--r--", "12/34", "700", DATE + " old.txt")


def test_names_with_control_and_non_ascii_bytes_are_quoted(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(
        member(b"tab\there"), member(b"new\nline"), member(b"caf\xc3\xa9"),
        member(b"back\\slash"), member(b"del\x7f")))
    out = kipo("tf", "a.tar", check=0)
    assert out.stdout == (b"tab\\there\nnew\\nline\ncaf\\303\\251\n"
                          b"back\\\\slash\ndel\\?\n")


@pytest.mark.parametrize("garbage,expected_err", [
    (b"\x01" * 512, HMM + SKIP),
    (b"\x01" * 512 * 3, HMM + SKIP),           # one report for the whole region
])
def test_garbage_at_the_start_is_crossed_with_one_report(kipo, garbage, expected_err):
    (kipo.cwd / "a.tar").write_bytes(archive(garbage, member("one", b"1"),
                                             member("two", b"2" * 600)))
    out = kipo("tf", "a.tar", check=1)  # the damaged region counts once
    assert out.stdout == b"one\ntwo\n"
    assert out.stderr == expected_err


def test_damaged_regions_between_good_members(kipo):
    bad_sum = header("badsum", size=0, chksum=1)
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("one", b"1"), b"\xff" * 1024, member("two", b"2"),
        bad_sum, b"\x00\x01" * 256, member("three", b"3")))
    out = kipo("tf", "a.tar", check=2)
    assert out.stdout == b"one\ntwo\nthree\n"
    assert out.stderr == SKIP + SKIP


def test_zero_record_ends_the_listing_unless_ignored(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("one", b"1"), bytes(512), b"\x05" * 512,
                                             member("two", b"2")))
    assert kipo("tf", "a.tar", check=0).stdout == b"one\n"
    out = kipo("tif", "a.tar", check=1)
    assert out.stdout == b"one\ntwo\n"
    assert out.stderr == SKIP, "a zero record does not count as the start"


def test_hard_link_with_a_size_field_has_no_data(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(
        header("link", type=b"1", size=5000, linkname=b"x"), member("after", b"a")))
    assert kipo("tf", "a.tar", check=0).stdout == b"link\nafter\n"


def test_cut_archive_at_every_record_and_odd_offsets(kipo):
    """A good archive cut anywhere: the members before the cut are listed,
    and the cut is reported by the call that meets it."""
    data = archive(member("a", b"x" * 3000), member("b", b"y" * 25000),
                   member("c", b"z" * 100), blocks=False)
    complete = {0: [], 3584: ["a"], 29184: ["a", "b"], 30208: ["a", "b", "c"],
                30720: ["a", "b", "c"], 31232: ["a", "b", "c"]}
    cuts = list(range(0, len(data) + 1, 512)) + [700, 10240 + 5, 20480 + 511, 30000]
    for cut in cuts:
        (kipo.cwd / "cut.tar").write_bytes(data[:cut])
        out = kipo("tf", "cut.tar")
        # -t counts as verbose: a short first block of whole records is told.
        short = b"kipo: Blocksize = %d records\n" % (cut // 512) if 512 <= cut < 10240 else b""
        if cut % 512:
            assert out.returncode == 3, cut
            assert out.stderr == b"kipo: only read %d bytes from archive cut.tar\n" % (cut % 10240), cut
        elif cut in complete:
            assert (out.returncode, out.stderr) == (0, short), cut
            assert out.stdout.decode().splitlines() == complete[cut], cut
        else:
            assert out.returncode == 3, cut
            assert out.stderr == short + b"kipo: Unexpected EOF on archive file\n", cut


def test_record_prefixes(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("one", b"1" * 1000), member("two")))
    out = kipo("-t", "-R", "-f", "a.tar", check=0)
    assert out.stdout == b"rec          0: one\nrec          3: two\n"
    (kipo.cwd / "b.tar").write_bytes(archive(b"\x01" * 512, member("x")))
    out = kipo("-t", "-R", "-f", "b.tar", check=1)
    assert out.stderr.startswith(b"kipo: rec 1: Hmm")  # after the bad record


def test_checkpoints_while_reading(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("big", b"b" * 10240 * 24)))
    out = kipo("-t", "--checkpoint", "-f", "a.tar", check=0)
    assert out.stdout == b"big\n"
    assert out.stderr == b"kipo: Read checkpoint 10\n\nkipo: Read checkpoint 20\n\n"


def test_archive_on_standard_input(kipo):
    data = archive(member("one", b"1" * 70000), member("two", b"2"))
    out = kipo("tf", "-", input=data, check=0)
    assert out.stdout == b"one\ntwo\n"
    # A pipe's partial blocks are completed: an archive of odd records too.
    out = kipo("tvf", "-", input=archive(member("x", b"x" * 513), blocks=False), check=0)
    assert b" x\n" in out.stdout


def test_short_first_block_is_reported_under_verbose(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("x"), blocks=False))
    # -t alone counts as verbose; -B takes short blocks without a word.
    for args in (["tvf"], ["tf"]):
        assert kipo(*args, "a.tar", check=0).stderr == b"kipo: Blocksize = 3 records\n"
    assert kipo("tBf", "a.tar", check=0).stderr == b""


@pytest.mark.parametrize("args,message", [
    (["-tzf", "a.tar"], b"MS-DOS kipo can't use compressed or remote archives\n"),
    (["-tZf", "a.tar"], b"MS-DOS kipo can't use compressed or remote archives\n"),
    (["-czWf", "new.tar", "f"], b"kipo: cannot update or verify compressed archives\n"),
    (["-czMf", "new.tar", "f"], b"kipo: cannot use multi-volume compressed archives\n"),
    (["-tf", "a.tar", "-b", "128"], b"kipo: invalid value for blocksize\n"),
    (["-tf", "a.tar", "-b", "126", "-M"], b"kipo: invalid value for blocksize\n"),
])
def test_refusals_at_open_time(kipo, args, message):
    (kipo.cwd / "a.tar").write_bytes(archive(member("x")))
    (kipo.cwd / "f").write_bytes(b"f")
    out = kipo(*args, check=1)
    assert out.stderr == message
    assert not (kipo.cwd / "new.tar").exists()


def test_blocking_factors_read_the_same_archive(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("one", b"1" * 5000), member("two", b"2")))
    for factor in ("1", "7", "20", "127"):
        out = kipo("-t", "-B", "-b", factor, "-f", "a.tar", check=0)
        assert out.stdout == b"one\ntwo\n", factor


def test_volume_label_is_checked(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("lab", type=b"V"), member("x")))
    assert kipo("-t", "-V", "lab", "-f", "a.tar", check=0).stdout == b"lab\nx\n"
    out = kipo("-t", "-V", "other", "-f", "a.tar", check=5)
    assert out.stderr == b"kipo: Volume mismatch!  other!=lab\n"


def test_omitted_directories_and_selected_names(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("d/", type=b"5"), member("d/x", b"x" * 2000), member("y", b"y")))
    out = kipo("-t", "--show-omitted-dirs", "-f", "a.tar", "y", check=0)
    assert out.stdout == b"y\n"
    assert out.stderr == b"kipo: Omitting d/\n\n"


@pytest.mark.parametrize("args,listed", [
    ([], ["lab", "old", "new", "xnew", "rest", "names"]),
    (["-N", "1 Oct 2001"], ["lab", "new", "xnew", "rest", "names"]),
    # Labels, continuations and mangled-name lists pass every selection.
    (["-N", "1 Oct 2001", "--exclude", "[lrnx]*", "old"],
     ["lab", "rest", "names"]),
])
def test_newer_than_and_members_that_pass_every_selection(kipo, args, listed):
    later = T0 + 30 * 86400
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("lab", type=b"V"), member("old", b"o" * 600),
        member("new", b"n", mtime=later), member("xnew", b"x", mtime=later),
        member("rest", b"r", type=b"M"), member("names", type=b"N")))
    out = kipo("-t", "-f", "a.tar", *args)
    assert out.stdout.decode().splitlines() == listed
    assert out.stderr == b"", "a name matched but older than the date counts as found"


def test_read_errors_are_retried_then_end_the_run(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(member("one", b"1" * 30000), member("two")))
    # Reads fail once the first block is in: the next block is tried twelve times.
    out = kipo("tf", "a.tar", env=faults(KIPO_FAIL_READ="a.tar:10240:5"), check=3)
    assert out.stdout == b"one\n"
    assert out.stderr == (b"kipo: read error on a.tar : Input/output error\n" * 12 +
                          b"kipo: Too many errors, quitting.\n")
    out = kipo("tf", "a.tar", env=faults(KIPO_FAIL_READ="a.tar:0:5"), check=3)
    assert out.stderr == b"kipo: read error on a.tar : Input/output error\n"
    # A read that ends inside a record, and holds no whole one: the call
    # that met it is reported.
    out = kipo("tf", "a.tar", env=faults(KIPO_SHORT_READ="a.tar:10300"), check=3)
    assert out.stderr == b"kipo: only read 60 bytes from archive a.tar\n"


def test_directory_contents_of_an_incremental_dump(kipo):
    contents = b"Yfile1\0Nold\0\0"
    (kipo.cwd / "a.tar").write_bytes(archive(
        member("dir/", contents, type=b"D", extra={345: octal(T0, 12), 357: octal(T0, 12)}),
        member("dir/file1", b"f")))
    out = kipo("-t", "-G", "-f", "a.tar", check=0)
    assert out.stdout == b"dir/\n" + contents + b"\ndir/file1\n"


def test_ustar_name_prefix_is_not_taken_for_extended_records(kipo):
    # Python's ustar keeps long names in the prefix field, whose byte 482 is
    # where sparse headers flag extended records: the prefix comes before the
    # name, and no record after the header is taken for an extended one.
    deep = "a" * 145 + "/" + "b" * 90          # a prefix of 145 characters
    tarfile_archive(kipo.cwd / "x.tar", [(info(deep, size=3), b"abc"),
                                         (info("after", size=2), b"hi")])
    r = kipo("tf", "x.tar", check=0)
    names = r.stdout.decode().split()
    assert names == [deep, "after"]
    assert r.stderr == b""


def test_device_numbers_keep_their_full_width(kipo):
    (kipo.cwd / "d.tar").write_bytes(archive(
        member("blk", type=b"4", devmajor=259, devminor=70000),
        member("old", type=b"3", devmajor=1, devminor=3, magic=b"\0" * 8)))
    out = kipo("tvf", "d.tar", check=0).stdout.decode().splitlines()
    assert out[0].split()[2] == "259,70000"
    assert out[1].split()[2] == "0,0"      # an old-format header has no device fields
