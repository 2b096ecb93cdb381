#!/usr/bin/env python3
"""What one routed connection costs the routing proxy: CPU time, context switches and system
calls per connection, counted by `perf stat` on the proxy process while `sni_load --conns`
drives it, for one or more proxy binaries (and HAProxy's server-name routing) in alternating
rounds, so that the load of other work on the machine falls on all of them alike.

  bench/conn_cost.py [--build build] [--proxy NAME=PATH ...] [--haproxy] [--rounds 3]
                     [--seconds 4] [--threads 4] [--workers 32]

System call counts do not depend on the machine's load; CPU time per connection does, less than
the connection rate does. The rate here is a rate under `perf` with each proxy freshly started;
compare.py, with long-running proxies and nothing attached, gives the rate of record. Needs `make bench` and perf (Debian package linux-perf); tracepoints
(raw_syscalls) need root or a low perf_event_paranoid.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, SNI_NAME, Procs, free_port, haproxy_sni, quick_port_reuse, raise_limit, rotated  # noqa: E402

EVENTS = ["task-clock", "context-switches", "raw_syscalls:sys_enter", "syscalls:sys_enter_setsockopt",
          "syscalls:sys_enter_pipe2", "syscalls:sys_enter_fcntl", "syscalls:sys_enter_futex",
          "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_epoll_ctl", "syscalls:sys_enter_accept4"]
SHORT = {"task-clock": "cpu_us", "context-switches": "cs", "raw_syscalls:sys_enter": "syscalls",
         "syscalls:sys_enter_setsockopt": "setsockopt", "syscalls:sys_enter_pipe2": "pipe2",
         "syscalls:sys_enter_fcntl": "fcntl", "syscalls:sys_enter_futex": "futex",
         "syscalls:sys_enter_epoll_wait": "epoll_wait", "syscalls:sys_enter_epoll_ctl": "epoll_ctl",
         "syscalls:sys_enter_accept4": "accept4"}


def load():
    return os.getloadavg()[0]


def measure(bin_dir, pid, port, seconds, workers, tmp):
    """Connections per second and the counters per connection of process pid."""
    out = f"{tmp}/perf.csv"
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", ",".join(EVENTS), "-p", str(pid), "-o", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        run = subprocess.run([f"{bin_dir}/sni_load", "--conns", f"127.0.0.1:{port}", "--name", SNI_NAME,
                              "--seconds", str(seconds), "--workers", str(workers)],
                             check=True, capture_output=True, text=True, preexec_fn=raise_limit).stdout
    finally:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=10)
    fields = run.split()
    elapsed, rate = float(fields[fields.index("seconds") + 1]), float(fields[fields.index("conn/s") + 1])
    if int(fields[fields.index("failed") + 1]) > 0:
        raise RuntimeError(f"sni_load: failures: {run}")
    conns = rate * elapsed
    per = {"conn/s": rate}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 3 or parts[2] not in SHORT:
                continue
            try:
                value = float(parts[0])
            except ValueError:
                continue
            if parts[2] == "task-clock":
                value *= 1000.0  # msec -> usec
            per[SHORT[parts[2]]] = value / conns
    return per


def run_rounds(args, bin_dir, subjects, sinks, tmp, results):
    """Each round runs every subject once, in an order that moves on by one each round."""
    t = args.threads
    for r in range(args.rounds):
        for name, path in rotated(subjects, r):
            port, sink = free_port(), sinks[name]
            one = Procs()
            if path is None:
                cfg = f"{tmp}/haproxy.cfg"
                with open(cfg, "w") as f:
                    f.write(haproxy_sni(t, port, sink))
                p = one.start(["haproxy", "-f", cfg], port)
            else:
                p = one.start([path, "--listen", f"127.0.0.1:{port}", "--route",
                               f"{SNI_NAME}=127.0.0.1:{sink}", "--threads", str(t)], port)
            try:
                before = load()
                per = measure(bin_dir, p.pid, port, args.seconds, args.workers, tmp)
                per["load"] = (before + load()) / 2
            finally:
                one.stop()
            results[name].append(per)
            print(f"round {r + 1} {name}: " + " ".join(f"{k} {v:.2f}" for k, v in per.items()), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--proxy", action="append", default=[], help="NAME=PATH of a sni_proxy binary")
    ap.add_argument("--haproxy", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=32)
    args = ap.parse_args()
    bin_dir = os.path.join(args.build, "bench")
    subjects = [tuple(p.split("=", 1)) for p in args.proxy] or [("ours", f"{bin_dir}/sni_proxy")]
    if args.haproxy:
        subjects.append(("haproxy", None))
    t = args.threads
    results = {name: [] for name, _ in subjects}
    procs = Procs()
    with tempfile.TemporaryDirectory() as tmp:
        # A sink per subject, so that one subject's TIME_WAIT sockets towards its sink never
        # stand in the way of the next one's connections.
        sinks = {name: free_port() for name, _ in subjects}
        for port in sinks.values():
            procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{port}", "--threads", str(t)], port)
        try:
            with quick_port_reuse():
                run_rounds(args, bin_dir, subjects, sinks, tmp, results)
        finally:
            procs.stop()
    keys = ["conn/s", "cpu_us", "cs", "syscalls", "setsockopt", "pipe2", "fcntl", "futex", "epoll_wait", "epoll_ctl",
            "accept4", "load"]
    print("\nmedians per connection (conn/s: rate; load: load average during the runs)")
    print(f"{'':10}" + "".join(f"{k:>11}" for k in keys))
    for name, _ in subjects:
        row = [statistics.median(x.get(k, 0.0) for x in results[name]) for k in keys]
        print(f"{name:10}" + "".join(f"{v:11.2f}" for v in row))


if __name__ == "__main__":
    main()
