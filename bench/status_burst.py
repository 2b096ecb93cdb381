#!/usr/bin/env python3
"""The agent's status file while a burst of tunnels connects: one agent with N tcp tunnels in its
own file (default 1,000) against one `brinmor server` on loopback. Counts the writes of the status
document (each is a rename into the status folder, seen through inotify), the shortest time
between two writes, the writes after every tunnel is up (none should follow: an unchanged document
is never written), and the CPU time the agent spent from its start until the document shows every
tunnel running and established.

  bench/status_burst.py [--build build] [--tunnels 1000] [--window-ms 200]

Needs only the `brinmor` binary (`make build`).
"""
import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import hmac
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, free_port, raise_limit  # noqa: E402

SECRET = "bench-shared-secret-of-the-status-bench-0123456789"
IN_MOVED_TO = 0x80


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint_token(subject):
    now = int(time.time())
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"iss": "https://issuer.example.com", "aud": "brinmor", "sub": subject,
                                "iat": now, "exp": now + 24 * 3600}).encode())
    signed = f"{head}.{claims}"
    sig = hmac.new(SECRET.encode(), signed.encode(), hashlib.sha256).digest()
    return f"{signed}.{b64url(sig)}"


class Renames:
    """The names renamed into a folder, with the time each was seen."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def poll(self, timeout):
        seen = []
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return seen
        now = time.monotonic()
        data = os.read(self.fd, 1 << 16)
        at = 0
        while at + 16 <= len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            if mask & IN_MOVED_TO and name.startswith("agent-") and name.endswith(".json"):
                seen.append((now, name))
        return seen


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def all_up(path, n):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return False
    tunnels = doc.get("tunnels", [])
    return len(tunnels) == n and all(t.get("state") == "running" and t.get("established") for t in tunnels)


def wait_ready(port, timeout):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if urllib.request.urlopen(f"http://127.0.0.1:{port}/health/ready", timeout=2).status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("the server is not ready")


def active_tunnels(mgmt):
    body = urllib.request.urlopen(f"http://127.0.0.1:{mgmt}/metrics", timeout=5).read().decode()
    return sum(float(m.group(1)) for m in re.finditer(r"^brinmor_tunnel_active(?:\{[^}]*\})? ([0-9.e+]+)$", body, re.M))


def burst(brinmor, tmp, n, disabled, timeout):
    """One agent's start with n tunnels: (seconds until the server holds them all, the agent's CPU
    seconds by then, the times of the document's writes until the document shows them all up, the
    writes in the 12 s after)."""
    control, mgmt, traffic, target = free_port(), free_port(), free_port(), free_port()
    status_dir = f"{tmp}/status.d"
    os.makedirs(status_dir, 0o700, exist_ok=True)
    with open(f"{tmp}/token.json", "w") as f:
        expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 24 * 3600))
        json.dump({"access_token": mint_token("bench"), "token_type": "Bearer", "expiry": expiry}, f)
    os.chmod(f"{tmp}/token.json", 0o600)
    with open(f"{tmp}/server.yaml", "w") as f:
        f.write(f"""control:
  listen-address: 127.0.0.1:{control}
  drain-delay: 0s
management:
  listen-address: 127.0.0.1:{mgmt}
  enable-prometheus-metrics: true
brinmor:
  defaults:
    default-domain: tunnels.example.com
    authorisation:
      default-allow-all: true
    jwt-validators:
      - issuer: https://issuer.example.com
        hmac_secret: {SECRET}
        allow_insecure_hmac: true
        audiences: [brinmor]
  services:
    - service-type: tls
      listen-address: 127.0.0.1:{traffic}
      rate-limiter:
        requests-per-second: 100000
        burst: 100000
""")
    items = "".join(f"""    - name: t{i:04d}
      type: tcp
      endpoint: http://127.0.0.1:{control}/brinmor/tls
      config:
        target-address: 127.0.0.1:{target}
""" for i in range(n))
    with open(f"{tmp}/agent.yaml", "w") as f:
        f.write(f"""log:
  level: warn
identity:
  token-file: {tmp}/token.json
shutdown-timeout: 10s
status:
  directory: {status_dir}
  disabled: {"true" if disabled else "false"}
traffic:
  tunnels:
{items}""")
    env = dict(os.environ, HOME=tmp)
    procs = []
    try:
        with open(f"{tmp}/server.log", "w") as slog:
            procs.append(subprocess.Popen([brinmor, "server", "-c", f"{tmp}/server.yaml"], stdout=slog,
                                          stderr=subprocess.STDOUT, preexec_fn=raise_limit, env=env))
        wait_ready(mgmt, 30)
        renames = Renames(status_dir)
        with open(f"{tmp}/agent.log", "w") as alog:
            started = time.monotonic()
            agent = subprocess.Popen([brinmor, "agent", "-c", f"{tmp}/agent.yaml"], stdout=alog,
                                     stderr=subprocess.STDOUT, preexec_fn=raise_limit, env=env)
        procs.append(agent)
        writes, held_at, cpu, shown = [], None, None, disabled
        while time.monotonic() - started < timeout and not (held_at and shown):
            for at, name in renames.poll(0.1):
                writes.append(at)
                if not shown and all_up(os.path.join(status_dir, name), n):
                    shown = True
            if held_at is None and active_tunnels(mgmt) >= n:
                held_at, cpu = time.monotonic(), cpu_seconds(agent.pid)
            if agent.poll() is not None:
                raise RuntimeError(f"the agent ended with {agent.returncode}; see {tmp}/agent.log")
        if not (held_at and shown):
            raise RuntimeError(f"the {n} tunnels were not all up within {timeout} s")
        in_burst = len(writes)
        quiet_end = time.monotonic() + 12
        while time.monotonic() < quiet_end:
            writes += [at for at, _ in renames.poll(quiet_end - time.monotonic())]
        return held_at - started, cpu, writes[:in_burst], len(writes) - in_burst
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--tunnels", type=int, default=1000)
    ap.add_argument("--window-ms", type=float, default=200)
    ap.add_argument("--timeout", type=float, default=180)
    args = ap.parse_args()
    brinmor = os.path.join(args.build, "brinmor")
    n = args.tunnels
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for disabled in (True, False):
        with tempfile.TemporaryDirectory(prefix="status-burst-") as tmp:
            seconds, cpu, writes, after = burst(brinmor, tmp, n, disabled, args.timeout)
        label = "status disabled" if disabled else "status file    "
        line = f"{label}  tunnels {n}  all held after {seconds:.2f} s  agent cpu {cpu:.2f} s"
        if not disabled:
            # The first write is made at once; every later one waits out a window after a change.
            gaps = [(b - a) * 1000 for a, b in zip(writes[1:], writes[2:])]
            shortest = min(gaps) if gaps else float("nan")
            line += (f"  writes {len(writes)}  shortest gap {shortest:.0f} ms"
                     f" ({'at most one per window' if not gaps or shortest >= args.window_ms * 0.9 else 'MORE THAN ONE PER WINDOW'})"
                     f"  writes in the 12 s after {after}")
        print(line)


if __name__ == "__main__":
    main()
