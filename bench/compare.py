#!/usr/bin/env python3
"""Runs the benchmark programs side by side with a direct connection, HAProxy in TCP mode and
nginx (also as a reverse proxy), in one run on loopback, alternating direct/peer/ours in each
round, and prints medians.

  bench/compare.py [--build build] [--rounds 3] [--seconds 10] [--threads 4] [--only relay,tls,http,idle,sni,revproxy]

Needs `make bench`, and haproxy, nginx and wrk on PATH (Debian packages haproxy, nginx, wrk).
"""
import argparse
import contextlib
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


TW_REUSE_DELAY = "/proc/sys/net/ipv4/tcp_tw_reuse_delay"


@contextlib.contextmanager
def quick_port_reuse():
    """For connection-rate runs: every connection here leaves a TIME_WAIT socket on one
    address pair, and the kernel reuses such a port for a new connect only a second later
    (tcp_tw_reuse_delay), which caps every peer at about 28,000 ports a second and measures
    that cap instead of the peers. Where it can (root), this lowers the delay to 1 ms for the
    run and puts it back after; elsewhere it says that the rates may stand at the cap."""
    try:
        with open(TW_REUSE_DELAY) as f:
            before = f.read().strip()
        with open(TW_REUSE_DELAY, "w") as f:
            f.write("1")
    except OSError:
        print(f"note: cannot lower {TW_REUSE_DELAY}; connection rates may stand at the kernel's cap on reused ports",
              file=sys.stderr)
        yield
        return
    try:
        yield
    finally:
        with open(TW_REUSE_DELAY, "w") as f:
            f.write(before)


def rotated(items, r):
    """items in round r's order: each takes each place in turn, so none always runs after the
    others have filled the kernel's tables."""
    k = r % len(items)
    return items[k:] + items[:k]


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, port=None, **kw):
        p = subprocess.Popen(args, preexec_fn=raise_limit, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        if port:
            wait_port(port)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []


def stream(bin_dir, port, streams, seconds, ca=None):
    args = [f"{bin_dir}/stream", "--send", f"127.0.0.1:{port}", "--streams", str(streams), "--seconds", str(seconds)]
    if ca:
        args += ["--tls-ca", ca]
    out = subprocess.run(args, check=True, capture_output=True, text=True, preexec_fn=raise_limit).stdout
    return float(re.search(r"Gbit/s ([0-9.]+)", out).group(1))


def wrk(port, threads, connections, seconds):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}/"], check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    m = re.search(r"99%\s+([0-9.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return rps, p99


def sni_load(bin_dir, mode, port, seconds, workers=32):
    args = [f"{bin_dir}/sni_load", f"--{mode}", f"127.0.0.1:{port}", "--name", SNI_NAME, "--seconds", str(seconds)]
    if mode == "conns":
        args += ["--workers", str(workers)]
    out = subprocess.run(args, check=True, capture_output=True, text=True, preexec_fn=raise_limit).stdout
    m = re.search(r"failed (\d+)", out)
    if m and int(m.group(1)) > 0:
        raise RuntimeError(f"sni_load: failures: {out}")
    return float(re.search(r"(?:Gbit/s|conn/s) ([0-9.]+)", out).group(1))


SNI_NAME = "bench.example.test"


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def idle_cost(port, pids, n):
    """KiB of server memory per idle keep-alive connection, over n connections."""
    raise_limit()
    before = rss_kib(pids)
    socks = []
    request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    for s in socks:
        got = b""
        while b"hello" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed before the answer")
            got += chunk
    time.sleep(1.0)
    after = rss_kib(pids)
    for s in socks:
        s.close()
    return (after - before) / n


def haproxy_head(threads):
    """The global and default sections of every HAProxy configuration here: TCP mode."""
    return f"""global
  nbthread {threads}
  maxconn 5000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
"""


def haproxy_sni(threads, port, sink):
    """HAProxy routing by the ClientHello's server name to the sink, as the routing proxy does."""
    return haproxy_head(threads) + f"""frontend sni
  bind 127.0.0.1:{port}
  tcp-request inspect-delay 5s
  tcp-request content accept if {{ req_ssl_hello_type 1 }}
  use_backend sink if {{ req_ssl_sni -i {SNI_NAME} }}
  option splice-request
  option splice-response
backend sink
  server s 127.0.0.1:{sink}
"""


def nginx_conf(tmp, workers, body):
    """An nginx configuration with `workers` worker processes whose http block holds `body`;
    everything it writes stays under tmp."""
    return f"""worker_processes {workers};
worker_rlimit_nofile 30000;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
daemon off;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
{body}}}
"""


def nginx_reverse_proxy(port, target):
    """nginx as the reverse proxy a user would set up in front of one web server: HTTP/1.1 with
    a pool of kept-alive connections to it, and the forwarding fields our proxy sets."""
    return f"""  upstream target {{
    server 127.0.0.1:{target};
    keepalive 128;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://target;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1:{target};
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $host;
      proxy_set_header X-Forwarded-Proto $scheme;
    }}
  }}
"""


def median(xs):
    return statistics.median(xs)


def report(heading, results, ratios):
    """Prints every figure with the median of its rounds, then each ratio (a, b) of medians that
    both have figures."""
    print(heading)
    for name, xs in results.items():
        print(f"  {name:28s} {median(xs):12.2f}   {' '.join(f'{x:.2f}' for x in xs)}")
    for a, b in ratios:
        if a in results and b in results:
            print(f"  {a} / {b}: {median(results[a]) / median(results[b]):.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--only", default="relay,tls,http,idle,sni,revproxy")
    ap.add_argument("--workers", type=int, default=32, help="connecting threads for the connection rate")
    args = ap.parse_args()
    only = set(args.only.split(","))
    bin_dir = os.path.join(args.build, "bench")
    t = args.threads
    tmp = tempfile.mkdtemp(prefix="brinmor-bench-")
    cert, key, pem = f"{tmp}/cert.pem", f"{tmp}/key.pem", f"{tmp}/both.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    with open(pem, "w") as f:
        f.write(open(cert).read() + open(key).read())

    procs = Procs()
    results = {}

    def note(name, value):
        results.setdefault(name, []).append(value)

    try:
        if only & {"relay", "tls"}:
            sink, tls_sink = free_port(), free_port()
            relay, tls_relay, hap, tls_hap = free_port(), free_port(), free_port(), free_port()
            procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{sink}", "--threads", str(t)], sink)
            procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{tls_sink}", "--threads", str(t),
                         "--tls-cert", cert, "--tls-key", key], tls_sink)
            procs.start([f"{bin_dir}/relay", "--listen", f"127.0.0.1:{relay}", "--target", f"127.0.0.1:{sink}",
                         "--threads", str(t)], relay)
            procs.start([f"{bin_dir}/relay", "--listen", f"127.0.0.1:{tls_relay}", "--target",
                         f"127.0.0.1:{tls_sink}", "--threads", str(t), "--tls-cert", cert, "--tls-key", key], tls_relay)
            cfg = f"{tmp}/haproxy.cfg"
            with open(cfg, "w") as f:
                # Splicing both ways between the plain sockets, as a user relaying bulk sets it
                # (option splice-auto never splices here; the TLS side has nothing to splice).
                f.write(haproxy_head(t) + f"""frontend plain
  bind 127.0.0.1:{hap}
  option splice-request
  option splice-response
  default_backend plain
backend plain
  server s 127.0.0.1:{sink}
frontend tls
  bind 127.0.0.1:{tls_hap} ssl crt {pem}
  default_backend tls
backend tls
  server s 127.0.0.1:{tls_sink} ssl ca-file {cert} verify required
""")
            procs.start(["haproxy", "-f", cfg], hap)
            wait_port(tls_hap)
            for r in range(args.rounds):
                for streams in (1, 8):
                    if "relay" in only:
                        note(f"direct {streams}", stream(bin_dir, sink, streams, args.seconds))
                        note(f"haproxy {streams}", stream(bin_dir, hap, streams, args.seconds))
                        note(f"relay {streams}", stream(bin_dir, relay, streams, args.seconds))
                    if "tls" in only:
                        note(f"haproxy tls {streams}", stream(bin_dir, tls_hap, streams, args.seconds, cert))
                        note(f"relay tls {streams}", stream(bin_dir, tls_relay, streams, args.seconds, cert))
                print(f"round {r + 1} done", file=sys.stderr)
            procs.stop()

        if "sni" in only:
            # The routing proxy against HAProxy's server-name routing, both in front of one sink;
            # the client sends a ClientHello for the route's name, then its bytes (throughput) or
            # its end (connection rate).
            # Each peer has a sink of its own: a run's TIME_WAIT sockets towards its sink then
            # never stand in the way of the next peer's connections to its sink.
            sinks = {name: free_port() for name in ("direct", "haproxy", "proxy")}
            for port in sinks.values():
                procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{port}", "--threads", str(t)], port)
            sink, ours, hap = sinks["direct"], free_port(), free_port()
            procs.start([f"{bin_dir}/sni_proxy", "--listen", f"127.0.0.1:{ours}", "--route",
                         f"{SNI_NAME}=127.0.0.1:{sinks['proxy']}", "--threads", str(t)], ours)
            cfg = f"{tmp}/haproxy-sni.cfg"
            with open(cfg, "w") as f:
                f.write(haproxy_sni(t, hap, sinks["haproxy"]))
            procs.start(["haproxy", "-f", cfg], hap)
            peers = [("sni direct", sink), ("sni haproxy", hap), ("sni proxy", ours)]
            for r in range(args.rounds):
                for name, port in rotated(peers, r):
                    note(f"{name} 1", sni_load(bin_dir, "send", port, args.seconds))
                with quick_port_reuse():
                    for name, port in rotated(peers, r):
                        note(f"{name} conn/s", sni_load(bin_dir, "conns", port, args.seconds, args.workers))
                print(f"sni round {r + 1} done", file=sys.stderr)
            procs.stop()

        if "revproxy" in only:
            # The reverse-proxy server type and nginx as a reverse proxy, each in front of the same
            # http_hello, against http_hello reached directly; keep-alive on both sides.
            hello, ours, theirs = free_port(), free_port(), free_port()
            procs.start([f"{bin_dir}/http_hello", "--listen", f"127.0.0.1:{hello}", "--threads", str(t)], hello)
            procs.start([f"{bin_dir}/revproxy", "--listen", f"127.0.0.1:{ours}", "--target",
                         f"http://127.0.0.1:{hello}", "--threads", str(t)], ours)
            conf = f"{tmp}/nginx-proxy.conf"
            with open(conf, "w") as f:
                f.write(nginx_conf(tmp, t, nginx_reverse_proxy(theirs, hello)))
            procs.start(["nginx", "-c", conf, "-p", tmp], theirs)
            for r in range(args.rounds):
                for name, port in (("direct", hello), ("nginx proxy", theirs), ("revproxy", ours)):
                    rps, p99 = wrk(port, t, 64, args.seconds)
                    note(f"{name} rps", rps)
                    note(f"{name} p99 ms", p99)
                print(f"revproxy round {r + 1} done", file=sys.stderr)
            procs.stop()

        if only & {"http", "idle"}:
            ours, theirs = free_port(), free_port()
            hello = procs.start([f"{bin_dir}/http_hello", "--listen", f"127.0.0.1:{ours}", "--threads", str(t)], ours)
            conf = f"{tmp}/nginx.conf"
            with open(conf, "w") as f:
                f.write(nginx_conf(tmp, t, f"""  server {{
    listen 127.0.0.1:{theirs};
    location / {{ default_type text/plain; return 200 "hello"; }}
  }}
"""))
            nginx = procs.start(["nginx", "-c", conf, "-p", tmp], theirs)
            if "http" in only:
                for r in range(args.rounds):
                    rps, p99 = wrk(theirs, t, 64, args.seconds)
                    note("nginx rps", rps)
                    note("nginx p99 ms", p99)
                    rps, p99 = wrk(ours, t, 64, args.seconds)
                    note("http_hello rps", rps)
                    note("http_hello p99 ms", p99)
                    print(f"http round {r + 1} done", file=sys.stderr)
            if "idle" in only:
                note("nginx idle KiB/conn", idle_cost(theirs, [nginx.pid] + children(nginx.pid), args.idle))
                note("http_hello idle KiB/conn", idle_cost(ours, [hello.pid], args.idle))
            procs.stop()
    finally:
        procs.stop()

    ratios = []
    for s in (1, 8):
        ratios += [(f"relay {s}", f"direct {s}"), (f"relay {s}", f"haproxy {s}"),
                   (f"relay tls {s}", f"haproxy tls {s}")]
    ratios += [("sni proxy 1", "sni direct 1"), ("sni proxy 1", "sni haproxy 1"),
               ("sni proxy conn/s", "sni haproxy conn/s"), ("sni proxy conn/s", "sni direct conn/s"),
               ("http_hello rps", "nginx rps"), ("http_hello p99 ms", "nginx p99 ms"),
               ("revproxy rps", "direct rps"), ("nginx proxy rps", "direct rps"), ("revproxy rps", "nginx proxy rps"),
               ("revproxy p99 ms", "direct p99 ms"), ("nginx proxy p99 ms", "direct p99 ms"),
               ("revproxy p99 ms", "nginx proxy p99 ms")]
    report(f"medians of {args.rounds} alternating rounds, {args.seconds} s each, {t} threads", results, ratios)

if __name__ == "__main__":
    main()
