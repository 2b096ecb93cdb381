#!/usr/bin/env python3
"""The DMARC report database: 100,000 records inserted and the summary, time-series and
top-sources queries, through brinmor's store (build/bench/reportdb) and through the sqlite3 shell
on the same data, the same schema and the same SQL, in one run.

  python3 bench/reportdb.py [--build build] [--reports 1000] [--records 100] [--rounds 20]

Needs the sqlite3 shell (Debian's sqlite3) and `cmake --build build --target reportdb`.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def shell_times(db, statements, rounds):
    """Median real time in ms of each statement list, run `rounds` times by the shell."""
    params = ".parameter init\n.parameter set ?1 ''\n.parameter set ?2 NULL\n.parameter set ?3 NULL\n" \
             ".parameter set ?4 ''\n.parameter set ?5 10\n"
    out = {}
    for name, sqls in statements.items():
        script = params + ".output /dev/null\n.timer on\n"
        for _ in range(rounds):
            for sql in sqls:
                script += sql + ";\n"
        res = subprocess.run(["sqlite3", db], input=script, capture_output=True, text=True, check=True)
        times = [float(t) * 1000 for t in re.findall(r"Run Time: real ([0-9.]+)", res.stdout + res.stderr)]
        if len(times) != rounds * len(sqls):
            sys.exit(f"shell timings for {name}: {len(times)} of {rounds * len(sqls)}\n{res.stderr}")
        per_round = [sum(times[i * len(sqls):(i + 1) * len(sqls)]) for i in range(rounds)]
        out[name] = statistics.median(per_round)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--reports", type=int, default=1000)
    ap.add_argument("--records", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=20)
    a = ap.parse_args()
    prog = os.path.join(a.build, "bench", "reportdb")
    if not os.access(prog, os.X_OK):
        sys.exit(f"{prog} missing: cmake --build {a.build} --target reportdb")
    if not shutil.which("sqlite3"):
        sys.exit("the sqlite3 shell is missing: apt-get install sqlite3")
    here = os.path.dirname(os.path.abspath(__file__))
    schema = open(os.path.join(here, "..", "src", "mail", "dmarc", "migrations", "0001_init.sql")).read()
    sqls = {}
    for line in run([prog, "--mode", "sql"]).splitlines():
        name, sql = line.split("\t", 1)
        sqls[name] = sql

    with tempfile.TemporaryDirectory(prefix="reportdb-bench") as tmp:
        ours = os.path.join(tmp, "ours.db")
        theirs = os.path.join(tmp, "shell.db")
        ins = json.loads(run([prog, "--mode", "insert", "--db", ours, "--reports", str(a.reports),
                              "--records", str(a.records)]))

        # The shell: the same schema in WAL mode, then the same transactions as text.
        run(["sqlite3", theirs], input="PRAGMA journal_mode=WAL;\n" + schema)
        script = run([prog, "--mode", "script", "--reports", str(a.reports), "--records", str(a.records)])
        script_path = os.path.join(tmp, "inserts.sql")
        with open(script_path, "w") as f:
            f.write(script)
        t0 = time.monotonic()
        with open(script_path) as f:
            subprocess.run(["sqlite3", "-cmd", "PRAGMA foreign_keys=ON", theirs], stdin=f, check=True,
                           capture_output=True)
        shell_ms = (time.monotonic() - t0) * 1000
        n = a.reports * a.records
        shell_rate = n / (shell_ms / 1000)

        q = json.loads(run([prog, "--mode", "query", "--db", ours, "--rounds", str(a.rounds)]))
        # The shell queries the file our store wrote: the same rows, the same indexes.
        s = shell_times(ours, {"summary": [sqls["timeseries"], sqls["count"]],
                               "timeseries": [sqls["timeseries"]],
                               "top_sources": [sqls["top_sources"]]}, a.rounds)

    print(f"{n} records in {a.reports} reports, one transaction per report")
    print(f"{'':14}{'brinmor':>12}{'sqlite3':>12}{'ratio':>8}  aim")
    ratio = ins["records_per_s"] / shell_rate
    print(f"{'inserts/s':14}{ins['records_per_s']:12.0f}{shell_rate:12.0f}{ratio:8.2f}  >= 0.5 "
          f"{'ok' if ratio >= 0.5 else 'MISSED'}")
    for name, key in (("summary", "summary_ms"), ("timeseries", "timeseries_ms"), ("top-sources", "top_sources_ms")):
        ours_ms, shell = q[key], s[name.replace("-", "_")]
        r = ours_ms / shell if shell else float("inf")
        print(f"{name + ' ms':14}{ours_ms:12.2f}{shell:12.2f}{r:8.2f}  <= 1.5 {'ok' if r <= 1.5 else 'MISSED'}")


if __name__ == "__main__":
    main()
