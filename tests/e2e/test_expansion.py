"""Wildcard expansion seen through what kipo archives: words holding "?", "*"
or "[" become the names they match, in the host's directory order."""
import os

import pytest


def make(tmp_path, names, hidden=()):
    for name in names:
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(name)
    for name in hidden:
        os.setxattr(tmp_path / name, "user.DOSATTRIB", b"0x2")


def members(kipo, archive="x.tar"):
    r = kipo("tf", archive, check=0)
    return sorted(r.stdout.decode().split())


@pytest.mark.parametrize("files, words, expected", [
    (["a.c", "b.c", "a.h"], ["*.c"], ["a.c", "b.c"]),
    (["a.c", "b.c", "A.C"], ["*.C"], ["A.C"]),              # case kept, matched as typed
    (["a.c", ".dot.c"], ["*.c"], ["a.c"]),                  # "*" leaves dot files out
    (["a.c", ".dot.c"], [".*.c"], [".dot.c"]),
    (["sub/a.c", "sub/b.h", "c.c"], ["sub/*.c"], ["sub/a.c"]),
    (["a1", "a2", "b1"], ["[a]?"], ["a1", "a2"]),
    (["a1", "a2", "b1"], ["[!a]?"], ["b1"]),
    (["q.c", "secret.c"], ["*.c"], ["q.c"]),                # hidden files are not found
])
def test_wildcards_name_the_matching_files(kipo, tmp_path, files, words, expected):
    make(tmp_path, files, hidden=["secret.c"] if "secret.c" in files else [])
    kipo("cf", "x.tar", *words, check=0)
    assert members(kipo) == expected


def test_a_word_that_matches_nothing_is_passed_on_unchanged(kipo, tmp_path):
    make(tmp_path, ["a.c"])
    r = kipo("cf", "x.tar", "*.xyz")
    assert b"*.xyz" in r.stderr
    assert members(kipo) == []


def test_names_come_in_the_directory_order_of_the_host(kipo, tmp_path):
    make(tmp_path, ["n%02d.c" % i for i in range(30)])
    kipo("cf", "x.tar", "*.c", check=0)
    r = kipo("tf", "x.tar", check=0)
    listed = r.stdout.decode().split()
    assert listed == [n for n in os.listdir(tmp_path) if n.endswith(".c")]


def test_argument_file_words_are_expanded_too(kipo, tmp_path):
    make(tmp_path, ["a.c", "b.c", "z.h"])
    (tmp_path / "args").write_text("cf x.tar\n*.c\n")
    kipo("@args", check=0)
    assert members(kipo) == ["a.c", "b.c"]
