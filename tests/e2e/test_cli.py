"""The command line as the user meets it: the help text, the version banner,
the no-command error, the refused command lines with their messages and
statuses, and the dispatch to the commands."""
import re
import signal
import subprocess

import pytest

from conftest import KIPO
from netpeers import free_port

# The summary of --help, line by line; "%d" is the default blocking factor and
# "%s" the default device of the settings file.
HELP_LINES = [
    "choose one of the following:",
    "-A, --catenate,",
    "    --concatenate\tappend tar files to an archive",
    "-c, --create\t\tcreate a new archive",
    "-d, --diff,",
    "    --compare\t\tfind differences between archive and file system",
    "    --delete\t\tdelete from the archive (not for use on mag tapes!)",
    "-r, --append\t\tappend files to the end of an archive",
    "-t, --list\t\tlist the contents of an archive",
    "-u, --update\t\tonly append files that are newer than copy in archive",
    "-x, --extract,",
    "    --get\t\textract files from an archive",
    "Other options:",
    "    --density N         SCSI tape density code (base 10, default 0)",
    "    --physrecsz N       SCSI tape blocksize (base 10)",
    "    --atime-preserve\tdon't change access times on dumped files",
    "-b, --block-size N\tblock size of Nx512 bytes (default N=%d)",
    "-B, --read-full-blocks\treblock as we read (for reading 4.2BSD pipes)",
    "-C, --directory DIR\tchange to directory DIR",
    "    --checkpoint\tprint directory names while reading the archive",
    "-f, --file [HOSTNAME:]F\tuse archive file or device F (default %s)",
    "    --force-local\tarchive file is local even if has a colon",
    "-F, --info-script F",
    "    --new-volume-script F run script at end of each tape (implies -M)",
    "-G, --incremental\tcreate/list/extract old ORV-format incremental backup",
    "-g, --listed-incremental F create/list/extract new ORV-format incremental backup",
    "-h, --dereference\tdon't dump symlinks; dump the files they point to",
    "-i, --ignore-zeros\tignore blocks of zeros in archive (normally mean EOF)",
    "    --ignore-failed-read don't exit with non-zero status on unreadable files",
    "-k, --keep-old-files\tkeep existing files; don't overwrite them from archive",
    "-K, --starting-file F\tbegin at file F in the archive",
    "-l, --one-file-system\tstay in local file system when creating an archive",
    "-L, --tape-length N\tchange tapes after writing N*1024 bytes",
    "-m, --modification-time\tdon't extract file modified time",
    "-M, --multi-volume\tcreate/list/extract multi-volume archive",
    "-N, --after-date DATE,",
    "    --newer DATE\tonly store files newer than DATE",
    "-o, --old-archive,",
    "    --portability\twrite a V7 format archive, rather than ANSI format",
    "-O, --to-stdout\t\textract files to standard output",
    "-p, --same-permissions,",
    "    --preserve-permissions extract all protection information",
    "-P, --absolute-paths\tdon't strip leading `/'s from file names",
    "    --preserve\t\tlike -p -s",
    "-R, --record-number\tshow record number within archive with each message",
    "    --remove-files\tremove files after adding them to the archive",
    "-s, --same-order,",
    "    --preserve-order\tlist of names to extract is sorted to match archive",
    "    --same-owner\tcreate extracted files with the same ownership ",
    "-S, --sparse\t\thandle sparse files efficiently",
    "-T, --files-from F\tget names to extract or create from file F",
    "    --null\t\t-T reads null-terminated names, disable -C",
    "    --totals\t\tprint total bytes written with --create",
    "-v, --verbose\t\tverbosely list files processed",
    "-V, --label NAME\tcreate archive with volume name NAME",
    "    --version\t\tprint tar program version number",
    "-w, --interactive,",
    "    --confirmation\task for confirmation for every action",
    "-W, --verify\t\tattempt to verify the archive after writing it",
    "    --exclude FILE\texclude file FILE",
    "-X, --exclude-from FILE\texclude files listed in FILE",
    "-Z, --compress,",
    "    --uncompress      \tfilter the archive through compress",
    "-z, --gzip,",
    "    --ungzip\t\tfilter the archive through gzip",
    "    --use-compress-program PROG",
    "\t\t\tfilter the archive through PROG (which must accept -d)",
    "    --block-compress\tblock the output of compression program for tapes",
    "-[0-7][lmh]\t\tspecify drive and density",
]

UNKNOWN = b"kipo: Unknown option.  Use 'kipo --help' for a complete list of options.\n"
NO_COMMAND = (b"kipo: you must specify exactly one of the r, c, t, x, or d options\n\n"
              b"For more information, type ``kipo --help''.\n")


def help_text(device):
    text = "".join(line + "\n" for line in HELP_LINES)
    text = text.replace("%d", "20").replace("%s", device)
    return b"This is ORV tar, the tape archiving program.\n" + text.encode()


def test_help_writes_the_summary_to_stdout_and_ends_with_one(kipo):
    r = kipo("--help", check=1)
    assert r.stdout == help_text("tar.out")
    assert r.stderr == b""


def test_help_names_the_settings_device_whatever_tape_holds(kipo):
    (kipo.cwd / "KIPO.INI").write_text("[ORV TAR]\nDefaultDevice=a:dio\n")
    r = kipo("-v", "--hel", env={"TAPE": "/dev/ct"}, check=1)
    assert r.stdout == help_text("a:dio")


def test_help_comes_before_later_errors(kipo):
    r = kipo("--help", "--no-such-option", check=1)
    assert r.stdout == help_text("tar.out")
    assert r.stderr == b""


@pytest.mark.parametrize("args", [("--version",), ("-v", "--version"), ("--vers",)])
def test_version_writes_one_line_to_stderr_and_succeeds(kipo, args):
    r = kipo(*args, check=0)
    assert r.stdout == b""
    assert re.fullmatch(rb"[^\n]+\n", r.stderr), r.stderr


def test_no_arguments_at_all_is_the_no_command_error(kipo):
    r = kipo(input=b"\n", check=1)
    assert r.stdout == b"Give ORV TAR arguments: "
    assert r.stderr == NO_COMMAND


@pytest.mark.parametrize("args", [("-v",), ("v",), ("-f", "x.tar", "a", "b"), ("--", "-c")])
def test_words_without_a_command_are_the_no_command_error(kipo, args):
    r = kipo(*args, check=1)
    assert r.stderr == NO_COMMAND


# Refused command lines: the exact text on stderr, and status 1.
REFUSED = [
    (["-c", "-t"], UNKNOWN),
    (["-x", "--list"], UNKNOWN),
    (["cc"], UNKNOWN),
    (["-t", "--same-permis"], b"kipo: option `--same-permis' is ambiguous\n" + UNKNOWN),
    (["-t", "--file"], b"kipo: option `--file' requires an argument\n" + UNKNOWN),
    (["-t", "--totals=3"], b"kipo: option `--totals' doesn't allow an argument\n" + UNKNOWN),
    (["-t", "--no-such"], b"kipo: unrecognized option `--no-such'\n" + UNKNOWN),
    (["-t", "--wait"], b"kipo: unrecognized option `--wait'\n" + UNKNOWN),
    (["--wait", "--exit", "-t"], b"kipo: unrecognized option `--wait'\n" + UNKNOWN),
    (["-t", "--wait", "--rshd"], b"kipo: unrecognized option `--wait'\n" + UNKNOWN),
    (["-tY"], b"kipo: illegal option -- Y\n" + UNKNOWN),
    (["-tb"], b"kipo: option requires an argument -- b\n" + UNKNOWN),
    (["tY"], b"kipo: unknown option Y\n" + UNKNOWN),
    (["tb"], b"kipo: b argument missing\n" + UNKNOWN),
    (["-t", "-0"], UNKNOWN),
    (["-t", "-3q"], b"kipo: illegal option -- q\n" + UNKNOWN),
    (["-c", "-G", "--old-archive"], UNKNOWN),
    (["-z", "-Z", "-c"], b"kipo: Only one compression option permitted\n\n"),
    (["-c", "--block-compress"],
     b"kipo: You must use a compression option (--gzip, --compress\n"
     b"or --use-compress-program) with --block-compress.\n\n"),
    (["-t", "-f", "a.tar", "-f", "b.tar"],
     b"kipo: Multiple archive files requires --multi-volume\n\n"),
    (["-c", "-L", "1.44m"], b"Invalid number '1.44m' specified\n"),
    # Blocks too large for an int, one of them a multiple of 2**32 plus 512.
    (["-cf", "x.tar", "-b", "5000000"], b"kipo: invalid value for blocksize\n"),
    (["-cf", "x.tar", "-b", "8388609"], b"kipo: invalid value for blocksize\n"),
    (["-t", "-N", "not a date at all"], b"kipo: invalid date format `not a date at all'\n"),
]


@pytest.mark.parametrize("args,stderr", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_refused_command_lines(kipo, args, stderr):
    r = kipo(*args, check=1)
    assert r.stderr == stderr
    assert r.stdout == b""


@pytest.mark.parametrize("args", [
    ("--wait",), ("--rshd",), ("--wait", "--rshd"), ("--rshd", "--wait"), ("--wait", "--exit"),
    ("--wait", "x.tar"),
])
def test_wait_as_the_first_of_one_or_two_words_waits_for_a_remote_command(kipo, args):
    # The words never reach the option parser: the program waits for the
    # remote caller whose command line replaces them, until a quit.
    (kipo.cwd / "KIPO.INI").write_text("[Services]\nshell/tcp=%d\n" % free_port())
    proc = subprocess.Popen([KIPO, *args], cwd=kipo.cwd, env=kipo.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 1
    assert line == b"Entering daemon mode, waiting for incoming request.\n"
    assert proc.stderr.read() == b""


def test_program_name_is_lower_case_whatever_the_first_word(kipo):
    # The shell hands "KIPO" over as the first word; messages carry "kipo".
    r = kipo("-tq", check=1)
    assert r.stderr.startswith(b"kipo: illegal option -- q\n")


@pytest.mark.parametrize("args", [
    ("-tf", "missing.tar"),
    ("-xf", "missing.tar"),
    ("-df", "missing.tar"),
    ("-rf", "missing-dir/x.tar", "a"),
])
def test_commands_on_a_missing_archive_fail(kipo, args):
    # Each command is reached; none of them can succeed without its archive.
    r = kipo(*args)
    assert r.returncode != 0, r.stderr
    assert r.stderr != b""


def test_totals_after_a_create(kipo):
    (kipo.cwd / "a").write_bytes(b"x" * 100)
    r = kipo("--totals", "-cf", "x.tar", "a")
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(rb"Total bytes written: (\d+)\nTime: (\d+) seconds\n(.*)", r.stderr,
                     re.S)
    assert m, r.stderr
    written, seconds, rest = int(m.group(1)), int(m.group(2)), m.group(3)
    assert written == (kipo.cwd / "x.tar").stat().st_size
    if seconds > 0:
        assert rest == b"Time: %d bytes/second\n" % (written // seconds)
    else:
        assert rest == b""


def test_many_files_that_cannot_be_added_never_end_as_success(kipo):
    # The exit status is the count of failed files; 256 of them must not come
    # out as 0 from a host that keeps 8 bits of it.
    (kipo.cwd / "a").write_bytes(b"x")
    names = ["missing%d" % i for i in range(256)]
    r = kipo("cf", "x.tar", "a", *names)
    assert r.stderr.count(b"missing") == 256
    assert r.returncode == 255
