#!/usr/bin/env python3
"""Postfix's smtp-source against our SMTP engine with a discarding backend (bench/smtp_engine)
and against Postfix's smtp-sink, in the same run (the engine twice: "engine" runs the quick
session calls on its loops and Data on its session threads, "engine-pool" runs every session
call on the session threads): messages of 10 KiB over 1 and 32 parallel
sessions that stay connected (-d), messages per second and the server's CPU time per message
(user and system, from /proc). Each round runs both servers one after the other per session
count, in turn first, so that noise from other work on the machine falls on both alike; the
medians of the rounds are printed last, with the load average beside them.

  bench/smtp.py [--build build] [--rounds 3] [--messages 20000] [--loops 4] [--session-threads 8]

Needs `make bench` and, for measuring only: DEBIAN_FRONTEND=noninteractive apt-get install -y
postfix (its tools are in /usr/sbin; it is not started as a mail system). smtp-sink runs as
`nobody` when started by root, as it requires.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, Procs, free_port, median, rotated  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def source(port, sessions, messages):
    args = ["/usr/sbin/smtp-source", "-s", str(sessions), "-m", str(messages), "-l", "10240", "-d",
            "-f", "sender@bench.test", "-t", "rcpt@bench.test", f"127.0.0.1:{port}"]
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--loops", type=int, default=4)
    ap.add_argument("--session-threads", type=int, default=8)
    a = ap.parse_args()
    for tool in ("/usr/sbin/smtp-source", "/usr/sbin/smtp-sink"):
        if not os.path.exists(tool):
            sys.exit(f"{tool} is missing: apt-get install postfix")
    procs = Procs()
    try:
        ours_port, sink_port = free_port(), free_port()
        pool_port = free_port()
        engine = [os.path.join(a.build, "bench", "smtp_engine"), "--loops", str(a.loops), "--session-threads",
                  str(a.session_threads)]
        ours = procs.start(engine + ["--listen", f"127.0.0.1:{ours_port}"], port=ours_port)
        pool = procs.start(engine + ["--listen", f"127.0.0.1:{pool_port}", "--blocking-calls"], port=pool_port)
        sink_args = ["/usr/sbin/smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) + \
            [f"127.0.0.1:{sink_port}", "1000"]
        sink = procs.start(sink_args, port=sink_port)
        servers = [("engine", ours, ours_port), ("engine-pool", pool, pool_port), ("smtp-sink", sink, sink_port)]
        rate, cpu = {}, {}
        for r in range(a.rounds):
            for sessions in (1, 32):
                # One session is slow; fewer messages keep the round short.
                messages = a.messages if sessions > 1 else max(a.messages // 4, 1)
                for name, proc, port in rotated(servers, r):
                    before = cpu_seconds(proc.pid)
                    wall = source(port, sessions, messages)
                    used = cpu_seconds(proc.pid) - before
                    key = f"{name} s={sessions}"
                    rate.setdefault(key, []).append(messages / wall)
                    cpu.setdefault(key, []).append(used / messages * 1e6)
                    print(f"round {r + 1} {key:18s} {messages / wall:10.0f} msg/s {used / messages * 1e6:8.1f} us CPU/msg",
                          flush=True)
        print(f"\nmedians of {a.rounds} rounds (10 KiB messages; engine with {a.loops} loops, "
              f"{a.session_threads} session threads)")
        for key in rate:
            print(f"  {key:18s} {median(rate[key]):10.0f} msg/s {median(cpu[key]):8.1f} us CPU/msg")
        for ours_name in ("engine", "engine-pool"):
            for sessions in (1, 32):
                e, s = f"{ours_name} s={sessions}", f"smtp-sink s={sessions}"
                print(f"  {ours_name} / smtp-sink at {sessions:2d} sessions: rate {median(rate[e]) / median(rate[s]):.2f}, "
                      f"CPU per message {median(cpu[e]) / median(cpu[s]):.2f}")
        print("  " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        procs.stop()


if __name__ == "__main__":
    main()
