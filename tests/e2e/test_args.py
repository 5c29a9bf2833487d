"""Argument files on the command line: words read from "@" files, nested files,
and the fatal errors with their exact bytes."""
import pytest

from conftest import KIPO

HELP_START = b"This is ORV tar"


def write(path, data):
    path.write_bytes(data.encode() if isinstance(data, str) else data)


@pytest.mark.parametrize("files, words", [
    ({"opts": "--help\n"}, ["@opts"]),
    ({"opts": "--help"}, ["@opts"]),                          # last line without newline
    ({"outer": "@inner\n", "inner": "\n  @innermost\n", "innermost": "--help"}, ["@outer"]),
    ({"opts": "--help\n"}, ["@opts", "@opts"]),               # the same file twice
    ({"opts": "--help" + " " * 1015 + "\n"}, ["@opts"]),      # 1021 characters + newline
    ({"opts": "--help" + " " * 1016}, ["@opts"]),             # 1022 characters, no newline
])
def test_words_of_argument_files_reach_the_program(kipo, tmp_path, files, words):
    for name, text in files.items():
        write(tmp_path / name, text)
    r = kipo(*words, check=1)
    assert r.stdout.startswith(HELP_START)


@pytest.mark.parametrize("files, words, stderr", [
    ({}, ["@nosuch"], b"\nCan't open argument file nosuch\n"),
    ({}, ["@"], b"\nCan't open argument file \n"),
    ({"a": "x @nosuch\n"}, ["@a"], b"\nCan't open argument file nosuch\n"),
    ({"a": 'x "@my file"\n'}, ["@a"], b"\nCan't open argument file my file\n"),
    ({"big": "x" * 1022 + "\n"}, ["@big"], b"\nArgument file big line too large\n"),
    ({"big": "x" * 1023}, ["@big"], b"\nArgument file big line too large\n"),
    ({"big": "--help\n" + "x" * 5000 + "\n"}, ["@big"], b"\nArgument file big line too large\n"),
    ({"a": "@b\n", "b": "x" * 1022 + "\n"}, ["@a"], b"\nArgument file b line too large\n"),
    ({"self": "@self\n"}, ["@self"], b"\nArgument file self names itself\n"),
    ({"ping": "@pong\n", "pong": "@ping\n"}, ["@ping"],
     b"\nArgument file ping names itself\n"),
])
def test_argument_file_failures_end_the_run(kipo, tmp_path, files, words, stderr):
    for name, text in files.items():
        write(tmp_path / name, text)
    r = kipo(*words, check=1)
    assert r.stderr == stderr
    assert r.stdout == b""


def test_a_directory_is_no_argument_file(kipo, tmp_path):
    (tmp_path / "dir").mkdir()
    r = kipo("@dir", check=1)
    assert r.stderr == b"\nCan't open argument file dir\n"


def test_an_unreadable_argument_file_cannot_be_opened(kipo, tmp_path):
    write(tmp_path / "secret", "--help\n")
    (tmp_path / "secret").chmod(0o600)
    tmp_path.chmod(0o755)
    r = kipo.run_program("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         KIPO, "@secret")
    assert r.returncode == 1
    assert r.stderr == b"\nCan't open argument file secret\n"


def test_typed_line_reads_argument_files_too(kipo, tmp_path):
    write(tmp_path / "opts", "--help\n")
    r = kipo(input=b'"@opts"\n', check=1)
    assert r.stdout.startswith(b"Give ORV TAR arguments: " + HELP_START)


def test_second_pass_reads_what_the_first_kept_literal(kipo, tmp_path):
    write(tmp_path / "opts", "--help\n")
    r = kipo("'@opts'", check=1)
    assert r.stdout.startswith(HELP_START)
    # By the second pass the program's name is known.
    r = kipo("'@nosuch'", check=1)
    assert r.stderr == b"\nkipo: Can't open argument file nosuch\n"


@pytest.mark.parametrize("files, word, seen", [
    (["qq.c"], "*.c", b"qq.c"),
    (["sub/qq.c"], "sub/*.c", b"sub/qq.c"),
    (["qq.c"], "'*.c'", b"qq.c"),         # literal in the first pass only
    (["QQ.C"], "*.c", b"*.c"),            # names are matched with their case
    (["qq.c"], "*.zz", b"*.zz"),
    ([".qq.c"], "*.c", b"*.c"),           # "*" leaves out dot names
])
def test_option_arguments_are_expanded_like_names(kipo, tmp_path, files, word, seen):
    for name in files:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        write(tmp_path / name, "")
    r = kipo("-t", "-N", word)
    assert b"invalid date format `" + seen + b"'" in r.stderr
