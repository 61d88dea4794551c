#!/usr/bin/env python3
"""Times the download engine (through tools/dle_get) against aria2c and curl on a local web server.

  1 GiB, unlimited server           goal: wall <= aria2c's, CPU <= 1.5 x aria2c's
  256 MiB, 32 MiB/s per connection  goal: >= 85 % of the 256 MiB/s that 8 connections allow
  peak resident memory              goal: <= 128 MiB in both
  killed at 50 % and resumed        goal: byte-identical file

Usage: download_compare.py <path to dle_get> [work folder] [--runs N] [--threads N]
Build dle_get in a Release build. nginx (nginx-light), aria2c, curl and GNU time are used;
aria2 and time are installed with apt-get when missing. Every server binds 127.0.0.1 only.
Each figure is the median of the runs.
"""
import argparse
import filecmp
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def ensure_tools():
    missing = [pkg for tool, pkg in (("aria2c", "aria2"), ("/usr/bin/time", "time")) if not shutil.which(tool)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", *missing], check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(prefix, port):
    for sub in ("www", "tmp", "logs"):
        os.makedirs(os.path.join(prefix, sub), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    tmp = os.path.join(prefix, "tmp")
    with open(conf, "w") as f:
        f.write(f"""master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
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
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
    location /limited/ {{ alias {prefix}/www/; limit_rate 32m; }}
  }}
}}
""")
    server = subprocess.Popen(["nginx", "-p", prefix + "/", "-c", conf, "-e", prefix + "/logs/error.log",
                               "-g", "daemon off;"])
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
        for _ in range(size // (16 * MIB)):
            f.write(os.urandom(16 * MIB))


def timed(argv, env=None):
    """Runs argv under GNU time; returns wall seconds, CPU seconds and peak RSS in MiB."""
    out = subprocess.run(["/usr/bin/time", "-v", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{out.stderr[-2000:]}")
    text = out.stderr

    def field(name):
        return re.search(re.escape(name) + r":\s*(\S+)", text).group(1)

    parts = [float(p) for p in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":")]
    wall = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    rss = int(field("Maximum resident set size (kbytes)")) / 1024
    return wall, cpu, rss


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def run_case(label, url, source, out_dir, tools, runs):
    results = {}
    for name, argv_for in tools:
        samples = []
        for _ in range(runs):
            clear(out_dir)
            target = os.path.join(out_dir, "file.bin")
            # Earlier runs' dirty pages are written back first, so no tool pays for another's.
            os.sync()
            samples.append(timed(argv_for(url, target)))
            if not filecmp.cmp(source, target, shallow=False):
                sys.exit(f"{name}: {label}: the downloaded file differs from the source")
        results[name] = tuple(statistics.median(s[i] for s in samples) for i in range(3))
        wall, cpu, rss = results[name]
        size = os.path.getsize(source)
        print(f"{label:<28} {name:<8} wall {wall:7.3f} s  cpu {cpu:7.3f} s  peak RSS {rss:7.1f} MiB  "
              f"{size / MIB / wall:8.1f} MiB/s", flush=True)
    return results


def resume_case(ours, url, source, out_dir, env, expected_seconds):
    clear(out_dir)
    target = os.path.join(out_dir, "file.bin")
    child = subprocess.Popen([ours, url, target, "8", "--quiet"], env=env, stderr=subprocess.DEVNULL)
    time.sleep(expected_seconds / 2)
    child.send_signal(signal.SIGKILL)
    child.wait()
    killed_complete = os.path.exists(target)
    out = subprocess.run([ours, url, target, "8", "--quiet"], env=env, stderr=subprocess.PIPE, text=True)
    same = out.returncode == 0 and filecmp.cmp(source, target, shallow=False)
    print(f"{'killed at 50 % and resumed':<28} ours     {'byte-identical' if same else 'DIFFERS'}"
          f"{' (finished before the kill)' if killed_complete else ''}", flush=True)
    return same


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ours")
    parser.add_argument("work", nargs="?")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    ensure_tools()
    ours = os.path.abspath(args.ours)
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="download-compare-"))
    os.makedirs(work, exist_ok=True)
    # The engine writes its log below this home, never below the real one.
    env = dict(os.environ, COMPAT_HOME_ROOT=os.path.join(work, "home"))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    prefix = os.path.join(work, "nginx")
    port = free_port()
    server = start_nginx(prefix, port)
    try:
        big = os.path.join(prefix, "www", "big.bin")
        mid = os.path.join(prefix, "www", "mid.bin")
        write_random(big, 1024 * MIB)
        write_random(mid, 256 * MIB)
        out_dir = os.path.join(work, "out")
        threads = str(args.threads)
        tools = [
            ("ours", lambda url, target: [ours, url, target, threads, "--quiet"]),
            ("aria2c", lambda url, target: ["aria2c", "-x8", "-s8", "-k1M", "-q", "--allow-overwrite=true",
                                            "-d", os.path.dirname(target), "-o", os.path.basename(target), url]),
            ("curl", lambda url, target: ["curl", "-sS", "--noproxy", "*", "-o", target, url]),
        ]
        base = f"http://127.0.0.1:{port}/"
        unlimited = run_case("1 GiB unlimited", base + "big.bin", big, out_dir, tools, args.runs)
        limited = run_case("256 MiB at 32 MiB/s per conn", base + "limited/mid.bin", mid, out_dir, tools, args.runs)
        same = resume_case(ours, base + "limited/mid.bin", mid, out_dir, env, limited["ours"][0])

        o, a = unlimited["ours"], unlimited["aria2c"]
        share = 256 / limited["ours"][0] / 256
        print()
        print(f"wall vs aria2c (1 GiB):       {o[0] / a[0]:.2f} x   goal <= 1.00  {'met' if o[0] <= a[0] else 'MISSED'}")
        print(f"cpu vs aria2c (1 GiB):        {o[1] / a[1]:.2f} x   goal <= 1.50  {'met' if o[1] <= 1.5 * a[1] else 'MISSED'}")
        print(f"limited throughput:           {share * 100:.1f} %   goal >= 85 %  {'met' if share >= 0.85 else 'MISSED'}")
        peak = max(unlimited["ours"][2], limited["ours"][2])
        print(f"peak RSS (ours):              {peak:.1f} MiB  goal <= 128  {'met' if peak <= 128 else 'MISSED'}")
        print(f"kill and resume:              {'byte-identical' if same else 'DIFFERS'}")
    finally:
        server.terminate()
        server.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
