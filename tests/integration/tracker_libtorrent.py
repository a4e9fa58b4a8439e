#!/usr/bin/python3
"""A real BitTorrent client against `tovrek tracker`.

A seeding session and a downloading session, each on its own loopback address, announce
to the tracker's URL; the download must complete through the peer the tracker handed
out. DHT, local discovery, UPnP and NAT-PMP are off, so the tracker is the only way the
two sessions can learn of each other.

Usage: tracker_libtorrent.py ANNOUNCE_URL WORKDIR SEED_IP LEECH_IP
Exit 0 and "download complete" on success, 1 with a reason otherwise, 77 when the
libtorrent module is missing.
"""
import hashlib
import os
import random
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    print("python3-libtorrent is not installed")
    sys.exit(77)

FILE_BYTES = 4 * 1024 * 1024
PIECE_BYTES = 64 * 1024
DEADLINE_S = 60


def session_at(ip):
    return lt.session({
        "listen_interfaces": f"{ip}:0",
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # One road only: TCP peers learnt from the tracker.
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": lt.alert.category_t.error_notification
        | lt.alert.category_t.status_notification
        | lt.alert.category_t.tracker_notification
        | lt.alert.category_t.connect_notification,
    })


def make_torrent(path, announce):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, PIECE_BYTES)
    t.add_tracker(announce)
    lt.set_piece_hashes(t, os.path.dirname(path))
    return lt.torrent_info(t.generate())


def add(ses, ti, save_path):
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = save_path
    return ses.add_torrent(params)


def log_alerts(ses, name, replies, connects=None):
    for a in ses.pop_alerts():
        if isinstance(a, lt.tracker_reply_alert):
            replies[name] = replies.get(name, 0) + 1
        if connects is not None and isinstance(a, lt.peer_connect_alert):
            connects.append((a.endpoint[0], a.message()))
        print(f"[{name}] {a.message()}")


def sha1_of(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    announce, work, seed_ip, leech_ip = sys.argv[1:]
    seed_dir = os.path.join(work, "seed")
    leech_dir = os.path.join(work, "leech")
    os.makedirs(seed_dir, exist_ok=True)
    os.makedirs(leech_dir, exist_ok=True)
    data_path = os.path.join(seed_dir, "game.bin")
    rnd = random.Random(11)
    with open(data_path, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(FILE_BYTES)))
    ti = make_torrent(data_path, announce)

    replies = {}
    seeder_ses = session_at(seed_ip)
    leecher_ses = session_at(leech_ip)
    seeder = add(seeder_ses, ti, seed_dir)
    deadline = time.monotonic() + DEADLINE_S

    # The leecher joins once the seeder is in the tracker's table: its first announce
    # then has a peer to hand out (the next one would only come after the interval).
    while time.monotonic() < deadline and not (seeder.status().is_seeding and replies.get("seed")):
        log_alerts(seeder_ses, "seed", replies)
        time.sleep(0.1)
    if not replies.get("seed"):
        print("the seeder never got a tracker reply")
        return 1

    leecher = add(leecher_ses, ti, leech_dir)
    from_tracker = False
    connects = []
    while time.monotonic() < deadline:
        log_alerts(seeder_ses, "seed", replies)
        log_alerts(leecher_ses, "leech", replies, connects)
        for p in leecher.get_peer_info():
            if p.ip[0] == seed_ip and p.source & lt.peer_info.tracker:
                from_tracker = True
        if leecher.status().is_seeding:
            break
        time.sleep(0.05)
    log_alerts(leecher_ses, "leech", replies, connects)
    # A download that ends between two looks at the peer list still shows where the
    # leecher went: it connected out to the seeder, whom nothing but the tracker named.
    if any(ip == seed_ip and "outgoing" in msg for ip, msg in connects):
        from_tracker = True

    st = leecher.status()
    print(f"leecher state {st.state} progress {st.progress:.3f} peers {st.num_peers}")
    if not st.is_seeding:
        print("the download did not complete in time")
        return 1
    if not from_tracker:
        print("the seeder was not learnt from the tracker")
        return 1
    if sha1_of(os.path.join(leech_dir, "game.bin")) != sha1_of(data_path):
        print("the downloaded file differs")
        return 1
    print("download complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
