#!/usr/bin/env python3
"""Times the download engine (through tools/dle_get) against aria2c and curl on a local web server.

Cases (each figure the median of the runs; the runs of the tools are interleaved, and every
line gives the load average of the machine while it was measured):
  capped    256 MiB, every connection paced at 32 MiB/s by the kernel: the 8-connection ceiling
            is 1.00 s               goal: at least 90 % of the ceiling
  unlimited 1 GiB                   goal: wall <= 0.8 x aria2c's and <= 1.3 x curl's,
                                          CPU <= aria2c's
  memory    peak resident memory    goal: <= 40 MiB
  per-file  200 files of 1 MiB, one process each: the cost of a file beyond curl's
  resume    killed at several moments, then the same command: a byte-identical file

The engine runs in its default mode and in Velmo mode (--velmo). The engine flushes the finished
file to disk before it renames it; the other tools get the same flush (sync --data) inside their
timed run.

The downloaded files go to a folder in memory (/dev/shm, or --out): on a shared machine the
disk's write-back throttling, not the network or the tools, would otherwise set every figure.

Usage: download_compare.py <path to dle_get> [work folder] [--runs N] [--threads N]
                           [--cases capped,unlimited,perfile,resume] [--no-velmo] [--out FOLDER]
Build dle_get in a Release build. nginx, aria2c, curl, GNU time and a C compiler are used;
aria2c and time are installed with apt-get when missing. Every server binds 127.0.0.1 only.

The capped case paces each connection that nginx accepts with SO_MAX_PACING_RATE, set by a
small preloaded library (pacing_preload.c beside this script, built here into the work folder),
because nginx's own limit_rate lets every request run unthrottled for its first second.
"""
import argparse
import filecmp
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
CAP_RATE = 32 * MIB
HERE = os.path.dirname(os.path.abspath(__file__))


def ensure_tools():
    missing = [pkg for tool, pkg in (("aria2c", "aria2"), ("/usr/bin/time", "time")) if not shutil.which(tool)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", *missing], check=True, stdout=subprocess.DEVNULL)


def build_preload(work):
    library = os.path.join(work, "libpacing_preload.so")
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        sys.exit("no C compiler for the pacing library")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, os.path.join(HERE, "pacing_preload.c"),
                    "-ldl"], check=True)
    return library


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(prefix, port, preload=None, rate=0):
    for sub in ("www", "tmp", "logs"):
        os.makedirs(os.path.join(prefix, sub), exist_ok=True)
    conf = os.path.join(prefix, f"nginx-{port}.conf")
    tmp = os.path.join(prefix, "tmp")
    with open(conf, "w") as f:
        f.write(f"""master_process off;
worker_processes 1;
pid {prefix}/nginx-{port}.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
  }}
}}
""")
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
        env["PACING_RATE"] = str(rate)
    server = subprocess.Popen(["nginx", "-p", prefix + "/", "-c", conf, "-e", prefix + "/logs/error.log",
                               "-g", "daemon off;"], env=env)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return server
        except OSError:
            time.sleep(0.01)
    server.kill()
    sys.exit("nginx did not start")


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def timed(argv, env, work):
    """Runs argv under GNU time (a small parent, so that the peak resident memory is the tool's and
    not that of this script, which a forked child would inherit); returns wall seconds, CPU
    seconds (with its children's) and peak RSS in MiB."""
    report = os.path.join(work, "time.txt")
    out = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %U %S %M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env)
    if out.returncode != 0:
        sys.exit(f"{argv[0]} failed ({out.returncode}):\n{out.stderr.decode(errors='replace')[-2000:]}")
    with open(report) as f:
        wall, user, system, rss = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(rss) / 1024


def flushed(argv, target):
    """argv followed by a flush of the written file, as the engine does before its rename."""
    return ["sh", "-c", '"$@" && exec sync --data "$0"', target, *argv]


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def median3(samples):
    return tuple(statistics.median(s[i] for s in samples) for i in range(len(samples[0])))


def run_case(label, url, source, out_dir, tools, runs, env, work):
    """Interleaved runs of every tool; returns {tool: (wall, cpu, rss, load)} medians."""
    samples = {name: [] for name, _ in tools}
    for run in range(runs):
        # The starting tool rotates so that no tool always follows the same one.
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, argv_for in order:
            clear(out_dir)
            target = os.path.join(out_dir, "file.bin")
            # Earlier runs' dirty pages are written back first, so no tool pays for another's.
            os.sync()
            load = os.getloadavg()[0]
            wall, cpu, rss = timed(argv_for(url, target), env, work)
            samples[name].append((wall, cpu, rss, load))
            if not filecmp.cmp(source, target, shallow=False):
                sys.exit(f"{name}: {label}: the downloaded file differs from the source")
    size = os.path.getsize(source)
    results = {}
    for name, _ in tools:
        results[name] = median3(samples[name])
        wall, cpu, rss, load = results[name]
        print(f"{label:<24} {name:<12} wall {wall:7.3f} s  cpu {cpu:7.3f} s  peak RSS {rss:6.1f} MiB  "
              f"{size / MIB / wall:8.1f} MiB/s  load {load:5.2f}", flush=True)
    return results


def per_file_case(base, names, out_dir, tools, runs, env):
    """Each tool fetches every file in its own process; returns {tool: (seconds per file, load)}."""
    samples = {name: [] for name, _ in tools}
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, argv_for in order:
            clear(out_dir)
            os.sync()
            load = os.getloadavg()[0]
            started = time.perf_counter()
            for i, file in enumerate(names):
                target = os.path.join(out_dir, f"{i:04d}.bin")
                out = subprocess.run(argv_for(base + file, target), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
                if out.returncode != 0:
                    sys.exit(f"{name} failed on {file}:\n{out.stderr.decode(errors='replace')[-2000:]}")
            samples[name].append(((time.perf_counter() - started) / len(names), load))
    results = {}
    for name, _ in tools:
        results[name] = (statistics.median(s[0] for s in samples[name]),
                         statistics.median(s[1] for s in samples[name]))
        print(f"{'per file, 1 MiB':<24} {name:<12} {results[name][0] * 1000:7.1f} ms a file  "
              f"load {results[name][1]:5.2f}", flush=True)
    return results


def recorded_bytes(target):
    """The bytes that the engine's resume record counts as on disk (0 without a record)."""
    metas = [os.path.join(os.path.dirname(target), f) for f in os.listdir(os.path.dirname(target))
             if f.endswith(".quenor")]
    if not metas:
        return 0
    with open(metas[0], "rb") as f:
        data = f.read()
    total, at = 0, 18
    # Entries of 21 bytes from offset 18 up to the header text.
    while at + 21 <= len(data) and data[at:at + 1] != b"<":
        field = data[at:at + 20].strip(b" \0")
        total += int(field) if field.isdigit() else 0
        at += 21
    return total


def resume_case(argv, url, source, out_dir, env, expected_seconds):
    """Kills the download at several moments and runs the same command again."""
    outcomes = []
    for share in (0.25, 0.5, 0.75, 0.95):
        clear(out_dir)
        target = os.path.join(out_dir, "file.bin")
        child = subprocess.Popen(argv(url, target), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(expected_seconds * share)
        child.send_signal(signal.SIGKILL)
        child.wait()
        finished = os.path.exists(target)
        recorded = recorded_bytes(target)
        started = time.perf_counter()
        out = subprocess.run(argv(url, target), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        again = time.perf_counter() - started
        same = out.returncode == 0 and filecmp.cmp(source, target, shallow=False)
        outcomes.append(same)
        print(f"{'killed at %d %%' % (share * 100):<24} {'ours':<12} {'byte-identical' if same else 'DIFFERS'}"
              f"{' (finished before the kill)' if finished else ''}; second run {again:.3f} s "
              f"(resume record at the kill: {recorded / MIB:.0f} MiB on disk)", flush=True)
    return all(outcomes)


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ours")
    parser.add_argument("work", nargs="?")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--cases", default="capped,unlimited,perfile,resume")
    parser.add_argument("--no-velmo", action="store_true")
    parser.add_argument("--out", help="folder for the downloaded files (default: below /dev/shm)")
    args = parser.parse_args()
    cases = set(args.cases.split(","))
    ensure_tools()
    ours = os.path.abspath(args.ours)
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="download-compare-"))
    os.makedirs(work, exist_ok=True)
    # The engine writes its log below this home, and looks up the machine's folders below this
    # system root, never in the real ones.
    env = dict(os.environ, COMPAT_HOME_ROOT=os.path.join(work, "home"), COMPAT_SYSTEM_ROOT=os.path.join(work, "root"))
    os.makedirs(env["COMPAT_SYSTEM_ROOT"], exist_ok=True)
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    prefix = os.path.join(work, "nginx")
    port, capped_port = free_port(), free_port()
    preload = build_preload(work)
    server = start_nginx(prefix, port)
    capped_server = start_nginx(prefix, capped_port, preload, CAP_RATE)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else work
    out_dir = os.path.abspath(args.out) if args.out else tempfile.mkdtemp(prefix="download-compare-", dir=shm)
    try:
        www = os.path.join(prefix, "www")
        big, mid = os.path.join(www, "big.bin"), os.path.join(www, "mid.bin")
        if "unlimited" in cases and not os.path.exists(big):
            write_random(big, 1024 * MIB)
        if ("capped" in cases or "resume" in cases) and not os.path.exists(mid):
            write_random(mid, 256 * MIB)
        small = [f"small/{i:04d}.bin" for i in range(200)]
        if "perfile" in cases:
            os.makedirs(os.path.join(www, "small"), exist_ok=True)
            for name in small:
                if not os.path.exists(os.path.join(www, name)):
                    write_random(os.path.join(www, name), MIB)
        threads = str(args.threads)

        def engine(*extra):
            return lambda url, target: [ours, url, target, threads, "--quiet", *extra]

        modes = [("ours", engine())] + ([] if args.no_velmo else [("ours velmo", engine("--velmo"))])
        aria = ("aria2c", lambda url, target: flushed(
            ["aria2c", "-x8", "-s8", "-k1M", "-q", "--allow-overwrite=true", "--file-allocation=none",
             "-d", os.path.dirname(target), "-o", os.path.basename(target), url], target))
        curl = ("curl", lambda url, target: flushed(["curl", "-sS", "--noproxy", "*", "-o", target, url], target))
        base = f"http://127.0.0.1:{port}/"
        capped_base = f"http://127.0.0.1:{capped_port}/"
        print(f"machine: {os.cpu_count()} cores; load average at start {os.getloadavg()[0]:.2f}", flush=True)

        summary = []
        if "capped" in cases:
            capped = run_case("256 MiB, 32 MiB/s a conn", capped_base + "mid.bin", mid, out_dir,
                              modes + [aria, curl], args.runs, env, work)
            ceiling = 256 * MIB / (args.threads * CAP_RATE)
            for name, _ in modes + [aria]:
                share = ceiling / capped[name][0]
                summary.append(f"capped, {name:<10}: {share * 100:5.1f} % of the {ceiling:.2f} s ceiling "
                               f"(goal >= 90 %: {verdict(share >= 0.9) if name.startswith('ours') else '-'})"
                               f"  load {capped[name][3]:.2f}")
        if "unlimited" in cases:
            unlimited = run_case("1 GiB unlimited", base + "big.bin", big, out_dir, modes + [aria, curl],
                                 args.runs, env, work)
            a, c = unlimited["aria2c"], unlimited["curl"]
            for name, _ in modes:
                o = unlimited[name]
                summary.append(f"1 GiB, {name:<10}: wall {o[0] / a[0]:.2f} x aria2c (goal <= 0.80: "
                               f"{verdict(o[0] <= 0.8 * a[0])}), {o[0] / c[0]:.2f} x curl (goal <= 1.30: "
                               f"{verdict(o[0] <= 1.3 * c[0])}), CPU {o[1] / a[1]:.2f} x aria2c (goal <= 1.00: "
                               f"{verdict(o[1] <= a[1])})  load {o[3]:.2f}")
            for name, _ in modes:
                peak = unlimited[name][2]
                if "capped" in cases:
                    peak = max(peak, capped[name][2])
                summary.append(f"peak RSS, {name:<7}: {peak:5.1f} MiB (goal <= 40: {verdict(peak <= 40)}); "
                               f"aria2c {a[2]:.1f}, curl {c[2]:.1f}")
        if "perfile" in cases:
            per_file = per_file_case(base, small, out_dir, modes + [curl], args.runs, env)
            for name, _ in modes:
                extra = (per_file[name][0] - per_file["curl"][0]) * 1000
                summary.append(f"per file, {name:<7}: {per_file[name][0] / per_file['curl'][0]:.2f} x curl "
                               f"({extra:+.1f} ms a file)  load {per_file[name][1]:.2f}")
        if "resume" in cases:
            seconds = 256 * MIB / (args.threads * CAP_RATE) * 1.2
            same = all(resume_case(argv_for, capped_base + "mid.bin", mid, out_dir, env, seconds)
                       for _, argv_for in modes)
            summary.append(f"kill -9 and the same command: {'byte-identical' if same else 'DIFFERS'}")

        print()
        for line in summary:
            print(line)
    finally:
        if not args.out:
            shutil.rmtree(out_dir, ignore_errors=True)
        for s in (server, capped_server):
            s.terminate()
            s.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
