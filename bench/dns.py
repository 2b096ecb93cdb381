#!/usr/bin/env python3
"""dnsperf against our embedded DNS server (bench/dns_server) and against NSD, with one zone of the
same records, in the same run, over UDP and over DNS over TLS: queries per second, median and p99
latency. Each round runs NSD and ours one after another per transport, so that noise from other
work on the machine falls on both alike; the medians of the rounds are printed last.

  bench/dns.py [--build build] [--rounds 3] [--seconds 5] [--threads 4] [--outstanding 100]
               [--nsd-servers 4]
  bench/dns.py --tunnels 1000 [--few 10] [--cache-ttl 2] [--rounds 3] ...

With --tunnels N it compares our server with the tunnel records of N tunnels against the same
server with --few tunnels (no NSD): the queries ask for the tunnels' MX and TXT records spread over
every tunnel, the records are built again every --cache-ttl seconds during the run, and at the end
a change of one tunnel's record is timed from the change to the first answer that shows it.

Needs `make bench` and, for measuring only (not build dependencies): apt-get install dnsperf nsd.
NSD runs from a throw-away configuration and zone in a temporary folder, on loopback, with
--nsd-servers server processes against as many event loops of ours, with
response rate limiting off (it would otherwise drop most of a benchmark's answers). dnsperf runs
--threads threads with as many clients; the latencies come from its per-query lines (-v).
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, Procs, free_port, median, wait_port  # noqa: E402

# The zone both servers answer; bench/dns_server.cc holds the same records.
ZONE = """$ORIGIN bench.test.
$TTL 300
@ 3600 IN SOA ns.bench.test. admin.bench.test. 1 3600 600 86400 300
@ 3600 IN NS ns.bench.test.
ns 3600 IN A 192.0.2.53
www IN A 192.0.2.10
www IN AAAA 2001:db8::10
mail IN A 192.0.2.25
@ IN MX 10 mail.bench.test.
txt IN TXT "v=bench1 the record for dnsperf"
"""

QUERIES = """www.bench.test A
www.bench.test AAAA
mail.bench.test A
bench.test MX
txt.bench.test TXT
bench.test SOA
www.bench.test A
txt.bench.test TXT
"""


def nsd_conf(tmp, udp_port, tls_port, cert, key, servers):
    return f"""server:
  ip-address: 127.0.0.1@{udp_port}
  ip-address: 127.0.0.1@{tls_port}
  tls-port: {tls_port}
  tls-service-key: {key}
  tls-service-pem: {cert}
  server-count: {servers}
  username: ""
  chroot: ""
  zonesdir: {tmp}
  database: ""
  pidfile: {tmp}/nsd.pid
  xfrdfile: {tmp}/xfrd.state
  zonelistfile: {tmp}/zone.list
  logfile: {tmp}/nsd.log
  verbosity: 0
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: bench.test
  zonefile: bench.test.zone
"""


def wait_udp(port, timeout=10.0):
    # A query for www.bench.test A, id 1, until an answer comes.
    q = b"\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x05bench\x04test\x00\x00\x01\x00\x01"
    end = time.time() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.time() < end:
            s.sendto(q, ("127.0.0.1", port))
            try:
                if s.recv(512)[:2] == b"\x00\x01":
                    return
            except socket.timeout:
                pass
    raise SystemExit(f"nothing answers on udp port {port}")


def dnsperf(mode, port, queries, threads, outstanding, seconds):
    args = ["dnsperf", "-v", "-m", mode, "-s", "127.0.0.1", "-p", str(port), "-d", queries, "-T", str(threads),
            "-c", str(threads), "-q", str(outstanding), "-l", str(seconds)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    qps = float(re.search(r"Queries per second:\s+([0-9.]+)", out).group(1))
    lost = int(re.search(r"Queries lost:\s+([0-9]+)", out).group(1))
    lat = sorted(float(m.group(1)) for m in re.finditer(r"^> \S+ \S+ \S+ ([0-9.]+)$", out, re.M))
    if not lat:
        raise SystemExit(f"dnsperf {mode} on port {port}: no answers")
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    return qps, statistics.median(lat) * 1e6, p99 * 1e6, lost


def tunnel_queries(count, lines=1000):
    out = []
    for k in range(lines):
        i = k % count
        out.append(f"t{i}.bench.test MX" if k % 2 == 0 else f"_info.t{i}.bench.test TXT")
    return "\n".join(out) + "\n"


def txt_query(name, qid):
    q = qid.to_bytes(2, "big") + b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00\x00\x10\x00\x01"


def ask_udp(port, name, qid=7, timeout=2.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(txt_query(name, qid), ("127.0.0.1", port))
        return s.recv(4096)


def run_tunnels(a, server, tmp, procs, cert, key):
    change = f"{tmp}/change.txt"
    with open(change, "w") as f:
        f.write("v=before")
    servers = {}
    for name, count in (("few", a.few), ("many", a.tunnels)):
        udp, tls = free_port(), free_port()
        args = [server, "--listen-dns", f"127.0.0.1:{udp}", "--listen-tls", f"127.0.0.1:{tls}", "--tls-cert", cert,
                "--tls-key", key, "--tunnels", str(count), "--cache-ttl", str(a.cache_ttl)]
        if name == "many":
            args += ["--change-file", change]
        procs.start(args)
        servers[name] = (count, udp, tls)
    for _, udp, tls in servers.values():
        wait_udp(udp)
        wait_port(tls)
    # The first question for a tunnel name builds the records: its time is one build's.
    builds = {}
    for name, (count, udp, _) in servers.items():
        time.sleep(a.cache_ttl + 0.1)
        t0 = time.monotonic()
        ask_udp(udp, "_info.t1.bench.test")
        builds[name] = (time.monotonic() - t0) * 1e3
    results = {}
    for r in range(a.rounds):
        for mode in ("udp", "dot"):
            for name, (count, udp, tls) in servers.items():
                queries = f"{tmp}/queries-{name}.txt"
                with open(queries, "w") as f:
                    f.write(tunnel_queries(count))
                got = dnsperf(mode, udp if mode == "udp" else tls, queries, a.threads, a.outstanding, a.seconds)
                results.setdefault((mode, name), []).append(got)
                print(f"round {r + 1} {mode:3} {count:5} tunnels: {got[0]:10.0f} q/s  median {got[1]:7.0f} us  "
                      f"p99 {got[2]:7.0f} us  lost {got[3]}", flush=True)
    # A change of tunnel 0's record, timed until an answer shows it.
    _, udp, _ = servers["many"]
    with open(change, "w") as f:
        f.write("v=after")
    t0 = time.monotonic()
    seen = None
    while time.monotonic() - t0 < a.cache_ttl * 3 + 5:
        if b"v=after" in ask_udp(udp, "_info.t0.bench.test"):
            seen = time.monotonic() - t0
            break
        time.sleep(0.01)
    print()
    print(f"medians of {a.rounds} rounds of {a.seconds} s, dnsperf -T {a.threads} -c {a.threads} "
          f"-q {a.outstanding}; records rebuilt every {a.cache_ttl} s")
    print(f"| transport | {a.few} tunnels q/s | {a.tunnels} tunnels q/s | ratio | {a.few}: median / p99 (us) "
          f"| {a.tunnels}: median / p99 (us) |")
    print("|---|---|---|---|---|---|")
    for mode in ("udp", "dot"):
        f_ = [median([x[i] for x in results[(mode, "few")]]) for i in range(3)]
        m_ = [median([x[i] for x in results[(mode, "many")]]) for i in range(3)]
        print(f"| {mode} | {f_[0]:.0f} | {m_[0]:.0f} | {m_[0] / f_[0]:.2f} | {f_[1]:.0f} / {f_[2]:.0f} "
              f"| {m_[1]:.0f} / {m_[2]:.0f} |")
    print()
    print(f"first answer (one build): {a.few} tunnels {builds['few']:.1f} ms, {a.tunnels} tunnels "
          f"{builds['many']:.1f} ms")
    if seen is None:
        print("the change was not answered")
    else:
        print(f"a change of one of {a.tunnels} tunnels was answered {seen:.2f} s after it was made "
              f"(lifetime {a.cache_ttl} s: within one rebuild: {'yes' if seen <= a.cache_ttl + 0.5 else 'no'})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--outstanding", type=int, default=100)
    ap.add_argument("--nsd-servers", type=int, default=4)
    ap.add_argument("--tunnels", type=int, default=0)
    ap.add_argument("--few", type=int, default=10)
    ap.add_argument("--cache-ttl", type=float, default=2.0)
    a = ap.parse_args()
    for tool in ("dnsperf", "nsd", "openssl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            raise SystemExit(f"{tool} is missing: apt-get install dnsperf nsd")
    server = os.path.join(a.build, "bench", "dns_server")
    if not os.path.exists(server):
        raise SystemExit(f"{server} is missing: make bench")

    tmp = tempfile.mkdtemp(prefix="dns-bench-")
    procs = Procs()
    try:
        cert, key = f"{tmp}/cert.pem", f"{tmp}/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=bench.test", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        if a.tunnels:
            run_tunnels(a, server, tmp, procs, cert, key)
            return
        with open(f"{tmp}/bench.test.zone", "w") as f:
            f.write(ZONE)
        queries = f"{tmp}/queries.txt"
        with open(queries, "w") as f:
            f.write(QUERIES)
        nsd_udp, nsd_tls, our_udp, our_tls = free_port(), free_port(), free_port(), free_port()
        with open(f"{tmp}/nsd.conf", "w") as f:
            f.write(nsd_conf(tmp, nsd_udp, nsd_tls, cert, key, a.nsd_servers))
        nsd = shutil.which("nsd") or "/usr/sbin/nsd"
        procs.start([nsd, "-d", "-c", f"{tmp}/nsd.conf"])
        # As many event loops as NSD has server processes: the same cores for both.
        procs.start([server, "--listen-dns", f"127.0.0.1:{our_udp}", "--listen-tls", f"127.0.0.1:{our_tls}",
                     "--tls-cert", cert, "--tls-key", key, "--threads", str(a.nsd_servers)])
        for port in (nsd_udp, our_udp):
            wait_udp(port)
        for port in (nsd_tls, our_tls):
            wait_port(port)

        results = {}
        for r in range(a.rounds):
            for mode, ports in (("udp", (nsd_udp, our_udp)), ("dot", (nsd_tls, our_tls))):
                for name, port in zip(("NSD", "ours"), ports):
                    got = dnsperf(mode, port, queries, a.threads, a.outstanding, a.seconds)
                    results.setdefault((mode, name), []).append(got)
                    print(f"round {r + 1} {mode:3} {name:4}: {got[0]:10.0f} q/s  median {got[1]:7.0f} us  "
                          f"p99 {got[2]:7.0f} us  lost {got[3]}", flush=True)
        print()
        print(f"medians of {a.rounds} rounds of {a.seconds} s, dnsperf -T {a.threads} -c {a.threads} "
              f"-q {a.outstanding}; NSD server-count {a.nsd_servers}")
        print("| transport | NSD q/s | ours q/s | ours / NSD | NSD median / p99 (us) | ours median / p99 (us) "
              "| p99 ours / NSD |")
        print("|---|---|---|---|---|---|---|")
        for mode in ("udp", "dot"):
            n = [median([x[i] for x in results[(mode, "NSD")]]) for i in range(3)]
            o = [median([x[i] for x in results[(mode, "ours")]]) for i in range(3)]
            print(f"| {mode} | {n[0]:.0f} | {o[0]:.0f} | {o[0] / n[0]:.2f} | {n[1]:.0f} / {n[2]:.0f} "
                  f"| {o[1]:.0f} / {o[2]:.0f} | {o[2] / n[2]:.2f} |")
    finally:
        procs.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
