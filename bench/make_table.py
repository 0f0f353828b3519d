#!/usr/bin/env python3
"""Turns bench/run's raw figures into the markdown results table.

Input: a tab-separated file of `round  server  figure  value` lines, server being `service` or
`nginx`. Each figure's median over rounds is shown for both, with the service/nginx ratio and
the target it is held to. Extra `--note` lines are printed under the table.
"""
import argparse
import statistics
import sys
from collections import defaultdict

# figure, label, unit, target text, check(service, nginx, ratio) -> bool; counts must be zero
# in every round instead
FIGURES = [
    ("rps128", "req/s @128 conns", "rps", ">= 1.10x", lambda s, n, r: r is not None and r >= 1.10),
    ("rps1024", "req/s @1024 conns", "rps", ">= 1.00x", lambda s, n, r: r is not None and r >= 1.00),
    ("rpspipe", "req/s pipelined 256x16", "rps", ">= 8x", lambda s, n, r: r is not None and r >= 8.0),
    ("p99_1024", "p99 latency @1024", "us", "<= nginx", lambda s, n, r: s <= n),
    ("errors", "socket errors", "count", "zero", None),
    ("non2xx", "non-2xx responses", "count", "zero", None),
    ("rss_per_conn", "RSS per idle conn (10k)", "bytes", "<= 1 KiB", lambda s, n, r: s <= 1024),
]


def show(value, unit):
    if unit == "rps":
        return f"{value:,.0f}"
    if unit == "us":
        return f"{value / 1000:.2f} ms"
    if unit == "bytes":
        return f"{value:,.0f} B"
    return f"{value:g}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw")
    parser.add_argument("--service-name", default="service")
    parser.add_argument("--note", action="append", default=[])
    args = parser.parse_args()

    values = defaultdict(list)
    with open(args.raw) as f:
        for line in f:
            if not line.strip():
                continue
            _, server, figure, value = line.rstrip("\n").split("\t")
            values[server, figure].append(value)

    name = args.service_name
    out = [
        f"| figure | {name} | nginx | {name}/nginx | target | met |",
        "| --- | ---: | ---: | ---: | --- | --- |",
    ]
    for figure, label, unit, target, check in FIGURES:
        svc = [float(v) for v in values.get(("service", figure), [])]
        ngx = [float(v) for v in values.get(("nginx", figure), [])]
        if not svc or not ngx:
            out.append(f"| {label} | n/a | n/a | | {target} | no data |")
            continue
        s, n = statistics.median(svc), statistics.median(ngx)
        ratio = s / n if n else None
        ratioText = f"{ratio:.2f}x" if ratio is not None else "-"
        svcText, ngxText = show(s, unit), show(n, unit)
        if unit == "count":
            # "Zero" has to hold in every round, so a median of 0 alone doesn't meet it.
            met = "yes" if max(svc) == 0 else "**no**"
            if max(svc) > s:
                svcText += f" (max {show(max(svc), unit)})"
            if max(ngx) > n:
                ngxText += f" (max {show(max(ngx), unit)})"
        else:
            met = "yes" if check(s, n, ratio) else "**no**"
        out.append(f"| {label} | {svcText} | {ngxText} | {ratioText} | {target} | {met} |")
    exact = values.get(("service", "exact"), [])
    if exact:
        allExact = all(v == "yes" for v in exact)
        out.append(f"| response bytes | {'exact' if allExact else 'body ok, headers differ'} | body ok | "
                   f"| exact | {'yes' if allExact else '**no**'} |")

    out.append("")
    out.append("Medians over rounds. Per round (" + name + " / nginx):")
    out.append("")
    for figure, label, unit, _, _ in FIGURES:
        svc = values.get(("service", figure), [])
        ngx = values.get(("nginx", figure), [])
        pairs = ", ".join(f"{show(float(a), unit)} / {show(float(b), unit)}" for a, b in zip(svc, ngx))
        out.append(f"- {label}: {pairs}")
    if args.note:
        out.append("")
        out.extend(args.note)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
