"""Multi-volume archives on file volumes: a tree written over three volumes
with -L, each boundary cutting a member, read back in order; the operator's
dialogue at a volume change, answered through a pseudo-terminal (the console
when the archive is standard input, standard input otherwise); the volume
script of -F with --volno-file; the checks of each new volume when reading;
and volumes read alone by Python's tarfile."""
import os
import re
import signal
import subprocess
import tarfile

import pytest

from archives import T0, content, write
from conftest import KIPO
from terminal import EOF_KEY, run_at_terminal

PROMPT = "\aPrepare volume #%d for %s and hit return: "
HELP = (" n [name]   Give a new filename for the next (and subsequent) volume(s)\n"
        " q          Abort tar\n"
        " !          Spawn a subshell\n"
        " ?          Print this list\n")
INCOMPLETE = b"kipo: Warning:  Archive is INCOMPLETE!\n"

# Sizes that put a volume boundary inside "big" (twice, with -L 100) and
# leave the small members whole.
TREE = {"d/a": 3000, "d/big": 250_000, "d/sub/c": 700, "d/z": 0}


MEMBERS = ["d/", "d/a", "d/big", "d/sub/", "d/sub/c", "d/z"]


def members_of(text):
    """The member names of a listing, the prompts taken out, in order of name."""
    return sorted(re.sub(r"\a[^\a]*?hit return: ", "", text).splitlines())


def make_tree(root):
    for i, (name, size) in enumerate(sorted(TREE.items())):
        write(root / name, content(size, seed=i), mtime=T0)


def volume_args(names):
    return [a for n in names for a in ("-f", n)]


def three_volumes(kipo, blocking=20, label=None):
    """Creates the tree over v1, v2, v3 with -L 100; returns the extra
    options that read it back the same way."""
    make_tree(kipo.cwd)
    extra = ["-b", str(blocking)] + (["-V", label] if label else [])
    kipo("-cM", "-L", "100", *extra, *volume_args(["v1", "v2", "v3"]), "d", check=0)
    return extra


def listing(kipo, *args, check=0):
    """The names listed, without the line of each further volume's label."""
    lines = kipo("-tM", *args, check=check).stdout.decode().splitlines()
    return [n for n in lines if not n.startswith("Reading ")]


@pytest.mark.parametrize("blocking", [1, 7, 20])
@pytest.mark.parametrize("label", [None, "backup"])
def test_tree_over_three_volumes_lists_extracts_and_compares_clean(kipo, blocking, label):
    extra = three_volumes(kipo, blocking, label)
    sizes = [os.path.getsize(kipo.cwd / v) for v in ("v1", "v2", "v3")]
    block = blocking * 512
    assert all(s % block == 0 for s in sizes)
    # A volume ends before the first block that would start at the limit.
    assert all(102400 <= s < 102400 + block for s in sizes[:2])
    names = volume_args(["v1", "v2", "v3"])
    members = listing(kipo, *extra, *names)
    if label:
        assert members.pop(0) == label + " Volume 1"
    assert sorted(members) == MEMBERS
    # Each later volume opens with the cut member's continuation.
    for v, volume_no in (("v2", 2), ("v3", 3)):
        alone = kipo("-tv", "-b", str(blocking), "-f", v).stdout.decode().splitlines()
        first = alone[1] if label else alone[0]
        if label:
            assert alone[0].endswith("backup Volume %d--Volume Header--" % volume_no)
        assert first.startswith("M---------") and "d/big--Continued at byte " in first
    os.mkdir(kipo.cwd / "out")
    kipo("-xM", *extra, *volume_args(["../v1", "../v2", "../v3"]), cwd=kipo.cwd / "out", check=0)
    for name, size in TREE.items():
        assert (kipo.cwd / "out" / name).read_bytes() == (kipo.cwd / name).read_bytes()
    r = kipo("-dM", *extra, *names, check=0)
    assert r.stdout == b"" and r.stderr == b""


def test_reading_shows_each_further_label(kipo):
    extra = three_volumes(kipo, label="set")
    out = kipo("-tvM", *extra, *volume_args(["v1", "v2", "v3"]), check=0).stdout.decode()
    assert out.count("Reading set Volume ") == 2
    assert "Reading set Volume 2\n" in out and "Reading set Volume 3\n" in out


def test_tarfile_reads_each_volume_up_to_its_cut_member(kipo):
    three_volumes(kipo)
    # Alone, the volume ends inside the cut member.
    alone = kipo("-t", "-f", "v1", check=3).stdout.decode().splitlines()
    seen = []
    with tarfile.open(kipo.cwd / "v1") as t:
        try:
            for m in t:
                seen.append(m.name)
                if m.name == "d/a":
                    assert t.extractfile(m).read() == (kipo.cwd / "d/a").read_bytes()
        except tarfile.ReadError:
            pass  # the cut member's data end with the volume
    assert seen == [n.rstrip("/") for n in alone[:alone.index("d/big") + 1]]
    for v in ("v2", "v3"):
        with tarfile.open(kipo.cwd / v) as t:
            first = t.next()
            assert first.name == "d/big" and first.type == b"M"


def test_two_names_change_without_prompt_then_cycle_with_one(kipo):
    make_tree(kipo.cwd)
    r = run_at_terminal(kipo, "-cM", "-L", "100", "-f", "v1", "-f", "v2", "d",
                        answers="n v3\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == PROMPT % (3, "v1") + PROMPT % (3, "v3")
    assert sorted(listing(kipo, *volume_args(["v1", "v2", "v3"]))) == MEMBERS


def test_a_volume_written_in_this_run_is_not_overwritten(kipo):
    """The newline for the same file name would create it again over the
    first volume; it is refused and asked again."""
    make_tree(kipo.cwd)
    r = run_at_terminal(kipo, "-cM", "-L", "100", "-f", "arc", "d",
                        answers="\nn arc2\n\nn arc3\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"kipo: arc holds volume 1 of this archive; give another name with n\n"
    assert r.stdout.decode() == (PROMPT % (2, "arc") * 2 + PROMPT % (2, "arc2")
                                 + PROMPT % (3, "arc2") + PROMPT % (3, "arc3"))
    assert sorted(listing(kipo, *volume_args(["arc", "arc2", "arc3"]))) == MEMBERS


@pytest.mark.parametrize("answer", ["y", "Y"])
def test_y_goes_on_like_a_newline(kipo, answer):
    make_tree(kipo.cwd)
    r = run_at_terminal(kipo, "-cM", "-L", "200", "-f", "v1", "d",
                        answers="n v2\n%s\n" % answer)
    assert r.returncode == 0, r.stderr
    assert sorted(listing(kipo, *volume_args(["v1", "v2"]))) == MEMBERS


def test_question_mark_shows_help_and_bang_runs_the_interpreter(kipo):
    make_tree(kipo.cwd)
    shell = kipo.cwd / "shell.sh"
    shell.write_text('#!/bin/sh\necho "$# $1" >> shell.log\n')
    shell.chmod(0o755)
    r = run_at_terminal(kipo, "-cM", "-L", "200", "-f", "v1", "d",
                        answers="?\n!\nx\nn v2\n\n", env={"COMSPEC": str(shell)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (PROMPT % (2, "v1") + HELP + PROMPT % (2, "v1") * 3
                                 + PROMPT % (2, "v2"))
    # The interpreter ran alone, without arguments.
    assert (kipo.cwd / "shell.log").read_text() == "0 \n"


@pytest.mark.parametrize("command, warned", [("-c", True), ("-t", False), ("-x", False),
                                             ("-d", False), ("-r", True)])
@pytest.mark.parametrize("answer, said", [("q\n", "No new volume; exiting.\n"),
                                          (EOF_KEY, "EOF?  What does that mean?")])
def test_q_and_end_of_input_end_with_status_3(kipo, command, warned, answer, said):
    make_tree(kipo.cwd)
    if command != "-c":
        kipo("-cM", "-L", "100", *volume_args(["v1", "v2", "v3"]), "d", check=0)
    r = run_at_terminal(kipo, command + "M", "-L", "100", "-f", "v1", "d", answers=answer)
    assert r.returncode == 3
    assert r.stdout.decode().endswith(PROMPT % (2, "v1") + said)
    assert r.stderr.endswith(INCOMPLETE) == warned
    assert INCOMPLETE not in r.stderr or warned


def test_archive_on_standard_input_takes_the_answers_from_the_console(kipo):
    three_volumes(kipo)
    r = run_at_terminal(kipo, "-tM", "-f", "-", answers="n v2\n\nn v3\n\n", stdin=kipo.cwd / "v1")
    assert r.returncode == 0, r.stderr
    assert members_of(r.stdout.decode()) == MEMBERS
    assert r.stdout.decode().count("Prepare volume #") == 4


def test_volume_script_runs_with_the_new_number_in_the_volno_file(kipo):
    make_tree(kipo.cwd)
    script = kipo.cwd / "next.sh"
    script.write_text('#!/bin/sh\nn=$(cat volno)\necho "$n" >> numbers\n'
                      'mv arc "vol$((n - 1))"\n')
    script.chmod(0o755)
    r = kipo("-cM", "-L", "100", "-F", str(script), "--volno-file", "volno", "-f", "arc", "d")
    assert r.returncode == 0, r.stderr
    assert (kipo.cwd / "numbers").read_text() == "2\n3\n"
    assert (kipo.cwd / "volno").read_text() == "3\n"
    assert sorted(listing(kipo, *volume_args(["vol1", "vol2", "arc"]))) == MEMBERS


def test_volno_file_counts_on_from_an_earlier_run(kipo):
    make_tree(kipo.cwd)
    (kipo.cwd / "volno").write_text("7\n")
    r = run_at_terminal(kipo, "-cM", "-L", "200", "--volno-file", "volno", "-f", "v1", "d",
                        answers="n v2\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith(PROMPT % (8, "v1"))
    assert (kipo.cwd / "volno").read_text() == "8\n"


@pytest.mark.parametrize("volno, message", [
    ("garbage\n", b"kipo: volno holds no volume number; counting from 1\n"),
    (None, b"kipo: volno holds no volume number; counting from 1\nkipo: volno : Is a directory\n"),
])
def test_bad_volno_file_is_reported_and_the_run_goes_on(kipo, volno, message):
    make_tree(kipo.cwd)
    if volno is None:
        os.mkdir(kipo.cwd / "volno")
    else:
        (kipo.cwd / "volno").write_text(volno)
    r = kipo("-cM", "-L", "100", "--volno-file", "volno", *volume_args(["v1", "v2", "v3"]), "d")
    assert r.returncode == 0
    assert r.stderr == message
    assert sorted(listing(kipo, *volume_args(["v1", "v2", "v3"]))) == MEMBERS


def patch_record(path, index, **fields):
    """Changes fields (offset: bytes) of record index of path and puts the
    record's checksum right."""
    data = bytearray(path.read_bytes())
    rec = data[index * 512:(index + 1) * 512]
    for offset, value in fields.values():
        rec[offset:offset + len(value)] = value
    rec[148:156] = b" " * 8
    rec[148:156] = b"%06o\0 " % sum(rec)
    data[index * 512:(index + 1) * 512] = rec
    path.write_bytes(bytes(data))


def other_set(kipo):
    """A second set of volumes, w1 w2, whose boundary cuts another member."""
    os.mkdir(kipo.cwd / "e")
    write(kipo.cwd / "e/other", content(150_000, seed=9), mtime=T0)
    kipo("-cM", "-L", "100", "-f", "w1", "-f", "w2", "e", check=0)


@pytest.mark.parametrize("offer, message", [
    ("v3", b"kipo: This volume is out of sequence\n"),
    ("w2", b"kipo: d/big is not continued on this volume!\n"),
    ("junk", b"kipo: d/big is not continued on this volume!\n"),
    ("wrong_size", None),
])
def test_a_wrong_volume_is_refused_and_asked_for_again(kipo, offer, message):
    three_volumes(kipo)
    other_set(kipo)
    write(kipo.cwd / "junk", content(20480, seed=5))
    bad = kipo.cwd / "wrong_size"
    bad.write_bytes((kipo.cwd / "v2").read_bytes())
    patch_record(bad, 0, size=(124, b"%011o " % 1))
    if offer == "wrong_size":
        offset = int((kipo.cwd / "v2").read_bytes()[369:380], 8)
        message = b"kipo: d/big is the wrong size (250000!=1+%d)\n" % offset
    r = run_at_terminal(kipo, "-tM", "-f", "v1", answers="n %s\n\nn v2\n\nn v3\n\n" % offer)
    assert r.returncode == 0, r.stderr
    assert r.stderr == message
    # The refused volume is asked for again, under the same number.
    assert r.stdout.decode().count(PROMPT % (2, "v2")) == 1
    assert members_of(r.stdout.decode()) == MEMBERS


def test_a_wrong_label_is_a_mismatch_and_asked_again(kipo):
    three_volumes(kipo, label="set")
    r = run_at_terminal(kipo, "-tM", "-V", "set", "-f", "v1",
                        answers="n v3\n\nn v2\n\nn v3\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"kipo: Volume mismatch! set Volume 2!=set Volume 3\n"


def test_a_volume_without_label_is_warned_about(kipo):
    three_volumes(kipo, label="set")
    plain = kipo.cwd / "plain"
    plain.write_bytes((kipo.cwd / "v2").read_bytes())
    patch_record(plain, 0, type=(156, b"0"))
    r = run_at_terminal(kipo, "-tM", "-V", "set", "-f", "v1",
                        answers="n plain\n\nn v2\n\nn v3\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == (b"kipo: Warning:  No volume header!\n"
                        b"kipo: d/big is not continued on this volume!\n")


def test_a_volume_that_cannot_be_opened_is_asked_for_again(kipo):
    three_volumes(kipo)
    r = run_at_terminal(kipo, "-tM", "-f", "v1", "-f", "missing",
                        answers="n v2\n\nn v3\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"kipo: can't open missing : No such file or directory\n"
    assert r.stdout.decode().count(PROMPT % (2, "missing")) == 1


@pytest.mark.parametrize("options, volume_size", [
    (["-b", "20", "-L", "1440"], 144 * 10240),
    (["-L", "1440"], 144 * 10240),
    (["-b", "4", "-L", "100b"], 100 * 2048),  # the block size of the -b before it
    (["-L", "20b", "-b", "4"], 200 * 1024),  # the default block size: 20 blocks of 10240
    (["-L", "1m", "-b", "8"], 256 * 4096),
])
def test_tape_length_sets_the_size_of_each_volume(kipo, options, volume_size):
    write(kipo.cwd / "f", content(2 * volume_size))
    kipo("-c", *options, *volume_args(["v1", "v2", "v3"]), "f", check=0)
    assert os.path.getsize(kipo.cwd / "v1") == volume_size
    assert os.path.getsize(kipo.cwd / "v2") == volume_size
    assert 0 < os.path.getsize(kipo.cwd / "v3") < volume_size


def test_info_script_implies_multi_volume(kipo):
    write(kipo.cwd / "f", content(300_000))
    script = kipo.cwd / "next.sh"
    script.write_text('#!/bin/sh\nmv arc "arc.$(ls | grep -c "^arc")"\n')
    script.chmod(0o755)
    kipo("-c", "-L", "100", "-F", str(script), "-f", "arc", "f", check=0)
    r = kipo("-tF", str(script), "-f", "arc.1", "-f", "arc.2", "-f", "arc", check=0)
    assert r.stdout == b"f\n"


@pytest.mark.parametrize("command", [["-x", "d/z", "d/sub/c"], ["-t", "d/z", "d/sub/c"],
                                     ["-d", "d/z", "d/sub/c"]])
def test_members_passed_over_across_a_boundary_keep_the_volumes_in_step(kipo, command):
    """The cut member is not selected: it is passed over, and the next
    volume's continuation must still be recognised."""
    three_volumes(kipo)
    os.mkdir(kipo.cwd / "out")
    here = kipo.cwd / "out" if command[0] == "-x" else kipo.cwd
    names = ["../" + v if command[0] == "-x" else v for v in ("v1", "v2", "v3")]
    r = kipo(command[0] + "M", *volume_args(names), *command[1:], cwd=here)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    if command[0] == "-x":
        assert sorted(p.name for p in (kipo.cwd / "out/d").iterdir()) == ["sub", "z"]


def test_append_reads_on_over_the_volumes_and_writes_at_the_end(kipo):
    make_tree(kipo.cwd)
    kipo("-cM", "-L", "100", *volume_args(["v1", "v2", "v3"]), "d/big", check=0)
    write(kipo.cwd / "late", content(5000, seed=3), mtime=T0)
    kipo("-rM", "-L", "100", *volume_args(["v1", "v2", "v3"]), "late", check=0)
    assert listing(kipo, *volume_args(["v1", "v2", "v3"])) == ["d/big", "late"]
    r = kipo("-dM", *volume_args(["v1", "v2", "v3"]))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_a_long_name_cut_at_a_boundary_is_continued_under_its_first_99_characters(kipo):
    long = "d/" + "n" * 140
    write(kipo.cwd / long, content(250_000, seed=4), mtime=T0)
    kipo("-cM", "-L", "100", *volume_args(["v1", "v2", "v3"]), "d", check=0)
    with tarfile.open(kipo.cwd / "v2") as t:
        first = t.next()
        assert first.type == b"M" and first.name == long[:99]
    assert listing(kipo, *volume_args(["v1", "v2", "v3"])) == ["d/", long]
    os.mkdir(kipo.cwd / "out")
    kipo("-xM", *volume_args(["../v1", "../v2", "../v3"]), cwd=kipo.cwd / "out", check=0)
    assert (kipo.cwd / "out" / long).read_bytes() == (kipo.cwd / long).read_bytes()


def test_totals_count_every_block_written_on_every_volume(kipo):
    three_volumes(kipo)
    r = kipo("--totals", "-cM", "-L", "100", *volume_args(["w1", "w2", "w3"]), "d", check=0)
    total = sum(os.path.getsize(kipo.cwd / v) for v in ("w1", "w2", "w3"))
    assert b"Total bytes written: %d\n" % total in r.stderr


def test_long_members_go_in_bulk_across_volume_ends(kipo):
    """Members long enough for the kernel's copy and for seeking over their
    data meet the end of a volume inside such a run."""
    write(kipo.cwd / "d/one", content(3_500_000, seed=1), mtime=T0)
    write(kipo.cwd / "d/two", content(2_000_001, seed=2), mtime=T0)
    names = volume_args(["v1", "v2", "v3", "v4", "v5", "v6"])
    kipo("-cM", "-L", "1024", *names, "d", check=0)
    assert os.path.getsize(kipo.cwd / "v6") > 0
    assert sorted(listing(kipo, *names)) == ["d/", "d/one", "d/two"]
    assert sorted(listing(kipo, *names, "d/two")) == ["d/two"]
    os.mkdir(kipo.cwd / "out")
    kipo("-xM", *volume_args(["../v%d" % i for i in range(1, 7)]), cwd=kipo.cwd / "out", check=0)
    for name in ("d/one", "d/two"):
        assert (kipo.cwd / "out" / name).read_bytes() == (kipo.cwd / name).read_bytes()
    r = kipo("-dM", *names)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_later_volumes_are_named_from_the_start_directory(kipo):
    make_tree(kipo.cwd / "sub")
    kipo("-cM", "-L", "100", *volume_args(["v1", "v2", "v3"]), "-C", "sub", "d", check=0)
    assert sorted(listing(kipo, *volume_args(["v1", "v2", "v3"]))) == MEMBERS
    assert not (kipo.cwd / "sub" / "v2").exists()


def test_no_console_for_an_archive_on_standard_input_ends_as_end_of_input(kipo):
    three_volumes(kipo)
    with open(kipo.cwd / "v1", "rb") as v1:
        r = subprocess.run([KIPO, "-tM", "-f", "-"], cwd=kipo.cwd, env=kipo.env, stdin=v1,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True, timeout=60)
    assert r.returncode == 3
    assert r.stderr.startswith(b"kipo: can't open /dev/tty : ")
    assert r.stdout.endswith(b"EOF?  What does that mean?")
    assert INCOMPLETE not in r.stderr


def test_a_quit_at_the_prompt_ends_the_wait(kipo):
    make_tree(kipo.cwd)
    master, slave = os.openpty()
    proc = subprocess.Popen([KIPO, "-cM", "-L", "100", "-f", "v1", "d"], cwd=kipo.cwd,
                            env=kipo.env, stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        seen = b""
        while b"hit return: " not in seen:
            chunk = proc.stdout.read1(4096)
            assert chunk, (seen, proc.stderr.read())
            seen += chunk
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 255
    finally:
        proc.kill()
        os.close(slave)
        os.close(master)


def test_volno_file_is_named_from_the_start_directory(kipo):
    make_tree(kipo.cwd / "sub")
    script = kipo.cwd / "next.sh"
    script.write_text('#!/bin/sh\ncat volno >> numbers\nmv arc "arc.$(cat volno)"\n')
    script.chmod(0o755)
    kipo("-cM", "-L", "100", "-F", str(script), "--volno-file", "volno", "-f", "arc",
         "-C", "sub", "d", check=0)
    assert (kipo.cwd / "numbers").read_text() == "2\n3\n"
    assert (kipo.cwd / "volno").read_text() == "3\n"
    assert not (kipo.cwd / "sub" / "volno").exists()


def test_creating_lists_each_label_and_no_continuation(kipo):
    make_tree(kipo.cwd)
    r = kipo("-cvvM", "-V", "lab", "-L", "100", *volume_args(["v1", "v2", "v3"]), "d", check=0)
    lines = r.stdout.decode().splitlines()
    labels = [n for n in lines if n.startswith("V")]
    assert [n.endswith("lab Volume %d--Volume Header--" % i) for i, n in enumerate(labels, 1)] \
        == [True] * 3
    # Labels of later volumes show no status of the member they cut.
    assert all(" 0/0 " in n and " 0 Jan  1 00:00 1970 " in n for n in labels)
    assert not any(n.startswith("M") for n in lines)


def test_continuation_names_lose_leading_slashes(kipo):
    big = kipo.cwd / "abs" / "big"
    write(big, content(250_000, seed=6), mtime=T0)
    kipo("-cM", "-L", "100", *volume_args(["v1", "v2", "v3"]), str(big), check=0)
    with tarfile.open(kipo.cwd / "v2") as t:
        assert t.next().name == str(big).lstrip("/")
    assert listing(kipo, *volume_args(["v1", "v2", "v3"])) == [str(big).lstrip("/")]


def test_a_script_that_leaves_the_volume_in_place_ends_the_run(kipo):
    make_tree(kipo.cwd)
    script = kipo.cwd / "next.sh"
    script.write_text("#!/bin/sh\necho change the tape\n")
    script.chmod(0o755)
    r = kipo("-cM", "-L", "100", "-F", str(script), "-f", "arc", "d")
    assert r.returncode == 3
    assert r.stderr == (b"kipo: arc holds volume 1 of this archive; give another name with n\n"
                        + INCOMPLETE)
    # The first volume is whole.
    assert os.path.getsize(kipo.cwd / "arc") == 102400
