#!/usr/bin/env python3
"""Builds a reproducible game tree for the benchmarks.

The same arguments always give byte-identical files: contents come from a seeded
generator, names and sizes from a fixed plan. The default is a 2 GiB game with files
from 0 bytes up to 800 MiB in nested folders; --scale shrinks every size for quick runs.

    bench/make_game.py DIR [--scale 1.0] [--seed 7]
"""
import argparse
import os
import random

MiB = 1 << 20

# (relative path, size in bytes) at scale 1.0; sums to exactly 2 GiB.
def plan():
    files = [
        ("data/level1.pak", 800 * MiB),
        ("data/level2.pak", 400 * MiB),
        ("data/sound/music.bnk", 300 * MiB),
        ("data/textures/hd/world.tex", 200 * MiB),
        ("bin/game.exe", 100 * MiB + 12345),
        ("bin/empty.dll", 0),
        ("readme.txt", 1),
        ("config/default.cfg", 4097),
    ]
    # Many small and middle-sized files in a deep tree.
    rng = random.Random(11)
    for i in range(200):
        depth = i % 5
        folder = "/".join(f"d{depth}_{k}" for k in range(depth))
        name = f"{folder}/f{i:03d}.dat" if folder else f"f{i:03d}.dat"
        files.append(("assets/" + name, rng.randrange(0, 1 * MiB)))
    used = sum(s for _, s in files)
    files.append(("data/rest.pak", 2048 * MiB - used))
    return files


def write_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    total = 0
    for i, (rel, size) in enumerate(plan()):
        size = int(size * args.scale)
        rng = random.Random(args.seed * 100003 + i)
        write_file(os.path.join(args.dir, rel), size, rng)
        total += size
    print(f"game at {args.dir}: {total} bytes")


if __name__ == "__main__":
    main()
