#!/usr/bin/python3
"""One libtorrent node of the swarm benchmark: the comparison client.

    lt_node.py make-torrent GAME_DIR OUT.torrent
    lt_node.py seed    --ip IP --port P --torrent T --dir PARENT --mode tcp|utp
    lt_node.py get     --ip IP --port P --torrent T --dir PARENT --mode tcp|utp --peer IP:P ...

Every node is its own process bound to its own 127.0.0.x address, like ours. A getter
connects to the seeder and to the other getters it is given (no tracker, DHT or local
discovery), prints "complete" once it holds every piece verified, and ends. Socket
buffers are 8 MiB; --mode picks TCP or uTP for both directions.
"""
import argparse
import os
import sys
import time

import libtorrent as lt

PIECE = 1 << 20


def make_torrent(game, out):
    fs = lt.file_storage()
    # Our state files are not part of the game.
    lt.add_files(fs, game, lambda p: not os.path.basename(p).startswith(".tovrek_"))
    t = lt.create_torrent(fs, PIECE)
    t.set_creator("swarm_bench")
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(game)))
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))


def session(ip, port, mode):
    tcp = mode == "tcp"
    s = lt.session({
        "listen_interfaces": f"{ip}:{port}",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_tcp": tcp,
        "enable_incoming_tcp": tcp,
        "enable_outgoing_utp": not tcp,
        "enable_incoming_utp": not tcp,
        "allow_multiple_connections_per_ip": True,
        "send_socket_buffer_size": 8 << 20,
        "recv_socket_buffer_size": 8 << 20,
        "alert_mask": 0,
        # Loopback peers: no rate limit may apply to them.
        "rate_limit_ip_overhead": False,
        "connections_limit": 200,
        "active_downloads": -1,
        "active_seeds": -1,
        "active_limit": -1,
    })
    if tcp:
        # Outgoing TCP connections leave from the node's own address too. (uTP sends from
        # the listening socket; setting this breaks its connects.)
        s.apply_settings({"outgoing_interfaces": ip})
    return s


def run(args):
    s = session(args.ip, args.port, args.mode)
    info = lt.torrent_info(args.torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = args.dir
    if args.role == "seed":
        params.flags |= lt.torrent_flags.seed_mode
    h = s.add_torrent(params)
    print("ready", flush=True)
    peers = [(p.rsplit(":", 1)[0], int(p.rsplit(":", 1)[1])) for p in args.peer or []]
    start = time.monotonic()
    last_connect = 0.0
    # Bounded: a getter that never completes ends after --timeout seconds.
    while time.monotonic() - start < args.timeout:
        st = h.status()
        if args.role == "get" and st.is_seeding:
            print("complete %.3f" % (time.monotonic() - start), flush=True)
            # Stay a little so that others still fetching can finish from us.
            time.sleep(args.linger)
            return 0
        if peers and time.monotonic() - last_connect > 1.0:
            for p in peers:
                h.connect_peer(p)
            last_connect = time.monotonic()
        time.sleep(0.05)
    if args.role == "seed":
        return 0
    print("timeout", flush=True)
    return 3


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "make-torrent":
        make_torrent(sys.argv[2], sys.argv[3])
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["seed", "get"])
    p.add_argument("--ip", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--torrent", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--mode", choices=["tcp", "utp"], default="tcp")
    p.add_argument("--peer", action="append")
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--linger", type=float, default=0)
    return run(p.parse_args())


if __name__ == "__main__":
    sys.exit(main())
