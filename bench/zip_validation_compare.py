#!/usr/bin/env python3
"""Times segment validation and ZIP extraction against the usual tools on the same files.

  SHA-256 segment validation of 1 GiB   vs  openssl dgst -sha256   (goal: >= 90 % of its speed)
  extraction of 10,000 small files      vs  unzip -q               (goal: <= 1.2 x its time)
  extraction of one 1 GiB deflated file vs  unzip -q               (goal: <= 1.2 x its time)

Usage: zip_validation_compare.py <path to zip_validation_tool> [work folder] [--size-mib N] [--runs N]
Build the tool in a Release build with -DBUILD_BENCHMARKS=ON. Each timing is the best of the runs.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def best_time(argv, runs, before=None):
    best = None
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def write_data(path, size):
    # Mildly compressible bytes, so that deflate does real work in both directions.
    rng = random.Random(7)
    block = bytes(rng.getrandbits(8) if i % 3 else 65 + i % 26 for i in range(1 << 20))
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(block[i % 251:] + block[:i % 251])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("work", nargs="?")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    work = args.work or tempfile.mkdtemp(prefix="zip-validation-bench-")
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, "big.bin")
    write_data(big, args.size_mib << 20)

    info = os.path.join(work, "big.xml")
    subprocess.run([tool, "sign", big, str(2 << 20), info], check=True)
    ours = best_time([tool, "validate", big, info], args.runs)
    theirs = best_time(["openssl", "dgst", "-sha256", big], args.runs)
    print(f"sha256 {args.size_mib} MiB: ours {ours:.3f} s, openssl {theirs:.3f} s, "
          f"speed {100 * theirs / ours:.0f} % of openssl (goal >= 90 %)")

    small = os.path.join(work, "small")
    rng = random.Random(11)
    for i in range(args.files):
        folder = os.path.join(small, f"d{i % 100:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:05d}.txt"), "wb") as f:
            f.write(bytes(rng.getrandbits(7) for _ in range(rng.randint(100, 4000))))
    archives = {"small": os.path.join(work, "small.zip"), "big": os.path.join(work, "big.zip")}
    subprocess.run(["zip", "-q", "-r", archives["small"], "."], cwd=small, check=True)
    subprocess.run(["zip", "-q", archives["big"], "big.bin"], cwd=work, check=True)

    for name, archive in archives.items():
        target = os.path.join(work, "out-" + name)
        clear = lambda: shutil.rmtree(target, ignore_errors=True)
        ours = best_time([tool, "extract", archive, target], args.runs, clear)
        theirs = best_time(["unzip", "-q", "-o", archive, "-d", target], args.runs, clear)
        print(f"extract {name}: ours {ours:.3f} s, unzip {theirs:.3f} s, ratio {ours / theirs:.2f} (goal <= 1.2)")
        clear()

    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
