#!/usr/bin/env python3
"""How long the agent takes from a container's start event to its tunnel carrying traffic, and
from its die event to the tunnel's end, for 1 and 100 containers, on loopback with the real
`brinmor server` and `brinmor agent`.

  bench/docker_discovery.py [--build build] [--rounds 3] [--counts 1,100] [--keep]

The Docker Engine is a fake of our own on a Unix socket (the version, list, inspect and events
routes the agent uses). Each container is labelled for a tcp tunnel and publishes port 443 on the
host port of one TLS echo service (`stream --sink --echo`), so every tunnel reaches that service
under its own name. A round sends N start events at once, then probes every name through the
server's traffic listener (a TLS handshake and a 64-byte round trip on a fresh connection, every
10 ms) until each answers; then it sends N die events and probes until no name answers. It prints
the time until the first and the last container of the round, and the median of the rounds.
Needs `make bench`.
"""
import argparse
import json
import os
import queue
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, Procs, free_port, median, raise_limit, wait_port  # noqa: E402
from tunnel import PRINCIPAL, base_domain, certificate, server_yaml, write_token_file  # noqa: E402

API = "1.43"
ENABLE = "quarn.brinmor.enable"


class Engine:
    """The daemon's state: running containers and the open event streams."""

    def __init__(self):
        self.lock = threading.Lock()
        self.containers = {}  # id -> dict
        self.streams = []  # queues of event lines

    def publish(self, action, c):
        line = json.dumps({"status": action, "id": c["Id"], "Type": "container", "Action": action,
                           "Actor": {"ID": c["Id"], "Attributes": {"name": c["Name"][1:]}},
                           "time": int(time.time()), "timeNano": time.time_ns()}) + "\n"
        for q in self.streams:
            q.put(line)

    def start(self, containers):
        with self.lock:
            for c in containers:
                self.containers[c["Id"]] = c
                self.publish("start", c)

    def die(self, ids):
        with self.lock:
            for i in ids:
                c = self.containers.pop(i, None)
                if c:
                    self.publish("die", c)


def handler_for(engine):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Api-Version", API)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            path = urllib.parse.urlparse(self.path).path
            prefix = f"/v{API}"
            if path == "/version":
                return self.answer(200, {"ApiVersion": API, "Version": "bench"})
            if path == prefix + "/containers/json":
                with engine.lock:
                    listed = [{"Id": c["Id"], "Names": [c["Name"]], "Image": "bench", "Labels": c["Labels"],
                               "Ports": [{"PrivatePort": 443, "PublicPort": c["HostPort"], "Type": "tcp"}]}
                              for c in engine.containers.values()]
                return self.answer(200, listed)
            if path.startswith(prefix + "/containers/") and path.endswith("/json"):
                cid = path[len(prefix + "/containers/"):-len("/json")]
                with engine.lock:
                    c = engine.containers.get(cid)
                if not c:
                    return self.answer(404, {"message": f"No such container: {cid}"})
                return self.answer(200, {"Id": c["Id"], "Name": c["Name"],
                                         "Config": {"Image": "bench", "Labels": c["Labels"]},
                                         "NetworkSettings": {"Ports": {"443/tcp": [{"HostIp": "0.0.0.0",
                                                                                    "HostPort": str(c["HostPort"])}]},
                                                             "Networks": {"bridge": {}}}})
            if path == prefix + "/events":
                q = queue.Queue()
                with engine.lock:
                    engine.streams.append(q)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.flush()
                try:
                    while True:
                        line = q.get().encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                        self.wfile.flush()
                except OSError:
                    pass
                finally:
                    with engine.lock:
                        engine.streams.remove(q)
                return None
            return self.answer(404, {"message": "page not found"})

    return Handler


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("local", 0)


def probe(traffic, name, ctx):
    """True when a fresh TLS connection to name through the server echoes 64 bytes."""
    try:
        with socket.create_connection(("127.0.0.1", traffic), timeout=1) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as s:
                s.sendall(b"x" * 64)
                got = b""
                while len(got) < 64:
                    chunk = s.recv(64 - len(got))
                    if not chunk:
                        return False
                    got += chunk
                return True
    except (OSError, ssl.SSLError):
        return False


def until(names, traffic, ctx, want, start, timeout=120):
    """Seconds from start until each name's probe gives want; probes every 10 ms."""
    def one(name):
        end = start + timeout
        while time.monotonic() < end:
            if probe(traffic, name, ctx) == want:
                return time.monotonic() - start
            time.sleep(0.01)
        raise RuntimeError(f"{name} still {'down' if want else 'up'} after {timeout} s")
    with ThreadPoolExecutor(max_workers=min(32, len(names))) as pool:
        return sorted(pool.map(one, names))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--counts", default="1,100")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, configuration)")
    args = ap.parse_args()
    bin_dir = os.path.join(args.build, "bench")
    brinmor = os.path.join(args.build, "brinmor")
    tmp = tempfile.mkdtemp(prefix="brinmor-docker-bench-")
    base = base_domain(PRINCIPAL)
    local_cert, local_key = certificate(tmp, "local", f"DNS:*.{base}")
    control_cert, control_key = certificate(tmp, "control", "IP:127.0.0.1")
    token_file = f"{tmp}/token.json"
    write_token_file(token_file)
    echo, control, mgmt, traffic = free_port(), free_port(), free_port(), free_port()
    sock = f"{tmp}/docker.sock"
    with open(f"{tmp}/server.yaml", "w") as f:
        f.write(server_yaml(control, mgmt, traffic, control_cert, control_key))
    with open(f"{tmp}/agent.yaml", "w") as f:
        f.write(f"""log:
  level: warn
identity:
  token-file: {token_file}
shutdown-timeout: 5s
tunnel-defaults:
  endpoint: https://127.0.0.1:{control}/brinmor/tls
  tls-client:
    root-ca-file: {control_cert}
discovery:
  docker:
    - socket: unix://{sock}
""")
    engine = Engine()
    daemon = UnixServer(sock, handler_for(engine))
    threading.Thread(target=daemon.serve_forever, daemon=True).start()
    ctx = ssl.create_default_context(cafile=local_cert)
    procs = Procs()
    home = f"{tmp}/home"
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    results = {}
    load_at_start = os.getloadavg()
    try:
        procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{echo}", "--threads", "2", "--echo",
                     "--tls-cert", local_cert, "--tls-key", local_key], echo)
        logs = open(f"{tmp}/processes.log", "w")
        server = subprocess.Popen([brinmor, "server", "-c", f"{tmp}/server.yaml"], stdout=logs, stderr=logs, env=env,
                                  preexec_fn=raise_limit)
        procs.procs.append(server)
        wait_port(mgmt, 20)
        agent = subprocess.Popen([brinmor, "agent", "-c", f"{tmp}/agent.yaml"], stdout=logs, stderr=logs, env=env,
                                 preexec_fn=raise_limit)
        procs.procs.append(agent)
        deadline = time.time() + 30
        while not engine.streams:
            if time.time() > deadline:
                raise RuntimeError("the agent does not follow the fake Engine's events")
            time.sleep(0.05)
        serial = 0
        for r in range(args.rounds):
            for n in (int(x) for x in args.counts.split(",")):
                containers = []
                for _ in range(n):
                    serial += 1
                    containers.append({"Id": f"{serial:064x}", "Name": f"/c{serial}", "HostPort": echo,
                                       "Labels": {ENABLE: "true", "quarn.brinmor.tunnel.type": "tcp"}})
                names = [f"c{c['Name'][2:]}.{base}" for c in containers]
                start = time.monotonic()
                engine.start(containers)
                up = until(names, traffic, ctx, True, start)
                start = time.monotonic()
                engine.die([c["Id"] for c in containers])
                down = until(names, traffic, ctx, False, start)
                for label, times in (("start to traffic", up), ("die to end", down)):
                    results.setdefault((n, label, "first"), []).append(times[0])
                    results.setdefault((n, label, "last"), []).append(times[-1])
                print(f"round {r + 1}, {n} containers: start to traffic {up[0] * 1000:.0f} / {up[-1] * 1000:.0f} ms, "
                      f"die to end {down[0] * 1000:.0f} / {down[-1] * 1000:.0f} ms (first / last)", flush=True)
    finally:
        procs.stop()
        daemon.shutdown()
        if args.keep:
            print(f"kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print(f"\nload average at start {load_at_start[0]:.1f}, at end {os.getloadavg()[0]:.1f} "
          f"(on a shared machine, other work falls into these figures)")
    print(f"{'containers':>10} {'measure':<18} {'first ms':>9} {'last ms':>9}  (median of {args.rounds} rounds; probe "
          f"every 10 ms)")
    for n in (int(x) for x in args.counts.split(",")):
        for label in ("start to traffic", "die to end"):
            first = median(results[(n, label, "first")]) * 1000
            last = median(results[(n, label, "last")]) * 1000
            print(f"{n:>10} {label:<18} {first:>9.0f} {last:>9.0f}")


if __name__ == "__main__":
    main()
