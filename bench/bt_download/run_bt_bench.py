#!/usr/bin/python3
"""BitTorrent downloads through the engine against aria2c as leecher: one file of random data
seeded by aria2 on 127.0.0.1 (Debian's opentracker introduces the peers), everything on tmpfs.

For each piece size and each number of seeders, in one run: the seeders come up (each aria2c
with the whole content, DHT, local peer discovery and peer exchange off), then the engine
(engine_bench -b, its built-in settings) downloads the file, then aria2c downloads it from the
same seeders. Prints, for each download, the wall time, the steady-state MiB/s (the size over
the time from the first byte to the end), the CPU seconds per GiB (user + system of the
process) and the peak resident memory, and whether the goals hold (the engine's steady-state
speed at least aria2c's with four seeders, its CPU per GiB at most aria2c's). aria2c runs twice:
as a user runs it, with its default file allocation (it reserves the file's space, as the engine
does; the goals are read against this run), and with --file-allocation=none ("aria2c-none",
printed beside it). Each steady-state speed, the engine's and aria2c's alike, is the size over
the time from the first to the last data written (class Watch): the stop and the goodbye to the
tracker, a second or two, come after that. (The engine's board moves once a second, too coarse
for a download of two or three seconds; its rate stands in only when the watch saw no end.)

    run_bt_bench.py --engine BUILD/bench/engine/engine_bench [--dir DIR] [--mib 1024]
                    [--pieces 256,1024] [--seeders 1,4] [--engine-only] [--wrap "perf stat -o F --"]

DIR (default: a new directory under /dev/shm) holds the source, the seeders' copies (hard
links), the torrents and the downloads; it is removed at the end. Every download is checked
against the source's SHA-1. The engine's time to the first byte comes from its board (refreshed
once a second); aria2c's from its file on disk and its counter of written bytes.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../engine"))
from run_engine_bench import free_port, make_random_file, measure, parse_engine, sha1_of, wait_port  # noqa: E402

NAME = "one.bin"


def info_hash(torrent):
    import hashlib
    data = open(torrent, "rb").read()
    at = data.index(b"4:info") + 6
    return hashlib.sha1(data[at:-1]).hexdigest()


def start_tracker(work, hashes):
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support/run_opentracker.py")
    os.makedirs(os.path.join(work, "tracker"), exist_ok=True)
    proc = subprocess.Popen(["/usr/bin/python3", helper, os.path.join(work, "tracker")] + hashes,
                            stdout=subprocess.PIPE, text=True)
    words = proc.stdout.readline().split()
    if len(words) < 2 or words[0] != "ready":
        sys.exit("opentracker did not come up")
    return proc, int(words[1])


def peers_known(port, hash_hex):
    query = urllib.parse.urlencode({"info_hash": bytes.fromhex(hash_hex), "peer_id": b"-BB0000-000000000000",
                                    "port": 1, "uploaded": 0, "downloaded": 0, "left": 1, "compact": 1})
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/announce?%s" % (port, query), timeout=2) as reply:
            body = reply.read()
    except OSError:
        return 0  # a busy tracker answers the next time round
    at = body.find(b"5:peers")
    if at < 0:
        return 0
    colon = body.index(b":", at + 7)
    return int(body[at + 7:colon]) // 6


def aria2_argv(port, directory, extra, allocation="none"):
    # allocation None: aria2c's own default ("prealloc": the file's whole space is reserved before
    # the download, as the engine reserves it; on tmpfs this aria2c does it through fallocate).
    return (["aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--listen-port=%d" % port, "--dir=" + directory,
             "--summary-interval=0", "--console-log-level=error", "--bt-tracker-interval=1"]
            + (["--file-allocation=" + allocation] if allocation else []) + extra)


def start_seeders(work, torrent, source, count, tracker_port, hash_hex):
    """Each seeder's output goes to seedN.log in the work directory. A seeder that exits before the
    tracker knows every seeder (its port taken between free_port and its own bind, on a busy
    machine) is started again on a fresh port (twice the number of seeders in all, at most)."""
    def start(i):
        d = os.path.join(work, "seed%d" % i)
        with open(os.path.join(work, "seed%d.log" % i), "ab") as log:
            return subprocess.Popen(
                aria2_argv(free_port(), d, ["--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true",
                                            torrent]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    seeders, restarts = [], 0
    for i in range(count):
        d = os.path.join(work, "seed%d" % i)
        os.makedirs(d)
        os.link(source, os.path.join(d, NAME))
        seeders.append(start(i))
    end = time.monotonic() + 120
    while peers_known(tracker_port, hash_hex) < count:
        for i, p in enumerate(seeders):
            if p.poll() is not None and restarts < 2 * count:
                restarts += 1
                seeders[i] = start(i)
        if time.monotonic() > end:
            stop_all(seeders)
            for i in range(count):
                with open(os.path.join(work, "seed%d.log" % i), errors="replace") as log:
                    sys.stderr.write("seeder %d: %s\n" % (i, " | ".join(log.read().splitlines()[-3:])))
            sys.exit("the seeders did not announce themselves")
        time.sleep(0.2)
    return seeders


def stop_all(procs):
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def pid_of(program, marker):
    """The process of program (the end of its argv[0]) whose command line holds marker, or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(program.encode()) and marker.encode() in argv:
            return int(pid)
    return None


def written_by(pid):
    """The bytes a process has written so far (its wchar), or None once it is gone."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Watch:
    """Watches a download (aria2c's or the engine's) from another thread: the times its first and
    its last data are written, the same way for both. Without allocation the first is the file's
    first allocated block. A downloader that reserves the whole size first (through fallocate or
    by writing zeros) is seen at the first write of 64 KiB past what it had written (its own
    counter of written bytes) once the reservation was complete. The last is the last rise of that
    counter by 16 KiB or more (the stop and the goodbye to the tracker come after it). The engine
    reserves through fallocate, which writes nothing, but may hold data in a file of its own until
    the reservation is done: its first is its first 64 KiB written. first_by names the way:
    "block" (no allocation), "past-reservation" or "written"."""

    def __init__(self, path, size, program, marker, first_by):
        assert first_by in ("block", "past-reservation", "written")
        self.path, self.size, self.program, self.marker, self.first_by = path, size, program, marker, first_by
        self.first = self.last = None
        self.start = time.monotonic()
        self.reserved = None  # bytes aria2c had written when the reservation was complete
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pid, seen, base = None, 0, None
        while not self.done:
            now = time.monotonic() - self.start
            if pid is None:
                pid = pid_of(self.program, self.marker)
            written = written_by(pid) if pid is not None else None
            try:
                blocks = os.stat(self.path).st_blocks
            except OSError:
                blocks = 0
            if base is None and written is not None:
                base = written
            if self.first is None:
                if self.first_by == "written":
                    came = written is not None and written > base + 65536
                elif self.first_by == "block":
                    came = blocks > 0
                else:
                    if self.reserved is None and written is not None and blocks * 512 >= self.size:
                        self.reserved = written
                    came = self.reserved is not None and written is not None and written > self.reserved + 65536
                if came:
                    self.first = now
            if written is not None:
                if self.first is not None and written >= seen + 16384:
                    self.last = now
                seen = max(seen, written)
            time.sleep(0.01)

    def stop(self):
        """(first, last): the last is None when it could not be seen."""
        self.done = True
        self.thread.join()
        return self.first or 0.0, self.last


def row(label, result, first, size, rate=0.0):
    steady = rate / (1 << 20) if rate > 0 else size / (1 << 20) / max(result.wall - first, 1e-6)
    cpu_per_gib = result.cpu / (size / (1 << 30))
    print("  %-22s %8.2f s  first %6.2f s  steady %8.1f MiB/s  CPU %7.2f s/GiB  RSS %8.1f MiB"
          % (label, result.wall, first, steady, cpu_per_gib, result.rss_kib / 1024.0), flush=True)
    return steady, cpu_per_gib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--dir")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--pieces", default="256,1024", help="piece sizes in KiB")
    ap.add_argument("--seeders", default="1,4")
    ap.add_argument("--wrap", default="", help="a command put before the engine's (a profiler), split at spaces")
    ap.add_argument("--engine-only", action="store_true", help="skip aria2c as leecher")
    args = ap.parse_args()
    for tool in ("aria2c", "mktorrent", "opentracker", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/install-deps.sh installs it)" % tool)
    work = args.dir or tempfile.mkdtemp(prefix="bt-bench.", dir="/dev/shm")
    os.makedirs(work, exist_ok=True)
    os.chdir(work)  # the engine keeps its DHT state in its working directory
    try:
        size = args.mib << 20
        src_dir = os.path.join(work, "src")
        os.makedirs(src_dir)
        source = os.path.join(src_dir, NAME)
        make_random_file(source, size)
        want = sha1_of(source)
        pieces = [int(p) for p in args.pieces.split(",")]
        # The whitelist needs the info hashes, which do not depend on the announce URL.
        torrents, hashes = {}, {}
        for kib in pieces:
            probe = os.path.join(work, "probe-%d.torrent" % kib)
            subprocess.run(["mktorrent", "-t", "4", "-l", str(kib.bit_length() + 9), "-a", "http://127.0.0.1:9/a",
                            "-o", probe, source], check=True, stdout=subprocess.DEVNULL)
            hashes[kib] = info_hash(probe)
        tracker, tracker_port = start_tracker(work, list(hashes.values()))
        goals = []
        try:
            for kib in pieces:
                torrent = os.path.join(work, "t-%d.torrent" % kib)
                subprocess.run(["mktorrent", "-t", "4", "-l", str(kib.bit_length() + 9), "-a",
                                "http://127.0.0.1:%d/announce" % tracker_port, "-o", torrent, source],
                               check=True, stdout=subprocess.DEVNULL)
                for count in [int(n) for n in args.seeders.split(",")]:
                    print("%d MiB, %d KiB pieces, %d seeder(s):" % (args.mib, kib, count), flush=True)
                    seeders = start_seeders(work, torrent, source, count, tracker_port, hashes[kib])
                    figures = {}
                    try:
                        # aria2c twice: as a user runs it, with its default allocation (like the
                        # engine it reserves the file's space; the goals are read against it), and
                        # with none (less work than the engine's).
                        labels = ("engine",) if args.engine_only else ("engine", "aria2c", "aria2c-none")
                        for label in labels:
                            out_dir = os.path.join(work, "out")
                            os.makedirs(out_dir)
                            if label == "engine":
                                # Its unfinished file carries the ".bv" suffix; the board's own
                                # rate (1 s steps) stands in when the watch saw no end.
                                watch = Watch(os.path.join(out_dir, NAME + ".bv"), size,
                                              os.path.basename(args.engine), out_dir, "written")
                                r = measure(label, args.wrap.split() + [args.engine, "-b", "-t", "900", torrent, out_dir, NAME],
                                            stdout=subprocess.PIPE)
                                fields = parse_engine(r.out)
                                first, last = watch.stop()
                                rate = size / (last - first) if last is not None and last > first else 0.0
                                if rate == 0.0:
                                    first = float(fields.get("first", "0"))
                                    rate = float(fields.get("rate", "0"))
                            else:
                                none = label == "aria2c-none"
                                watch = Watch(os.path.join(out_dir, NAME), size, "aria2c", "--dir=" + out_dir,
                                              "block" if none else "past-reservation")
                                r = measure(label, aria2_argv(free_port(), out_dir,
                                                              ["--seed-time=0", "--bt-stop-timeout=900", torrent],
                                                              "none" if none else None))
                                first, last = watch.stop()
                                rate = size / (last - first) if last is not None and last > first else 0.0
                            ok = r.rc == 0 and sha1_of(os.path.join(out_dir, NAME)) == want
                            if not ok:
                                print("  %s: failed (exit %d, or the file differs)" % (label, r.rc), flush=True)
                            else:
                                figures[label] = row(label, r, first, size, rate)
                            shutil.rmtree(out_dir)
                    finally:
                        stop_all(seeders)
                        for i in range(count):
                            shutil.rmtree(os.path.join(work, "seed%d" % i), ignore_errors=True)
                    if count >= 4 and "engine" in figures and "aria2c" in figures:
                        goals.append(("%d KiB pieces, %d seeders: steady speed >= aria2c's" % (kib, count),
                                      figures["engine"][0] >= figures["aria2c"][0]))
                        goals.append(("%d KiB pieces, %d seeders: CPU per GiB <= aria2c's" % (kib, count),
                                      figures["engine"][1] <= figures["aria2c"][1]))
        finally:
            stop_all([tracker])
        print("goals:")
        for text, held in goals:
            print("  %-60s %s" % (text, "held" if held else "MISSED"))
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
