#!/usr/bin/env python3
"""A plug-in tunnel type against the built-in `tcp` type, in one run on loopback, alternating paths
in each round: one stream and 8 streams of bulk data, round trips on one connection, and fresh
connections (connect, TLS handshake, one round trip, close) through each.

  bench/plugin_tunnel.py [--build build] [--rounds 3] [--seconds 5] [--threads 4] [--rtt 2000]

Both tunnels terminate the client's TLS in the agent (`tls-server`), so both paths do the same TLS
work towards the client: the `tcp` tunnels carry the plain bytes on to `stream --sink` programs
(one reads every stream to its end, one echoes); the plug-in tunnels hand them to the signed echo
test plug-in over its gRPC link, which discards them (`config.discard`) or echoes them. A direct
TLS connection to a local `stream --sink` gives the floor. Needs `make bench` (the test plug-in is
part of the normal build).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import ROOT, Procs, free_port, raise_limit, report, wait_port  # noqa: E402
from tunnel import (PRINCIPAL, active_tunnels, base_domain, certificate, cpu_and_switches, descendants,  # noqa: E402
                    rtt, server_yaml, stream_named, wait_until, write_token_file)


def tls_tunnel(name, type_, endpoint, ca, cert, key, config):
    lines = "".join(f"        {k}: {v}\n" for k, v in config.items())
    return f"""    - name: {name}
      type: {type_}
      endpoint: {endpoint}
      tls-client:
        root-ca-file: {ca}
      tls-server:
        local:
          cert: {cert}
          key: {key}
""" + (f"      config:\n{lines}" if lines else "")


def signed_release(brinmor, plugin_bin, plugins, home):
    release = f"{plugins}/echo-plugin"
    os.makedirs(release)
    binary = f"{release}/brinmor-plugin-echo-plugin_linux_amd64"
    shutil.copy(plugin_bin, binary)
    os.chmod(binary, 0o755)
    env = dict(os.environ, HOME=home, BRINMOR_PLUGIN_SIGNING_KEY="")
    subprocess.run([brinmor, "plugin", "keygen", "--out", f"{plugins}/../signer"], check=True, env=env,
                   capture_output=True)
    subprocess.run([brinmor, "plugin", "sign", "--dir", release, "--version", "1.0.0", "--type", "plugin-echo",
                    "--type", "plugin-echo2", "--key",
                    f"{plugins}/../signer.key"], check=True, env=env, capture_output=True)
    with open(f"{plugins}/../signer.pub") as f:
        return f.read().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--rtt", type=int, default=2000, help="round trips per measure on one connection")
    ap.add_argument("--paths", default="direct,tcp type,plugin type", help="the paths to measure, by label")
    ap.add_argument("--streams", default="1,8", help="the stream counts of the bulk measures")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, configuration)")
    args = ap.parse_args()
    bin_dir = os.path.join(args.build, "bench")
    brinmor = os.path.join(args.build, "brinmor")
    plugin_bin = os.path.join(args.build, "test", "plugins", "echo", "brinmor-plugin-echo-test")
    if not os.access(plugin_bin, os.X_OK):
        sys.exit(f"plugin_tunnel.py: {plugin_bin} is missing (make build)")
    t = args.threads
    paths = set(args.paths.split(","))
    tmp = tempfile.mkdtemp(prefix="brinmor-plugin-bench-")
    os.chmod(tmp, 0o755)
    home = f"{tmp}/home"
    os.makedirs(home)
    plugins = f"{tmp}/plugins"
    os.makedirs(plugins)
    os.chmod(plugins, 0o755)
    public_key = signed_release(brinmor, plugin_bin, plugins, home)
    base = base_domain(PRINCIPAL)
    names = {k: f"{k}.{base}" for k in ("tcp-bulk", "tcp-echo", "plugin-bulk", "plugin-echo")}
    local_cert, local_key = certificate(tmp, "local", f"DNS:*.{base}")
    control_cert, control_key = certificate(tmp, "control", "IP:127.0.0.1")
    token_file = f"{tmp}/token.json"
    write_token_file(token_file)

    drain, echo, tls_drain, tls_echo = free_port(), free_port(), free_port(), free_port()
    control, mgmt, traffic = free_port(), free_port(), free_port()
    endpoint = f"https://127.0.0.1:{control}/brinmor/tls"
    with open(f"{tmp}/server.yaml", "w") as f:
        f.write(server_yaml(control, mgmt, traffic, control_cert, control_key, rate=100000))
    tunnels = (tls_tunnel("tcp-bulk", "tcp", endpoint, control_cert, local_cert, local_key,
                          {"target-address": f"127.0.0.1:{drain}"}) +
               tls_tunnel("tcp-echo", "tcp", endpoint, control_cert, local_cert, local_key,
                          {"target-address": f"127.0.0.1:{echo}"}) +
               tls_tunnel("plugin-bulk", "plugin-echo", endpoint, control_cert, local_cert, local_key,
                          {"discard": "true"}) +
               tls_tunnel("plugin-echo", "plugin-echo", endpoint, control_cert, local_cert, local_key, {}))
    with open(f"{tmp}/agent.yaml", "w") as f:
        f.write(f"""log:
  level: warn
identity:
  token-file: {token_file}
shutdown-timeout: 5s
plugins:
  directory: {plugins}
  cache-directory: {tmp}/cache
  trusted-keys:
    - name: bench
      public-key: "{public_key}"
traffic:
  tunnels:
{tunnels}""")

    procs = Procs()
    results = {}
    load_at_start = os.getloadavg()

    def note(name, value):
        results.setdefault(name, []).append(value)

    env = dict(os.environ, HOME=home)
    try:
        procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{drain}", "--threads", str(t)], drain)
        echo_proc = procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{echo}", "--threads", str(t), "--echo"],
                                echo)
        procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{tls_drain}", "--threads", str(t),
                     "--tls-cert", local_cert, "--tls-key", local_key], tls_drain)
        tls_echo_proc = procs.start([f"{bin_dir}/stream", "--sink", f"127.0.0.1:{tls_echo}", "--threads", str(t),
                                     "--echo", "--tls-cert", local_cert, "--tls-key", local_key], tls_echo)
        server_log = open(f"{tmp}/server.log", "w")
        agent_log = open(f"{tmp}/agent.log", "w")
        server = subprocess.Popen([brinmor, "server", "-c", f"{tmp}/server.yaml"], stdout=server_log,
                                  stderr=server_log, env=env, preexec_fn=raise_limit)
        procs.procs.append(server)
        wait_port(mgmt, 20)
        agent = subprocess.Popen([brinmor, "agent", "-c", f"{tmp}/agent.yaml"], stdout=agent_log,
                                 stderr=agent_log, env=env, preexec_fn=raise_limit)
        procs.procs.append(agent)
        wait_until("the tunnels are not up", lambda: active_tunnels(mgmt) >= 4, 60)
        for k in ("tcp-echo", "plugin-echo"):
            wait_until(f"the {k} tunnel does not answer",
                       lambda: rtt(bin_dir, traffic, names[k], local_cert, 1, False) is not None, 60)

        print(f"agent pid {agent.pid}, plug-in pids {descendants(agent.pid)}", file=sys.stderr)
        for r in range(args.rounds):
            # The agent's side of each path: the agent, and for the plug-in also its process.
            agent_side = [server.pid, agent.pid] + descendants(agent.pid)
            for streams in (int(n) for n in args.streams.split(",")):
                for label, port, name, pids in (("direct", tls_drain, names["tcp-bulk"], []),
                                                ("tcp type", traffic, names["tcp-bulk"], agent_side),
                                                ("plugin type", traffic, names["plugin-bulk"], agent_side)):
                    if label not in paths:
                        continue
                    rate, cpu = stream_named(bin_dir, port, name, local_cert, streams, args.seconds, pids)
                    note(f"{label} {streams}", rate)
                    if pids:
                        note(f"{label} {streams} cpu us per MiB", cpu)
            for label, port, name, pids in (("direct", tls_echo, names["tcp-echo"], [tls_echo_proc.pid]),
                                            ("tcp type", traffic, names["tcp-echo"], [echo_proc.pid] + agent_side),
                                            ("plugin type", traffic, names["plugin-echo"], agent_side)):
                if label not in paths:
                    continue
                before = cpu_and_switches(pids)
                med, p99 = rtt(bin_dir, port, name, local_cert, args.rtt, False)
                after = cpu_and_switches(pids)
                note(f"{label} rtt median us", med)
                note(f"{label} rtt p99 us", p99)
                note(f"{label} rtt cpu us per round trip", (after[0] - before[0]) / 1000 / args.rtt)
                fresh = max(50, args.rtt // 10)
                start = time.time()
                med, p99 = rtt(bin_dir, port, name, local_cert, fresh, True)
                note(f"{label} new conn median us", med)
                note(f"{label} new conn p99 us", p99)
                note(f"{label} conns per s", fresh / (time.time() - start))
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
        ratios += [(f"plugin type {s}", f"tcp type {s}"), (f"tcp type {s}", f"direct {s}"),
                   (f"plugin type {s}", f"direct {s}"),
                   (f"plugin type {s} cpu us per MiB", f"tcp type {s} cpu us per MiB")]
    for what in ("rtt median us", "new conn median us", "conns per s", "rtt cpu us per round trip"):
        ratios += [(f"plugin type {what}", f"tcp type {what}"), (f"tcp type {what}", f"direct {what}")]
    report(f"medians of {args.rounds} alternating rounds, {args.seconds} s each, {t} sink threads; load average "
           f"{load_at_start[0]:.2f} at the start, {load[0]:.2f} at the end, on {os.cpu_count()} CPUs", results, ratios)


if __name__ == "__main__":
    main()
