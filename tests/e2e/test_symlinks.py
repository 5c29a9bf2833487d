"""Symbolic-link members (type "2", as other archivers write them): extraction
makes the link itself, refusing without -P a target that is absolute or
climbs above the extraction directory; what stands at the name is replaced
as for files (not under -k); the link gets the member's owner and time. The
listing shows the target, compare reads the link, and no member is ever
written through a link the run made unless -P."""
import os

import pytest

from archives import T0, archive, header, member

OUTSIDE = "leads outside the extraction directory; not extracted"


def link(name, target, **fields):
    return header(name, type=b"2", linkname=target, **fields)


def extract(kipo, data, *options, check=None):
    (kipo.cwd / "a.tar").write_bytes(archive(*data))
    out = kipo.cwd / "out"
    out.mkdir(exist_ok=True)
    return kipo(*options, "-f", str(kipo.cwd / "a.tar"), cwd=out, check=check)


def made(out, name):
    """The target of the link at name, or what else stands there."""
    path = out / name
    if os.path.islink(path):
        return os.readlink(path)
    if path.is_file():
        return ("file", path.read_bytes())
    return None if not os.path.lexists(path) else "other"


def prepare_existing_file(out):
    (out / "ln").write_bytes(b"old")


def prepare_existing_link(out):
    os.symlink("old-target", out / "ln")


def prepare_nothing(out):
    pass


# name, target, options, what is there before, what is there after, the
# message (None: none), exit status
CASES = {
    "relative inside": ("d/ln", "../f", "-x", prepare_nothing, "../f", None, 0),
    "down and back up": ("ln", "a/../x", "-x", prepare_nothing, "a/../x", None, 0),
    "dangling": ("ln", "nowhere/at/all", "-x", prepare_nothing, "nowhere/at/all", None, 0),
    "absolute": ("ln", "/etc/passwd", "-x", prepare_nothing, None,
                 f"kipo: ln: symbolic link target /etc/passwd {OUTSIDE}", 1),
    "climbing out": ("d/ln", "../../x", "-x", prepare_nothing, None,
                     f"kipo: d/ln: symbolic link target ../../x {OUTSIDE}", 1),
    "climbing out after a detour": ("ln", "a/../../x", "-x", prepare_nothing, None,
                                    f"kipo: ln: symbolic link target a/../../x {OUTSIDE}", 1),
    "over a file": ("ln", "new", "-x", prepare_existing_file, "new", None, 0),
    "over a link": ("ln", "new", "-x", prepare_existing_link, "new", None, 0),
    "over a file under -k": ("ln", "new", "-xk", prepare_existing_file, ("file", b"old"),
                             "kipo: Could not create symbolic link ln : File exists", 1),
    "absolute under -P": ("ln", "/etc/passwd", "-xP", prepare_nothing, "/etc/passwd", None, 0),
    "climbing out under -P": ("ln", "../../x", "-xP", prepare_nothing, "../../x", None, 0),
}


@pytest.mark.parametrize("name, target, options, before, after, message, status",
                         CASES.values(), ids=CASES.keys())
def test_symbolic_link_members(kipo, name, target, options, before, after, message, status):
    out = kipo.cwd / "out"
    out.mkdir()
    before(out)
    proc = extract(kipo, [link(name, target), member("last", b"end")], options)
    assert proc.returncode == status, proc.stderr
    assert proc.stderr.decode().splitlines() == ([message] if message else [])
    assert made(out, name) == after
    assert (out / "last").read_bytes() == b"end"


@pytest.mark.parametrize("options, mtime", [("-x", T0), ("-xm", None)])
def test_the_link_itself_gets_the_owner_and_time(kipo, options, mtime):
    target = kipo.cwd / "out" / "target"
    target.parent.mkdir()
    target.write_bytes(b"t")
    os.utime(target, (T0 + 5, T0 + 5))
    before = os.stat(target)
    extract(kipo, [link("ln", "target", uid=4321, gid=4322, mode=0o600)], options, check=0)
    st = os.lstat(kipo.cwd / "out" / "ln")
    assert (st.st_uid, st.st_gid) == (4321, 4322)
    if mtime is None:
        assert st.st_mtime != T0
    else:
        assert st.st_mtime == mtime
    # Neither the mode nor the time went through the link to its target.
    after = os.stat(target)
    assert (after.st_mtime, after.st_mode, after.st_uid, after.st_gid) == \
        (before.st_mtime, before.st_mode, before.st_uid, before.st_gid)


def test_a_member_through_a_link_the_run_made_is_refused(kipo):
    # The link leads to a directory inside, so the link itself is made; a
    # member below it is still not written through it.
    data = [member("real/", type=b"5", mode=0o755), link("inside", "real"),
            member("inside/f", b"through"), member("last", b"end")]
    proc = extract(kipo, data, "-x", check=1)
    assert proc.stderr.decode().splitlines() == [
        "kipo: inside/f: inside is a symbolic link; not extracted"]
    out = kipo.cwd / "out"
    assert os.readlink(out / "inside") == "real"
    assert os.listdir(out / "real") == []
    assert (out / "last").read_bytes() == b"end"


def test_under_P_a_member_goes_through_the_link(kipo):
    elsewhere = kipo.cwd / "elsewhere"
    elsewhere.mkdir()
    data = [link("out", str(elsewhere)), member("out/f", b"through")]
    extract(kipo, data, "-xP", check=0)
    assert (elsewhere / "f").read_bytes() == b"through"


def test_listing_shows_the_target(kipo):
    (kipo.cwd / "a.tar").write_bytes(archive(link("ln", "some/target")))
    proc = kipo("tf", "a.tar", check=0)
    assert proc.stdout == b"ln\n"
    proc = kipo("tvf", "a.tar", check=0)
    assert proc.stdout.decode().endswith(" ln -> some/target\n")


def test_compare_reads_the_link(kipo):
    names = ["same", "other", "file", "dir", "gone"]
    (kipo.cwd / "a.tar").write_bytes(archive(*(link(n, "t") for n in names)))
    os.symlink("t", kipo.cwd / "same")
    os.symlink("u", kipo.cwd / "other")
    (kipo.cwd / "file").write_bytes(b"t")
    (kipo.cwd / "dir").mkdir()
    proc = kipo("df", "a.tar", check=4)
    assert proc.stdout.decode().splitlines() == [
        "other: symlink differs", "file: not a symbolic link", "dir: not a symbolic link",
        "gone: does not exist"]
    assert proc.stderr == b""


def test_extracted_links_compare_clean(kipo):
    data = [link("ln", "target"), link("d/up", "../ln"), member("target", b"t")]
    extract(kipo, data, "-x", check=0)
    proc = kipo("df", str(kipo.cwd / "a.tar"), cwd=kipo.cwd / "out", check=0)
    assert (proc.stdout, proc.stderr) == (b"", b"")
