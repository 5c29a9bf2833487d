"""The program shell: the prompt for arguments and the settings file."""
import os
import shutil

import pytest

from conftest import KIPO

HELP_FILE_LINE = b"-f, --file [HOSTNAME:]F\tuse archive file or device F (default %s)\n"


def settings(path, device):
    path.write_text("[ORV TAR]\nDefaultDevice=%s\n" % device)


def default_in_help(stdout):
    for line in stdout.splitlines(keepends=True):
        if line.startswith(b"-f, --file"):
            return line
    return None


def test_prompt_at_end_of_input_ends_with_zero(kipo):
    r = kipo(input=b"")
    assert r.returncode == 0
    assert r.stdout == b"Give ORV TAR arguments: "


def test_prompted_words_become_the_arguments(kipo):
    r = kipo(input=b"--help\n")
    assert r.returncode == 1
    assert r.stdout.startswith(b"Give ORV TAR arguments: This is ORV tar")


def test_archive_after_the_typed_line_is_still_on_standard_input(kipo):
    (kipo.cwd / "a").write_bytes(b"data")
    kipo("cf", "a.tar", "a", check=0)
    archive = (kipo.cwd / "a.tar").read_bytes()
    r = kipo(input=b"tf -\n" + archive, check=0)
    assert r.stdout == b"Give ORV TAR arguments: a\n"
    assert r.stderr == b""


def test_without_settings_the_default_device_is_tar_out(kipo):
    r = kipo("--help", check=1)
    assert default_in_help(r.stdout) == HELP_FILE_LINE % b"tar.out"


@pytest.fixture
def own_copy(tmp_path):
    """A copy of kipo in a directory of its own, so a settings file can sit beside it."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "kipo"
    shutil.copy(KIPO, exe)
    return exe


def test_settings_beside_the_program_win_over_the_path(kipo, tmp_path, own_copy):
    settings(own_copy.parent / "KIPO.INI", "beside.tar")
    on_path = tmp_path / "onpath"
    on_path.mkdir()
    settings(on_path / "KIPO.INI", "onpath.tar")
    r = kipo.run_program(str(own_copy), "--help",
                         env={"PATH": "%s:/usr/bin:/bin" % on_path})
    assert default_in_help(r.stdout) == HELP_FILE_LINE % b"beside.tar"


def test_settings_in_the_current_directory_then_on_the_path(kipo, tmp_path, own_copy):
    on_path = tmp_path / "onpath"
    on_path.mkdir()
    settings(on_path / "KIPO.INI", "onpath.tar")
    env = {"PATH": "%s:/usr/bin:/bin" % on_path}
    r = kipo.run_program(str(own_copy), "--help", env=env)
    assert default_in_help(r.stdout) == HELP_FILE_LINE % b"onpath.tar"
    settings(tmp_path / "KIPO.INI", "here.tar")
    r = kipo.run_program(str(own_copy), "--help", env=env)
    assert default_in_help(r.stdout) == HELP_FILE_LINE % b"here.tar"


def test_tape_variable_does_not_change_the_help_text(kipo):
    r = kipo("--help", env={"TAPE": "/dev/other"}, check=1)
    assert default_in_help(r.stdout) == HELP_FILE_LINE % b"tar.out"
