"""Directories on extraction: each directory member gets its modification
time (unless -m) and its mode (exactly the member's under -p, sticky and
set-group-id bits included; else through the umask) once the archive has
been read, so that the members put inside afterwards change neither and a
directory without write permission is still filled. A directory's status
keeps its own permission bits, so such a directory is archived as it is
and compares clean after extraction."""
import os
import stat

import pytest

from archives import T0, archive, member, members
from conftest import KIPO

UMASK = 0o022
MODES = (0o1777, 0o2775, 0o555)


@pytest.fixture(autouse=True)
def fixed_umask():
    old = os.umask(UMASK)
    yield
    os.umask(old)


def tree_members(mode, n):
    """A directory of mode holding a file and a subdirectory of the same
    mode with a file of its own; the directories come before their
    contents, each with a time of its own."""
    top = f"d{mode:o}"
    return [member(f"{top}/", type=b"5", mode=mode, mtime=T0 + n),
            member(f"{top}/sub/", type=b"5", mode=mode, mtime=T0 + n + 1),
            member(f"{top}/sub/f", b"deep", mtime=T0),
            member(f"{top}/f", b"top", mtime=T0)]


def tree_archive():
    parts = []
    for n, mode in enumerate(MODES):
        parts += tree_members(mode, 10 * n)
    return archive(*parts)


def extract(kipo, options):
    (kipo.cwd / "a.tar").write_bytes(tree_archive())
    out = kipo.cwd / "out"
    out.mkdir()
    return kipo(*options, "-f", "../a.tar", cwd=out)


@pytest.mark.parametrize("options, exact, member_times", [
    (["-x"], False, True),
    (["-x", "-p"], True, True),
    (["-x", "-m"], False, False),
    (["-x", "-p", "-m"], True, False),
])
def test_directory_modes_and_times(kipo, options, exact, member_times):
    out = kipo.cwd / "out"
    proc = extract(kipo, options)
    assert (proc.returncode, proc.stderr) == (0, b"")
    for n, mode in enumerate(MODES):
        wanted = mode if exact else mode & ~UMASK
        top = out / f"d{mode:o}"
        for path, mtime in ((top, T0 + 10 * n), (top / "sub", T0 + 10 * n + 1)):
            st = os.stat(path)
            assert stat.S_IMODE(st.st_mode) == wanted, path
            if member_times:
                assert st.st_mtime == mtime, path
            else:
                assert st.st_mtime > T0 + 10**8, path
        assert (top / "f").read_bytes() == b"top"
        assert (top / "sub" / "f").read_bytes() == b"deep"


@pytest.mark.parametrize("options, mode, messages", [
    # Exactly the member's mode, once the files are in.
    (["-x", "-p"], 0o555, []),
    # Without -p the owner keeps write and search permission, said once each.
    (["-x"], 0o755, ["kipo: Added write and execute permission to directory d555",
                     "kipo: Added write and execute permission to directory d555/sub"]),
])
def test_a_read_only_directory_is_filled_by_a_user_who_is_not_the_super_user(
        kipo, tmp_path_factory, options, mode, messages):
    # kipo starts inside it and reaches the archive by a relative name: the
    # private directories above do not keep the user out.
    where = tmp_path_factory.mktemp("unprivileged")
    os.chmod(where, 0o755)
    (where / "a.tar").write_bytes(archive(*tree_members(0o555, 0)))
    out = where / "out"
    out.mkdir()
    os.chown(out, 65534, 65534)
    proc = kipo.run_program("/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                            "--clear-groups", KIPO, *options, "-f", "../a.tar", cwd=out)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().splitlines() == messages
    top = out / "d555"
    assert (top / "f").read_bytes() == b"top"
    assert (top / "sub" / "f").read_bytes() == b"deep"
    for path, mtime in ((top, T0), (top / "sub", T0 + 1)):
        st = os.stat(path)
        assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (mode, mtime)


@pytest.mark.parametrize("mode", MODES)
def test_a_directory_is_archived_with_its_own_bits_and_compares_clean(kipo, mode):
    src = kipo.cwd / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_bytes(b"inside")
    os.chmod(src / "d", mode)
    os.utime(src / "d", (T0, T0))
    kipo("cf", "../a.tar", "d", cwd=src, check=0)
    stored = {m.name: m for m, _ in members(kipo.cwd / "a.tar")}
    assert stored["d"].isdir() and stored["d"].mode & 0o7777 == mode
    out = kipo.cwd / "out"
    out.mkdir()
    kipo("xpf", "../a.tar", cwd=out, check=0)
    st = os.stat(out / "d")
    assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (mode, T0)
    proc = kipo("df", "../a.tar", cwd=out, check=0)
    assert (proc.stdout, proc.stderr) == (b"", b"")


def extract_archive(kipo, data, check):
    (kipo.cwd / "a.tar").write_bytes(data)
    out = kipo.cwd / "out"
    out.mkdir()
    return out, kipo("xpf", "../a.tar", cwd=out, check=check)


@pytest.mark.parametrize("data, check, stderr, name, mode, mtime", [
    # The archive ends inside a member: the directories before it still get
    # their status.
    (archive(member("d/", type=b"5", mode=0o750, mtime=T0),
             member("d/f", b"x" * 5000), end=False, blocks=False)[:2048],
     3, b"kipo: Unexpected EOF on archive file\n", "d", 0o750, T0),
    # A directory named twice takes the later member's status.
    (archive(member("d/", type=b"5", mode=0o700, mtime=T0), member("d/f", b"f"),
             member("d/", type=b"5", mode=0o751, mtime=T0 + 7)),
     0, b"", "d", 0o751, T0 + 7),
    # A directory renamed by the names table keeps its status under its new name.
    (archive(member("adir/", type=b"5", mode=0o750, mtime=T0), member("adir/f", b"f"),
             member("names", b"Rename adir to bdir\n", type=b"N")),
     0, b"", "bdir", 0o750, T0),
], ids=["cut-archive", "named-twice", "renamed"])
def test_directory_status_at_the_end_of_the_run(kipo, data, check, stderr, name, mode, mtime):
    out, proc = extract_archive(kipo, data, check)
    assert proc.stderr == stderr
    st = os.stat(out / name)
    assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (mode, mtime)
