#!/usr/bin/env python3
"""GET /api/tunnels of the management console over 1,000 tunnels, against the bare http_hello
rate, in one run on loopback: rounds alternate the two, and the medians and their ratio are
printed.

  bench/mgmt_tunnels.py [--build build] [--rounds 3] [--seconds 10] [--threads 2] [--connections 32] [--tunnels 1000]

Needs `cmake --build build --target http_hello mgmt_tunnels` and wrk on PATH (Debian package wrk).
"""
import argparse
import re
import socket
import statistics
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def wrk(url, seconds, threads, connections):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return rps, float(p99.group(1)) * scale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--tunnels", type=int, default=1000)
    args = ap.parse_args()
    bin_dir = f"{args.build}/bench"
    hello_port, mgmt_port = free_port(), free_port()
    procs = [
        subprocess.Popen([f"{bin_dir}/http_hello", "--listen", f"127.0.0.1:{hello_port}",
                          "--threads", str(args.threads)]),
        subprocess.Popen([f"{bin_dir}/mgmt_tunnels", "--listen", f"127.0.0.1:{mgmt_port}",
                          "--threads", str(args.threads), "--tunnels", str(args.tunnels)]),
    ]
    try:
        wait_port(hello_port)
        wait_port(mgmt_port)
        mgmt_url = f"http://127.0.0.1:{mgmt_port}/api/tunnels"
        body = urllib.request.urlopen(mgmt_url, timeout=30).read()
        print(f"GET /api/tunnels: {len(body)} bytes for {args.tunnels} tunnels")
        results = {"http_hello": [], "mgmt_tunnels": []}
        for _ in range(args.rounds):
            results["http_hello"].append(wrk(f"http://127.0.0.1:{hello_port}/", args.seconds, args.threads,
                                             args.connections))
            results["mgmt_tunnels"].append(wrk(mgmt_url, args.seconds, args.threads, args.connections))
        med = {k: (statistics.median(r for r, _ in v), statistics.median(p for _, p in v)) for k, v in results.items()}
        for k, (rps, p99) in med.items():
            print(f"{k:14s} {rps:12.1f} req/s   p99 {p99:8.2f} ms")
        print(f"ratio mgmt_tunnels / http_hello: {med['mgmt_tunnels'][0] / med['http_hello'][0]:.5f}")
        print(f"tunnel views per second: {med['mgmt_tunnels'][0] * args.tunnels:.0f}")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
