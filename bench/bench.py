"""Benchmarks of kipo as whole processes against physical baselines.

The data is generated once into bench/data (8 files of 128 MiB; a tree of
100,000 files of 1 to 8 KiB in about 1,100 directories). Each measurement is
the median of several runs after a warm-up, taken with hyperfine; each ratio
compares kipo with a baseline doing the same physical work in the same run,
or, for archives that other archivers write, kipo reading the same tree in
its own format, and for the tape and floppy drivers, kipo on a plain file.
"""
import json
import os
import pathlib
import random
import subprocess
import sys
import tarfile
import tempfile
import time

KIPO = os.environ.get("KIPO_BIN", "build/kipo")
ROOT = pathlib.Path(__file__).resolve().parent
DATA = pathlib.Path(os.environ.get("KIPO_BENCH_DATA", ROOT / "data"))
RUNS = int(os.environ.get("KIPO_BENCH_RUNS", "5"))

BIG_FILES, BIG_SIZE = 8, 128 << 20
SMALL_FILES, SMALL_DIRS = 100_000, 1_100


def make_data():
    big = DATA / "big"
    small = DATA / "small"
    stamp = DATA / ".complete"
    if stamp.exists():
        return big, small
    rng = random.Random(1)
    big.mkdir(parents=True, exist_ok=True)
    chunk = os.urandom(1 << 20)
    for i in range(BIG_FILES):
        with open(big / ("file%d" % i), "wb") as f:
            for _ in range(BIG_SIZE >> 20):
                f.write(chunk)
    small.mkdir(parents=True, exist_ok=True)
    dirs = []
    for d in range(SMALL_DIRS):
        parent = small if d < 100 or not dirs else rng.choice(dirs[:100])
        p = parent / ("dir%04d" % d)
        p.mkdir(exist_ok=True)
        dirs.append(p)
    payload = os.urandom(8192)
    for i in range(SMALL_FILES):
        size = rng.randint(1024, 8192)
        with open(dirs[i % len(dirs)] / ("f%06d.dat" % i), "wb") as f:
            f.write(payload[:size])
    stamp.write_text("ok\n")
    return big, small


def median(cmd, prepare=None):
    """Median wall time of cmd (a shell line) over RUNS runs after a warm-up."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # hyperfine discards the output itself; a command without shell syntax
        # runs without a shell, so its start-up does not blur short runs.
        if cmd.endswith(" > /dev/null") and not any(c in cmd[:-12] for c in "|&;<>"):
            cmd = cmd[:-12]
        plain = not any(c in cmd for c in "|&;<>")
        args = ["hyperfine", "--shell=none" if plain else "--shell=bash", "--warmup", "1",
                "--runs", str(RUNS), "--export-json", out.name, "--style", "none"]
        if prepare:
            args += ["--prepare", prepare]
        subprocess.run(args + [cmd], check=True, stdout=subprocess.DEVNULL)
        return json.load(open(out.name))["results"][0]["median"]


def peak_kib(cmd):
    """Peak resident memory of one run of cmd, in KiB."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "bash", "-c", cmd],
                       check=True, stderr=subprocess.PIPE, text=True)
    return int(r.stderr.strip().splitlines()[-1])


def compare(label, kipo_cmd, base_cmd, target, prepare=None):
    k = median(kipo_cmd, prepare)
    b = median(base_cmd, prepare)
    ratio = k / b
    verdict = "ok" if ratio <= target else "over target"
    print("%-34s kipo %7.3fs  baseline %7.3fs  ratio %5.2f  (target %.2f, %s)"
          % (label, k, b, ratio, target, verdict), flush=True)
    return ratio


def bench_tree(name, tree, work, k, targets):
    """Create, list, extract and compare of one tree, each against its baseline."""
    arch = work / ("%s.tar" % tree.name)
    out = work / "out"
    dest = work / "dest"
    clean_dest = "rm -rf %s && mkdir %s" % (dest, dest)
    compare("create, " + name,
            "cd %s && %s cf %s %s" % (tree.parent, k, arch, tree.name),
            "cd %s && find %s -type f -print0 | xargs -0 cat > %s"
            % (tree.parent, tree.name, out), targets["create"])
    compare("list, " + name,
            "%s tf %s > /dev/null" % (k, arch),
            "cat %s > /dev/null" % arch, targets["list"])
    compare("extract, " + name,
            "cd %s && %s xf %s" % (dest, k, arch),
            "cp -r %s %s/" % (tree, dest), targets["extract"], prepare=clean_dest)
    compare("compare, " + name,
            "cd %s && %s df %s" % (tree.parent, k, arch),
            "cat %s > /dev/null && cd %s && find %s -type f -print0 | xargs -0 cat > /dev/null"
            % (arch, tree.parent, tree.name), targets["compare"])
    print("%-34s create %d KiB, list %d KiB" % (
        "peak memory, " + name,
        peak_kib("cd %s && %s cf %s %s" % (tree.parent, k, arch, tree.name)),
        peak_kib("%s tf %s > /dev/null" % (k, arch))), flush=True)
    subprocess.run(["rm", "-rf", str(dest), str(out)])
    return arch


def bench_pax(tree, own_archive, work, k):
    """List and extract of the tree in the PAX format of Python's tarfile (an
    extended header before every member, for the fractions of its times)
    against the same tree in kipo's own format."""
    pax = work / ("%s-pax.tar" % tree.name)
    # Written in large writes as kipo writes its own: a file written in
    # small pieces lies in the page cache in small pieces, which alone makes
    # its reading up to three times slower.
    with open(pax, "wb", buffering=1 << 20) as out, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tf:
        tf.add(tree, arcname=tree.name)
    dest = work / "dest"
    clean_dest = "rm -rf %s && mkdir %s" % (dest, dest)
    compare("list, tarfile PAX vs own format",
            "%s tf %s > /dev/null" % (k, pax),
            "%s tf %s > /dev/null" % (k, own_archive), 1.2)
    compare("extract, tarfile PAX vs own format",
            "cd %s && %s xf %s" % (dest, k, pax),
            "cd %s && %s xf %s" % (dest, k, own_archive), 1.2, prepare=clean_dest)
    subprocess.run(["rm", "-rf", str(dest), str(pax)])


def bench_edit(big_archive, work, k):
    """Delete one member near the start of a 1 GiB archive, and append one
    small file to it, each against copying the archive once. A delete writes
    its result as a new file and flushes it to the disk before it replaces
    the archive, so its baseline is a copy flushed to the disk as well."""
    copy = work / "edit.tar"
    small = work / "small.txt"
    small.write_text("one small file\n")
    first = subprocess.run([k, "tf", str(big_archive)], check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split()[1]
    restore = "cp %s %s" % (big_archive, copy)
    compare("delete near the start, 1 GiB",
            "%s --delete -f %s %s" % (k, copy, first),
            "cp %s %s.copy && sync %s.copy" % (copy, copy, copy), 1.3, prepare=restore)
    compare("append a small file, 1 GiB",
            "cd %s && %s rf %s %s" % (work, k, copy, small.name),
            "cp %s %s.copy" % (copy, copy), 1.3, prepare=restore)


def bench_volumes(big, work, k):
    """Create and extract of the large files over three file volumes (-L a
    third of the archive, the names given with three -f) against the same
    archive as one file."""
    one = work / "one.tar"
    subprocess.run("cd %s && %s cf %s %s" % (big.parent, k, one, big.name), shell=True, check=True)
    third = (os.path.getsize(one) // 1024 + 2) // 3
    volumes = " ".join("-f %s" % (work / ("vol%d" % i)) for i in (1, 2, 3))
    compare("create over 3 volumes, large files",
            "cd %s && %s -cM -L %d %s %s" % (big.parent, k, third, volumes, big.name),
            "cd %s && %s cf %s %s" % (big.parent, k, one, big.name), 1.05)
    dest = work / "dest"
    clean_dest = "rm -rf %s && mkdir %s" % (dest, dest)
    compare("extract from 3 volumes, large files",
            "cd %s && %s -xM %s" % (dest, k, volumes),
            "cd %s && %s xf %s" % (dest, k, one), 1.05, prepare=clean_dest)
    subprocess.run(["rm", "-rf", str(dest), str(one)] + [str(work / ("vol%d" % i)) for i in (1, 2, 3)])


def start_remote_shell(work):
    """in.rshd under inetd in a private network namespace, root trusted on
    its loopback (the trust only in inetd's own mount namespace). Returns
    the namespace's name and inetd's process, or None where none can be made."""
    name = "kipo-bench-%d" % os.getpid()
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/in.rshd"):
        return None
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        return None
    subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
    home = work / "roothome"
    home.mkdir()
    (home / ".rhosts").write_text("127.0.0.1 root\n")
    os.chmod(home / ".rhosts", 0o600)
    conf = work / "inetd.conf"
    conf.write_text("shell stream tcp nowait root /usr/sbin/in.rshd in.rshd\n")
    inetd = subprocess.Popen(["ip", "netns", "exec", name, "sh", "-c",
                              "mount --bind %s /root && exec /usr/sbin/inetd -d %s" % (home, conf)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        out = subprocess.run(["ip", "netns", "exec", name, "ss", "-ltn"],
                             capture_output=True, text=True).stdout
        if ":514 " in out:
            break
        time.sleep(0.05)
    return name, inetd


def bench_remote(big, work, k):
    """Create and extract of the large files over /dev/rsh/ on loopback,
    against the same remote command fed by cat through the remote-shell
    client (the same bytes over the same kind of connection)."""
    started = start_remote_shell(work)
    if not started:
        print("%-34s skipped: no network namespace or in.rshd here" % "remote, large files")
        return
    ns, inetd = started
    inside = "ip netns exec %s " % ns
    one = work / "remote-one.tar"
    out = work / "remote-out.tar"
    dest = work / "dest"
    clean_dest = "rm -rf %s && mkdir %s" % (dest, dest)
    try:
        subprocess.run("cd %s && %s cf %s %s" % (big.parent, k, one, big.name), shell=True,
                       check=True)
        compare("create over /dev/rsh/, large files",
                "cd %s && %s%s cf '/dev/rsh/127.0.0.1:root:cat > %s' %s > /dev/null"
                % (big.parent, inside, k, out, big.name),
                "cat %s | %snetkit-rsh 127.0.0.1 'cat > %s'" % (one, inside, out), 1.2)
        compare("extract over /dev/rsh/, large files",
                "cd %s && %s%s xf '/dev/rsh/127.0.0.1:root:cat %s' > /dev/null"
                % (dest, inside, k, one),
                "%snetkit-rsh 127.0.0.1 'cat %s' > %s/copy.tar" % (inside, one, dest), 1.2,
                prepare=clean_dest)
    finally:
        inetd.terminate()
        inetd.wait()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["rm", "-rf", str(dest), str(one), str(out)])


def bench_devices(big, big_archive, work, k):
    """Create and extract of the large files on the emulated tape drive
    (/dev/ct over an image on the same disk) and on a disk image as drive A
    (a:dio), against the same archive in a plain file. The drivers move one
    block per call through the program, where a plain file's members go
    from file to file inside the kernel."""
    dev = work / "devices"
    dev.mkdir()
    (dev / "KIPO.INI").write_text(
        "[ASPI]\n[ASPI 0:5:0]\nImage=tape.tap\n[Drive A]\nPath=disk.img\n")
    # A disk image as large as the archive and a little more; sparse until written.
    with open(dev / "disk.img", "wb") as f:
        f.truncate(big_archive.stat().st_size + (1 << 20))
    dest = work / "dest"
    clean_dest = "rm -rf %s && mkdir %s" % (dest, dest)
    for label, name in (("/dev/ct", "/dev/ct"), ("a:dio", "a:dio")):
        compare("create, large files on " + label,
                "cd %s && %s cf %s -C %s %s" % (dev, k, name, big.parent, big.name),
                "cd %s && %s cf plain.tar -C %s %s" % (dev, k, big.parent, big.name), 1.15)
        compare("extract, large files from " + label,
                "cd %s && %s xf %s -C %s" % (dev, k, name, dest),
                "cd %s && %s xf plain.tar -C %s" % (dev, k, dest), 1.15, prepare=clean_dest)
    subprocess.run(["rm", "-rf", str(dest), str(dev)])


def main():
    big, small = make_data()
    work = pathlib.Path(tempfile.mkdtemp(dir=DATA, prefix="run-"))
    k = os.path.abspath(KIPO)
    try:
        big_archive = bench_tree("large files", big, work, k, {
            "create": 1.15, "list": 0.02, "extract": 1.10, "compare": 1.3})
        small_archive = bench_tree("small-file tree", small, work, k, {
            "create": 0.85, "list": 1.5, "extract": 0.80, "compare": 1.3})
        bench_pax(small, small_archive, work, k)
        bench_edit(big_archive, work, k)
        bench_volumes(big, work, k)
        bench_remote(big, work, k)
        bench_devices(big, big_archive, work, k)
    finally:
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    sys.exit(main())
