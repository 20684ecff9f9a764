#!/usr/bin/env python3
"""Writes placement_vectors.json: chunk placements computed independently of the C++ code.

Each case gives a chunk (hash, size), candidate peers (ID, durable flag, an optional offer with
mode, quota and contribution limit) and the replicas wanted; "expected" is the chosen peer IDs in
rank order. Run: python3 placement_vectors.py > placement_vectors.json
"""
import hashlib
import json
import math
import random

TIB = 1 << 40


def score(chunk_hash, peer_id):
    return hashlib.sha256((chunk_hash + peer_id).encode()).hexdigest()


def weighted(score_text, weight):
    u = int(score_text[:16], 16)
    x = (float(u) + 0.5) * 2.0 ** -64
    ln = math.log(x)
    if ln == 0.0:
        return -math.inf
    return -weight / ln


def place(chunk, peers, replicas):
    durable, cache = [], []
    for p in peers:
        offer = p["offer"]
        if offer and offer["mode"] == "balanced" and offer["foreign_limit_bytes"] < chunk["size"]:
            continue  # no workspaces in these vectors: the record is never owned
        s = score(chunk["hash"], p["id"])
        if p["durable"]:
            w = offer["quota_bytes"] if offer and offer["quota_bytes"] > 0 else TIB
            durable.append((weighted(s, float(w)), s, p["id"]))
        elif offer and offer["quota_bytes"] >= chunk["size"]:
            cache.append((0.0, s, p["id"]))
    durable.sort(reverse=True)
    cache.sort(reverse=True)
    out = [d[2] for d in durable[:max(0, min(replicas, len(durable)))]]
    if cache:
        out.append(cache[0][2])
    return out


def main():
    rng = random.Random(20261217)
    cases = []
    for n in range(100):
        chunk = {"hash": "%064x" % rng.getrandbits(256), "size": rng.choice([28, 4096, 1 << 20])}
        peers = []
        for _ in range(rng.randint(0, 12)):
            offer = None
            if rng.random() < 0.7:
                offer = {
                    "mode": rng.choice(["mirror", "balanced"]),
                    "quota_bytes": rng.choice([0, 1 << 20, 1 << 30, 3 << 30, 1 << 40, 1 << 42]),
                    "foreign_limit_bytes": rng.choice([0, 100, 1 << 20, 1 << 30]),
                }
            peers.append({"id": "%064x" % rng.getrandbits(256), "durable": rng.random() < 0.6,
                          "offer": offer})
        replicas = rng.randint(0, 5)
        cases.append({"chunk": chunk, "peers": peers, "replicas": replicas,
                      "expected": place(chunk, peers, replicas)})
    print(json.dumps(cases, separators=(",", ":")))


if __name__ == "__main__":
    main()
