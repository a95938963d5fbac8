#!/usr/bin/python3
"""The engine against curl and aria2c: one file of random data from nginx on 127.0.0.1 to disk.

Runs, one after the other in one run and into the same directory: curl (one connection),
aria2c -x16 -s16, the engine with its built-in settings, the engine with its desktop profile,
and the limits (curl to /dev/null: the network side; dd in 1 MiB blocks: the disk side).
Prints wall time, CPU time (user + system of the process and its children) and peak resident
memory of each, the ratios to curl, and whether the goals hold. Then downloads through the engine
at 50, 500 and 5,000 KB/s (ko_set_limit_speed) and prints the mean speed over the limit.

The FTP run (skipped with --no-ftp, or when vsftpd is missing) then downloads the same file from
vsftpd on 127.0.0.1 with curl and with the engine (desktop profile, whose FTP pipe takes as many
units per receive as the HTTP pipe), beside the engine's HTTP download of it from nginx with the
same settings.

    run_engine_bench.py --engine BUILD/bench/engine/engine_bench [--dir DIR] [--mib 64,256,1024]
                        [--repeat N] [--no-limits] [--only-limits] [--no-ftp]

Each size gets its table (medians of N rounds; a round runs every program once, one after the
other), the goals, and nginx's count of ranged requests that asked a range asked before; the
summary gives the seconds per GiB of each program at each size.

DIR (default: a new directory under /var/tmp) must be on the disk that is to be measured; the
source file lives there too, beside the downloads. Every download is checked against the
source's SHA-1.
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The engine's desktop profile (download_engine/src/build/engine_profile.h, seeded by
# engine_bench -d): a larger buffer pool and larger takes per receive, larger merged writes and
# more cached units before a flush, and one more pipe on the server. Extra settings for a run go
# in these dictionaries (empty: the profile as it stands).
DESKTOP = {}

NGINX_CONF = """
worker_processes 4;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
    log_format ranges '$connection $http_range';
    access_log {dir}/access.log ranges;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    types {{ application/octet-stream bin; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        location /limited/ {{ alias {dir}/www/; }}
    }}
}}
"""


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={root}
local_enable=NO
write_enable=NO
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
max_per_ip=0
max_clients=0
xferlog_enable=NO
"""
VSFTPD = "/usr/sbin/vsftpd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def make_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            block = f.read(8 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


class Result:
    def __init__(self, name, wall, cpu, rss_kib, rc, out=""):
        self.name, self.wall, self.cpu, self.rss_kib, self.rc, self.out = name, wall, cpu, rss_kib, rc, out


def measure(name, argv, stdout=subprocess.DEVNULL):
    """Runs argv under GNU time: wall time, CPU time (user + system) and peak RSS. (A child's own
    resource usage would count the memory of this interpreter that it was forked from.)"""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", t.name] + argv,
                              stdout=stdout, stderr=subprocess.PIPE)
        wall = time.monotonic() - start
        user, system, rss = t.read().split()[-3:]
    out = proc.stdout.decode(errors="replace") if proc.stdout else ""
    if proc.returncode != 0:
        sys.stderr.write(f"{name}: exit {proc.returncode}\n{proc.stderr.decode(errors='replace')}\n")
    return Result(name, wall, float(user) + float(system), int(rss), proc.returncode, out)


def settle():
    """Writes dirty pages back, so that one run does not pay for the last one's writes."""
    os.sync()
    time.sleep(0.5)


def engine_argv(engine, url, directory, name, settings=None, limit=None):
    # settings None: the built-in values; a dictionary: the desktop profile and those values.
    argv = [engine, "-t", "300"] + (["-d"] if settings is not None else [])
    for key, value in (settings or {}).items():
        argv += ["-s", f"{key}={value}"]
    if limit:
        argv += ["-l", str(limit)]
    return argv + [url, directory, name]


def parse_engine(out):
    fields = {}
    for line in out.splitlines():
        if line.startswith("result "):
            for item in line.split()[1:]:
                k, _, v = item.partition("=")
                fields[k] = v
    return fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--dir")
    ap.add_argument("--mib", default="64,256,1024",
                    help="file sizes in MiB, comma-separated (the FTP run takes the largest)")
    ap.add_argument("--repeat", type=int, default=1, help="rounds of each size (medians shown)")
    ap.add_argument("--no-limits", action="store_true")
    ap.add_argument("--only-limits", action="store_true")
    ap.add_argument("--no-ftp", action="store_true")
    args = ap.parse_args()
    args.sizes = [int(m) for m in args.mib.split(",") if m]
    args.mib = max(args.sizes)
    for tool in ("nginx", "curl", "aria2c", "dd", "time"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh installs it")
    engine = os.path.abspath(args.engine)
    work = args.dir or tempfile.mkdtemp(prefix="nb_engine_bench_", dir="/var/tmp")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx's workers run as another user
    www, out = os.path.join(work, "www"), os.path.join(work, "out")
    for d in (www, out, os.path.join(work, "tmp")):
        os.makedirs(d, exist_ok=True)
    port = free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(dir=work, port=port))
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    nginx = subprocess.Popen([nginx_bin, "-p", work, "-c", os.path.join(work, "nginx.conf"),
                              "-e", os.path.join(work, "nginx-error.log")])
    try:
        if not wait_port(port):
            sys.exit("nginx did not start")
        ok = True
        if not args.only_limits:
            ok &= speed_runs(args, engine, work, www, out, port)
        if not args.only_limits and not args.no_ftp:
            ok &= ftp_runs(args, engine, work, www, out, port)
        if not args.no_limits:
            ok &= limit_runs(engine, www, out, port)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


def ranges_asked_twice(log_path, since):
    """The byte ranges that nginx's log (from offset since) shows asked by more than one request,
    and the number of ranged requests."""
    seen, twice, n = set(), [], 0
    with open(log_path, "rb") as f:
        f.seek(since)
        for line in f.read().decode(errors="replace").splitlines():
            _, _, asked = line.partition(" ")
            if not asked.startswith("bytes="):
                continue
            n += 1
            if asked in seen:
                twice.append(asked)
            seen.add(asked)
    return twice, n


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] +
                                                               values[len(values) // 2]) / 2


def speed_runs(args, engine, work, www, out, port):
    ok = True
    summary = []
    for mib in args.sizes:
        good, row = speed_runs_of(args, engine, work, www, out, port, mib)
        ok &= good
        summary.append((mib, row))
    print("\nseconds per GiB (medians)")
    labels = [name for name, _ in summary[0][1]]
    print(f"{'MiB':>6s} " + " ".join(f"{n[:18]:>18s}" for n in labels))
    for mib, row in summary:
        print(f"{mib:6d} " + " ".join(f"{wall * 1024 / mib:18.2f}" for _, wall in row))
    return ok


def speed_runs_of(args, engine, work, www, out, port, mib):
    size = mib << 20
    source = os.path.join(www, "big.bin")
    print(f"\n== {mib} MiB: directory {work}; making the random data; {args.repeat} round(s)",
          flush=True)
    make_random_file(source, size)
    want = sha1_of(source)
    url = f"http://127.0.0.1:{port}/big.bin"
    log = os.path.join(work, "access.log")
    # Read once, so that every run finds the source in the page cache.
    measure("warm", ["dd", f"if={source}", "of=/dev/null", "bs=1M"])

    def clean():
        for name in os.listdir(out):
            path = os.path.join(out, name)
            if os.path.isfile(path):
                os.unlink(path)
        settle()

    # Each copy is checked and removed at once: the disk holds the source and one copy.
    bad, twice = [], {}
    rounds = {}

    def run(label, argv, path=None, engine_run=False):
        clean()
        since = os.path.getsize(log) if os.path.exists(log) else 0
        r = measure(label, argv, stdout=subprocess.PIPE if engine_run else subprocess.DEVNULL)
        rounds.setdefault(label, []).append(r)
        if path is not None and (not os.path.exists(path) or os.path.getsize(path) != size or
                                 sha1_of(path) != want):
            bad.append(label)
        if engine_run:
            time.sleep(0.2)  # nginx logs a request once it is answered
            dup, n = ranges_asked_twice(log, since)
            twice.setdefault(label, []).append((len(dup), n, dup[:3]))

    for _ in range(args.repeat):
        run("curl to /dev/null", ["curl", "-s", "-o", "/dev/null", url])
        run("dd 1 MiB blocks", ["dd", f"if={source}", f"of={out}/dd.bin", "bs=1M"])
        run("curl", ["curl", "-s", "-o", f"{out}/curl.bin", url], f"{out}/curl.bin")
        run("aria2c -x16 -s16",
            ["aria2c", "-q", "-x16", "-s16", "-d", out, "-o", "aria2.bin",
             "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0", url],
            f"{out}/aria2.bin")
        for label, settings, name in (("engine (defaults)", None, "engine.bin"),
                                      ("engine (desktop)", DESKTOP, "engine_desktop.bin")):
            run(label, engine_argv(engine, url, out, name, settings), f"{out}/{name}", True)
    clean()
    os.unlink(source)

    # The median round of each program (by wall time) stands for it.
    runs = []
    for label, rs in rounds.items():
        m = sorted(rs, key=lambda r: r.wall)[len(rs) // 2]
        runs.append(Result(label, median([r.wall for r in rs]), median([r.cpu for r in rs]),
                           max(r.rss_kib for r in rs), max(r.rc for r in rs), m.out))
    by = {r.name: r for r in runs}
    curl = by["curl"]
    print(f"\n{'':22s} {'wall s':>8s} {'CPU s':>8s} {'peak RSS':>10s} {'wall/curl':>10s} "
          f"{'CPU/curl':>9s} {'MiB/s':>8s}")
    for r in runs:
        print(f"{r.name:22s} {r.wall:8.2f} {r.cpu:8.2f} {r.rss_kib / 1024:8.1f} M "
              f"{r.wall / curl.wall:10.2f} {r.cpu / curl.cpu:9.2f} {mib / r.wall:8.0f}")
    d, k, a = by["engine (defaults)"], by["engine (desktop)"], by["aria2c -x16 -s16"]
    for r in (d, k):
        f = parse_engine(r.out)
        print(f"{r.name}: file complete {float(f.get('complete', 0)):.2f} s after the start, "
              f"task success on the board after {float(f.get('seconds', 0)):.2f} s")
        for dup, n, first in twice[r.name]:
            print(f"  nginx: {n} ranged requests, {dup} asking a range asked before"
                  f"{' (' + ', '.join(first) + ')' if first else ''}")
    print(f"\nengine, defaults: wall {d.wall / curl.wall:.2f} of curl's (goal 1.0 or less), "
          f"CPU {d.cpu / curl.cpu:.2f} of curl's (goal 1.0 or less)")
    small = mib <= 64
    wall_goal = 1.5 if small else 0.4
    print(f"engine, desktop:  wall {k.wall / curl.wall:.2f} of curl's (goal {wall_goal} or less), "
          f"CPU {k.cpu / curl.cpu:.2f} of curl's (goal 0.5 or less), "
          f"peak RSS {k.rss_kib / a.rss_kib:.2f} of aria2c's (goal 1.0 or less)")
    goals = [("default wall", d.wall <= curl.wall), ("default CPU", d.cpu <= curl.cpu),
             ("desktop wall", k.wall <= wall_goal * curl.wall),
             ("desktop memory", k.rss_kib <= a.rss_kib),
             ("no range twice", all(dup == 0 for r in (d, k) for dup, _, _ in twice[r.name]))]
    if not small:
        goals.insert(3, ("desktop CPU", k.cpu <= 0.5 * curl.cpu))
    print("goals met: " + ", ".join(f"{n} {'yes' if g else 'NO'}" for n, g in goals))
    if bad:
        print("WRONG CONTENT: " + ", ".join(sorted(set(bad))))
    failed = [r.name for r in runs if r.rc != 0]
    if failed:
        print("FAILED RUNS: " + ", ".join(failed))
    row = [(r.name, r.wall) for r in runs if r.name != "curl to /dev/null"]
    return not bad and not failed, row


def ftp_runs(args, engine, work, www, out, port):
    if not os.path.exists(VSFTPD):
        print("\nvsftpd is missing: no FTP run (scripts/install-deps.sh installs it)")
        return True
    size = args.mib << 20
    source = os.path.join(www, "big.bin")
    if not os.path.exists(source) or os.path.getsize(source) != size:
        make_random_file(source, size)
    want = sha1_of(source)
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    ftp_port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(port=ftp_port, root=www, empty=empty))
    server = subprocess.Popen([VSFTPD, conf])
    try:
        if not wait_port(ftp_port):
            print("vsftpd did not start")
            return False
        ftp_url = f"ftp://127.0.0.1:{ftp_port}/big.bin"
        http_url = f"http://127.0.0.1:{port}/big.bin"
        settings = dict(DESKTOP)
        measure("warm", ["dd", f"if={source}", "of=/dev/null", "bs=1M"])
        runs, checks = [], []
        for label, argv, path in (
                ("curl from vsftpd", ["curl", "-s", "-o", f"{out}/curl_ftp.bin", ftp_url],
                 f"{out}/curl_ftp.bin"),
                ("engine HTTP (desktop)", engine_argv(engine, http_url, out, "http.bin", settings),
                 f"{out}/http.bin"),
                ("engine FTP (desktop)", engine_argv(engine, ftp_url, out, "ftp.bin", settings),
                 f"{out}/ftp.bin")):
            settle()
            runs.append(measure(label, argv, stdout=subprocess.PIPE))
            checks.append((label, path))
        bad = [label for label, path in checks
               if not os.path.exists(path) or os.path.getsize(path) != size or sha1_of(path) != want]
        for _, path in checks:
            if os.path.exists(path):
                os.unlink(path)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
    curl, http, ftp = runs
    print(f"\nFTP run: {'':10s} {'wall s':>8s} {'CPU s':>8s} {'peak RSS':>10s} {'MiB/s':>8s}")
    for r in runs:
        print(f"{r.name:22s} {r.wall:8.2f} {r.cpu:8.2f} {r.rss_kib / 1024:8.1f} M "
              f"{args.mib / r.wall:8.0f}")
    print(f"engine FTP: wall {ftp.wall / http.wall:.2f} of the engine's HTTP wall (goal 1.2 or "
          f"less), {ftp.wall / curl.wall:.2f} of curl's from vsftpd (goal 1.0 or less); CPU "
          f"{ftp.cpu / curl.cpu:.2f} of curl's (goal 1.0 or less)")
    goals = [ftp.wall <= 1.2 * http.wall, ftp.wall <= curl.wall, ftp.cpu <= curl.cpu]
    print("FTP goals met: " + ", ".join(f"{n} {'yes' if g else 'NO'}" for n, g in
                                        zip(("wall to HTTP", "wall to curl", "CPU to curl"), goals)))
    if bad:
        print("WRONG CONTENT: " + ", ".join(bad))
    failed = [r.name for r in runs if r.rc != 0]
    if failed:
        print("FAILED RUNS: " + ", ".join(failed))
    return not bad and not failed


def limit_runs(engine, www, out, port):
    print("\nspeed limits (mean speed from start to success over the limit; goal 0.8 to 1.1)")
    ok = True
    for kbps in (50, 500, 5000):
        size = kbps * 1024 * 30  # about 30 s at the limit
        name = f"limit{kbps}.bin"
        make_random_file(os.path.join(www, name), size)
        url = f"http://127.0.0.1:{port}/{name}"
        r = measure(f"limit {kbps}", engine_argv(engine, url, out, name, limit=kbps),
                    stdout=subprocess.PIPE)
        fields = parse_engine(r.out)
        seconds = float(fields.get("seconds", "0") or 0)
        good = r.rc == 0 and os.path.exists(os.path.join(out, name)) and \
            sha1_of(os.path.join(out, name)) == sha1_of(os.path.join(www, name))
        ratio = size / seconds / (kbps * 1024) if seconds > 0 else 0
        print(f"limit {kbps:5d} KB/s: {size / seconds / 1024 if seconds else 0:9.1f} KB/s in "
              f"{seconds:6.2f} s, ratio {ratio:.2f} {'ok' if 0.8 <= ratio <= 1.1 else 'OUT OF RANGE'}"
              f"{'' if good else ', DOWNLOAD FAILED'}", flush=True)
        ok &= good
        os.unlink(os.path.join(www, name))
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))
    return ok


if __name__ == "__main__":
    main()
