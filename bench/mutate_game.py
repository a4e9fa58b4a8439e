#!/usr/bin/env python3
"""Changes about 1 % of a game's bytes in place, the way a game patch touches a tree.

Every 100th block-sized stretch of the game (files in path order, as if laid end to end)
gets 4 KiB overwritten at its middle, and each touched file gets a new time. The same
arguments always change the same bytes; --round shifts the change so repeated runs keep
changing the tree. Prints the bytes written and the blocks they fall in.

    bench/mutate_game.py DIR [--block-kb 1024] [--every 100] [--round 0]
"""
import argparse
import os
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--block-kb", type=int, default=1024)
    ap.add_argument("--every", type=int, default=100)
    ap.add_argument("--round", type=int, default=0)
    a = ap.parse_args()
    block = a.block_kb * 1024
    files = []
    for d, _, names in os.walk(a.dir):
        for n in names:
            if n.startswith(".tovrek"):
                continue
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files.append(p)
    files.sort()
    now = int(time.time()) + a.round + 2
    written = blocks = index = 0
    for p in files:
        size = os.path.getsize(p)
        nblocks = max(1, size // block) if size else 0
        touched = False
        with open(p, "r+b") as f:
            for b in range(nblocks):
                if (index + b + a.round) % a.every == 0:
                    at = b * block + min(block, size - b * block) // 2
                    n = min(4096, size - at)
                    if n <= 0:
                        continue
                    f.seek(at)
                    f.write(bytes(((i * 7 + a.round + b) & 0xFF) ^ 0xA5 for i in range(n)))
                    written += n
                    blocks += 1
                    touched = True
        index += nblocks
        if touched:
            os.utime(p, (now, now))
    print(f"changed {written} bytes in {blocks} blocks")


if __name__ == "__main__":
    main()
