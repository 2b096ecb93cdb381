#!/usr/bin/env python3
"""The whole tunnel (client -> server -> agent -> local service) against a direct connection to the
local service and against an OpenSSH reverse forward (ssh -R), in one run on loopback, alternating
direct / ssh -R / tunnel in each round; then the resident memory of idle tunnels on each side.

  bench/tunnel.py [--build build] [--rounds 3] [--seconds 5] [--threads 4] [--rtt 2000]
                  [--idle-tunnels 200] [--only throughput,rtt,idle]

The local services are two `stream --sink` programs speaking TLS (one reads every stream to its
end, one echoes), each behind a tcp tunnel of the real `brinmor server` and `brinmor agent`, whose
tunnel runs over TLS to the server's control listener; TLS is end to end from the client to the
local service in every case. With HAProxy installed, the same service behind HAProxy relays in
TCP mode (one hop, two chained, two chained with TLS between them) gives the floor that relays
a user would pick reach on the same machine, for the rates and the round trips. sshd is a throw-away instance on a loopback port with generated host
and user keys (Debian's openssh-server: `apt-get install -y openssh-server`), `ssh -N -R` forwards
a loopback port to each service. Needs `make bench`.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, Procs, children, free_port, haproxy_head, raise_limit, report, rss_kib, wait_port  # noqa: E402

SECRET = "bench-shared-secret-of-the-tunnel-bench-0123456789"
PRINCIPAL = "bench"
DOMAIN = "tunnels.example.com"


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


def base_domain(principal):
    return hashlib.sha256(principal.encode()).hexdigest()[:16] + "." + DOMAIN


def write_token_file(path, subject=PRINCIPAL):
    """A token file (mode 0600) holding a day-long token of the subject."""
    with open(path, "w") as f:
        expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 24 * 3600))
        json.dump({"access_token": mint_token(subject), "token_type": "Bearer", "expiry": expiry}, f)
    os.chmod(path, 0o600)


def server_yaml(control, mgmt, traffic, control_cert, control_key, rate=10000):
    """The server's file: a TLS control listener, metrics, HS256 tokens of the bench's secret, one
    tls service on the traffic port whose rate limit stays out of the way."""
    return f"""control:
  listen-address: 127.0.0.1:{control}
  drain-delay: 0s
  tls-server:
    local:
      cert: {control_cert}
      key: {control_key}
management:
  listen-address: 127.0.0.1:{mgmt}
  enable-prometheus-metrics: true
brinmor:
  defaults:
    default-domain: {DOMAIN}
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
        requests-per-second: {rate}
        burst: {rate}
        disable-ip-limit: true
"""


def certificate(tmp, name, san):
    cert, key = f"{tmp}/{name}-cert.pem", f"{tmp}/{name}-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", f"/CN={name}", "-addext",
                    f"subjectAltName={san}"], check=True, capture_output=True)
    return cert, key


def rtt(bin_dir, port, name, ca, n, fresh):
    args = [f"{bin_dir}/stream", "--send", f"127.0.0.1:{port}", "--tls-ca", ca, "--server-name", name, "--rtt", str(n)]
    if fresh:
        args.append("--fresh")
    out = subprocess.run(args, check=True, capture_output=True, text=True, preexec_fn=raise_limit,
                         timeout=120).stdout
    return float(re.search(r"median_us ([0-9.]+)", out).group(1)), float(re.search(r"p99_us ([0-9.]+)", out).group(1))


def cpu_and_switches(pids):
    """CPU nanoseconds run and context switches so far, summed over every thread of pids."""
    ns = switches = 0
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns += int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
            except OSError:
                pass  # a thread that ended meanwhile
    return ns, switches


def descendants(pid):
    kids = children(pid)
    return kids + [d for k in kids for d in descendants(k)]


def stream_named(bin_dir, port, name, ca, streams, seconds, pids=()):
    """The rate in Gbit/s, and the CPU microseconds that pids spent per MiB carried."""
    args = [f"{bin_dir}/stream", "--send", f"127.0.0.1:{port}", "--streams", str(streams), "--seconds", str(seconds),
            "--tls-ca", ca, "--server-name", name]
    before = cpu_and_switches(pids)
    out = subprocess.run(args, check=True, capture_output=True, text=True, preexec_fn=raise_limit,
                         timeout=seconds + 60).stdout
    after = cpu_and_switches(pids)
    mib = int(re.search(r"bytes ([0-9]+)", out).group(1)) / 2**20
    return float(re.search(r"Gbit/s ([0-9.]+)", out).group(1)), (after[0] - before[0]) / 1000 / max(mib, 1e-9)


def wait_until(what, check, timeout):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            if check():
                return
        except (OSError, subprocess.SubprocessError) as e:
            last = e
        time.sleep(0.2)
    raise RuntimeError(f"{what} within {timeout} s ({last})")


def active_tunnels(mgmt):
    body = urllib.request.urlopen(f"http://127.0.0.1:{mgmt}/metrics", timeout=5).read().decode()
    return sum(float(m.group(1)) for m in re.finditer(r"^brinmor_tunnel_active(?:\{[^}]*\})? ([0-9.e+]+)$", body, re.M))


def tunnel_item(name, target, endpoint, ca):
    return f"""    - name: {name}
      type: tcp
      endpoint: {endpoint}
      tls-client:
        root-ca-file: {ca}
      config:
        target-address: 127.0.0.1:{target}
"""


HAPROXY_LABELS = ("haproxy 1 hop", "haproxy 2 hops", "haproxy 2 hops tls")


HAPROXY_SPLICE = {
    # Both directions always spliced between plain sockets: what a user relaying bulk sets.
    "explicit": "  option splice-request\n  option splice-response\n",
    # HAProxy's own guess of when to splice.
    "auto": "  option splice-auto\n",
    "off": "",
}


def haproxy_chains(procs, tmp, threads, service, cert, key, tag, splice="explicit"):
    """Starts HAProxy relays (TCP mode) in front of the service: one hop; two hops; two hops with
    TLS between the first and the second. Returns (label, port, pids) for each path. `splice`
    names the splicing options of the hops (HAPROXY_SPLICE); a hop with TLS on one side has
    nothing to splice."""
    pem = f"{tmp}/haproxy-between.pem"
    with open(pem, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    one, two_a, two_b, tls_a, tls_b = (free_port() for _ in range(5))
    chains = (("haproxy 1 hop", [(one, f"127.0.0.1:{service}", "", "")]),
              ("haproxy 2 hops", [(two_a, f"127.0.0.1:{two_b}", "", ""), (two_b, f"127.0.0.1:{service}", "", "")]),
              ("haproxy 2 hops tls", [(tls_a, f"127.0.0.1:{tls_b}", "", f" ssl ca-file {cert} verify required"),
                                      (tls_b, f"127.0.0.1:{service}", f" ssl crt {pem}", "")]))
    paths = []
    for label, hops in chains:
        pids = []
        for i, (port, target, bind_opts, server_opts) in enumerate(hops):
            cfg = f"{tmp}/{tag}-{label.replace(' ', '-')}-{i}.cfg"
            with open(cfg, "w") as f:
                # Splicing between plain sockets, as a user tuning HAProxy for bulk relaying would
                # turn on.
                f.write(haproxy_head(threads) + HAPROXY_SPLICE[splice] + f"""frontend in
  bind 127.0.0.1:{port}{bind_opts}
  default_backend out
backend out
  server s {target}{server_opts}
""")
            # One process per hop, so that each hop is a process of its own as the server and the
            # agent are.
            pids.append(procs.start(["haproxy", "-f", cfg], port).pid)
        paths.append((label, hops[0][0], pids))
    return paths


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--rtt", type=int, default=2000, help="round trips per measure on one connection")
    ap.add_argument("--idle-tunnels", type=int, default=200)
    ap.add_argument("--idle-cycles", type=int, default=1, help="times the idle tunnels are opened and closed")
    ap.add_argument("--only", default="throughput,rtt,idle")
    ap.add_argument("--haproxy-splice", default="explicit", choices=sorted(HAPROXY_SPLICE),
                    help="the HAProxy hops' splicing: both directions always (explicit), HAProxy's guess (auto), none")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, configuration)")
    ap.add_argument("--hold", action="store_true",
                    help="once the tunnels are up, print the processes and ports and wait for Ctrl-C (for perf, strace)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    bin_dir = os.path.join(args.build, "bench")
    brinmor = os.path.join(args.build, "brinmor")
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if only & {"throughput", "rtt"} and not os.access(sshd, os.X_OK):
        sys.exit("tunnel.py: sshd is missing (apt-get install -y openssh-server)")
    t = args.threads
    tmp = tempfile.mkdtemp(prefix="brinmor-tunnel-bench-")
    base = base_domain(PRINCIPAL)
    bulk_name, echo_name = f"bulk.{base}", f"echo.{base}"
    local_cert, local_key = certificate(tmp, "local", f"DNS:*.{base}")
    control_cert, control_key = certificate(tmp, "control", "IP:127.0.0.1")
    token_file = f"{tmp}/token.json"
    write_token_file(token_file)

    drain, echo = free_port(), free_port()
    control, mgmt, traffic = free_port(), free_port(), free_port()
    endpoint = f"https://127.0.0.1:{control}/brinmor/tls"
    with open(f"{tmp}/server.yaml", "w") as f:
        f.write(server_yaml(control, mgmt, traffic, control_cert, control_key))
    idle_file = f"{tmp}/idle.yaml"
    with open(idle_file, "w") as f:
        f.write("traffic:\n  tunnels: []\n")
    with open(f"{tmp}/agent.yaml", "w") as f:
        f.write(f"""log:
  level: warn
identity:
  token-file: {token_file}
shutdown-timeout: 5s
traffic:
  tunnels:
{tunnel_item("bulk", drain, endpoint, control_cert)}{tunnel_item("echo", echo, endpoint, control_cert)}discovery:
  file:
    - path: {idle_file}
""")

    procs = Procs()
    results = {}
    load_at_start = os.getloadavg()

    def note(name, value):
        results.setdefault(name, []).append(value)

    home = f"{tmp}/home"
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    try:
        procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{drain}", "--threads", str(t),
                     "--tls-cert", local_cert, "--tls-key", local_key], drain)
        echo_proc = procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{echo}", "--threads", str(t), "--echo",
                     "--tls-cert", local_cert, "--tls-key", local_key], echo)
        server_log = open(f"{tmp}/server.log", "w")
        agent_log = open(f"{tmp}/agent.log", "w")
        server = subprocess.Popen([brinmor, "server", "-c", f"{tmp}/server.yaml"], stdout=server_log,
                                  stderr=server_log, env=env, preexec_fn=raise_limit)
        procs.procs.append(server)
        wait_port(mgmt, 20)
        agent = subprocess.Popen([brinmor, "agent", "-c", f"{tmp}/agent.yaml"], stdout=agent_log,
                                 stderr=agent_log, env=env, preexec_fn=raise_limit)
        procs.procs.append(agent)
        wait_until("the tunnels are not up", lambda: active_tunnels(mgmt) >= 2, 30)
        wait_until("the echo tunnel does not answer",
                   lambda: rtt(bin_dir, traffic, echo_name, local_cert, 1, False) is not None, 30)

        if args.hold:
            print(f"server pid {server.pid}, agent pid {agent.pid}, echo service pid {echo_proc.pid}", file=sys.stderr)
            print(f"bulk: {bin_dir}/stream --send 127.0.0.1:{traffic} --tls-ca {local_cert} --server-name {bulk_name} "
                  f"--streams 1 --seconds 10 (direct: port {drain})", file=sys.stderr)
            print(f"echo: {bin_dir}/stream --send 127.0.0.1:{traffic} --tls-ca {local_cert} --server-name {echo_name} "
                  f"--rtt 20000 (direct: port {echo})", file=sys.stderr)
            # A background job ignores SIGINT: SIGTERM stops the hold too, cleaning up.
            signal.signal(signal.SIGTERM, signal.default_int_handler)
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                return

        if "idle" in only:
            # Before any bulk traffic, so that the heap's high-water mark of the copies does not
            # hide the tunnels' own memory.
            n = args.idle_tunnels
            for _ in range(20):
                rtt(bin_dir, traffic, echo_name, local_cert, 1, True)
            time.sleep(1.0)
            before = rss_kib([agent.pid]), rss_kib([server.pid])
            # Each cycle opens the idle tunnels and closes them again: a second cycle that keeps
            # no more than the first reuses what the first left (the allocator's), a growing one
            # leaks.
            for cycle in range(args.idle_cycles):
                with open(idle_file + ".new", "w") as f:
                    f.write("traffic:\n  tunnels:\n" + "".join(
                        tunnel_item(f"idle{i}", drain, endpoint, control_cert) for i in range(n)))
                os.rename(idle_file + ".new", idle_file)
                wait_until(f"{n} idle tunnels are not up", lambda: active_tunnels(mgmt) >= n + 2, 120)
                time.sleep(2.0)
                after = rss_kib([agent.pid]), rss_kib([server.pid])
                if cycle == 0:
                    note("idle tunnel agent KiB", (after[0] - before[0]) / n)
                    note("idle tunnel server KiB", (after[1] - before[1]) / n)
                with open(idle_file + ".new", "w") as f:
                    f.write("traffic:\n  tunnels: []\n")
                os.rename(idle_file + ".new", idle_file)
                wait_until("the idle tunnels do not go", lambda: active_tunnels(mgmt) <= 2, 60)
                # What the closed tunnels leave behind: memory not given back to the system.
                time.sleep(2.0)
                gone = rss_kib([agent.pid]), rss_kib([server.pid])
                tag = "" if cycle == 0 else f" after cycle {cycle + 1}"
                note(f"closed tunnel agent KiB kept{tag}", (gone[0] - before[0]) / n)
                note(f"closed tunnel server KiB kept{tag}", (gone[1] - before[1]) / n)

        if only & {"throughput", "rtt"}:
            ssh_dir = f"{tmp}/ssh"
            os.makedirs(ssh_dir)
            for k in ("host_key", "user_key"):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{ssh_dir}/{k}"], check=True)
            shutil.copy(f"{ssh_dir}/user_key.pub", f"{ssh_dir}/authorized_keys")
            os.chmod(f"{ssh_dir}/authorized_keys", 0o600)
            ssh_port, ssh_bulk, ssh_echo = free_port(), free_port(), free_port()
            with open(f"{ssh_dir}/sshd_config", "w") as f:
                f.write(f"""ListenAddress 127.0.0.1
Port {ssh_port}
HostKey {ssh_dir}/host_key
AuthorizedKeysFile {ssh_dir}/authorized_keys
PidFile {ssh_dir}/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
PermitRootLogin prohibit-password
LogLevel ERROR
""")
            os.makedirs("/run/sshd", exist_ok=True)  # the privilege-separation folder sshd insists on
            sshd_proc = procs.start([sshd, "-D", "-e", "-f", f"{ssh_dir}/sshd_config"], ssh_port)
            user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
            # AES-GCM, the cipher the tunnel's TLS runs, not OpenSSH's default ChaCha20-Poly1305.
            ssh_proc = procs.start(["ssh", "-N", "-c", "aes128-gcm@openssh.com", "-i", f"{ssh_dir}/user_key", "-p", str(ssh_port), "-o", "BatchMode=yes",
                         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                         "ExitOnForwardFailure=yes", "-R", f"127.0.0.1:{ssh_bulk}:127.0.0.1:{drain}",
                         "-R", f"127.0.0.1:{ssh_echo}:127.0.0.1:{echo}", f"{user}@127.0.0.1"])
            wait_port(ssh_bulk, 20)
            wait_port(ssh_echo, 20)

            # The floor a user would measure with TCP relays in place of the tunnel: one HAProxy
            # hop, two chained, and two chained with TLS between them as the tunnel has between
            # its server and its agent (the same work per byte: a receive, an encryption and a send
            # on one side, a receive, a decryption and a send on the other); the client's TLS runs
            # through to the service in each.
            relay_paths, bulk_relays = [], []
            if shutil.which("haproxy"):
                if "rtt" in only:
                    relay_paths = haproxy_chains(procs, tmp, t, echo, control_cert, control_key, "echo",
                                                 args.haproxy_splice)
                if "throughput" in only:
                    bulk_relays = haproxy_chains(procs, tmp, t, drain, control_cert, control_key, "bulk",
                                                 args.haproxy_splice)
            else:
                print("tunnel.py: haproxy is missing, no relay rows (apt-get install -y haproxy)", file=sys.stderr)

            for r in range(args.rounds):
                if "throughput" in only:
                    # With the rate, the CPU time that the path's own processes (not the sink's)
                    # spend per MiB: unlike the rate, it hardly moves with the machine's load.
                    ssh_side = [sshd_proc.pid, ssh_proc.pid] + descendants(sshd_proc.pid)
                    for streams in (1, 8):
                        paths = (("direct", drain, []), ("ssh -R", ssh_bulk, ssh_side),
                                 ("tunnel", traffic, [server.pid, agent.pid]))
                        paths += tuple(bulk_relays)
                        for label, port, pids in paths:
                            rate, cpu = stream_named(bin_dir, port, bulk_name, local_cert, streams, args.seconds, pids)
                            note(f"{label} {streams}", rate)
                            if pids:
                                note(f"{label} {streams} cpu us per MiB", cpu)
                if "rtt" in only:
                    # What each path's own processes (the echo service included) spend per round
                    # trip: where the machine is busy, waking them costs more than the bytes do.
                    ssh_pids = [sshd_proc.pid, ssh_proc.pid]
                    paths = (("direct", echo, [echo_proc.pid]),
                             ("ssh -R", ssh_echo, [echo_proc.pid] + ssh_pids + descendants(sshd_proc.pid)),
                             ("tunnel", traffic, [echo_proc.pid, server.pid, agent.pid]))
                    paths += tuple((label, port, [echo_proc.pid] + pids) for label, port, pids in relay_paths)
                    for label, port, pids in paths:
                        before = cpu_and_switches(pids)
                        med, p99 = rtt(bin_dir, port, echo_name, local_cert, args.rtt, False)
                        after = cpu_and_switches(pids)
                        note(f"{label} rtt median us", med)
                        note(f"{label} rtt p99 us", p99)
                        note(f"{label} rtt cpu us per round trip", (after[0] - before[0]) / 1000 / args.rtt)
                        note(f"{label} rtt switches per round trip", (after[1] - before[1]) / args.rtt)
                        med, p99 = rtt(bin_dir, port, echo_name, local_cert, max(50, args.rtt // 20), True)
                        note(f"{label} new conn median us", med)
                        note(f"{label} new conn p99 us", p99)
                print(f"round {r + 1} done", file=sys.stderr)
    finally:
        procs.stop()
        if args.keep:
            print(f"kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    load = os.getloadavg()
    ratios = []
    for s in (1, 8):
        ratios += [(f"tunnel {s}", f"direct {s}"), (f"ssh -R {s}", f"direct {s}"), (f"tunnel {s}", f"ssh -R {s}"),
                   (f"tunnel {s} cpu us per MiB", f"ssh -R {s} cpu us per MiB")]
        ratios += [(f"{label} {s}", f"direct {s}") for label in HAPROXY_LABELS]
        ratios += [(f"tunnel {s}", f"{label} {s}") for label in HAPROXY_LABELS]
        ratios += [(f"tunnel {s} cpu us per MiB", f"{label} {s} cpu us per MiB") for label in HAPROXY_LABELS]
    for what in ("rtt median us", "rtt p99 us", "new conn median us", "rtt cpu us per round trip"):
        ratios += [(f"tunnel {what}", f"direct {what}"), (f"ssh -R {what}", f"direct {what}")]
        ratios += [(f"{label} {what}", f"direct {what}") for label in HAPROXY_LABELS]
    ratios += [("tunnel rtt median us", f"{label} rtt median us") for label in HAPROXY_LABELS]
    report(f"medians of {args.rounds} alternating rounds, {args.seconds} s each, {t} sink threads; load average "
           f"{load_at_start[0]:.2f} at the start, {load[0]:.2f} at the end, on {os.cpu_count()} CPUs", results, ratios)

if __name__ == "__main__":
    main()
