#!/usr/bin/env python3
"""Turns the micro-benchmark JSON and the end-to-end rows into one table."""
import json
import sys


def micro_rows(path):
    with open(path) as f:
        data = json.load(f)
    by_name = {b["name"]: b for b in data["benchmarks"] if "error_occurred" not in b}
    rows = []
    for size in (1, 10, 1000):
        own = by_name.get(f"BM_ProfileParser/{size}")
        scan = by_name.get(f"BM_LibyamlEventScan/{size}")
        cpp = by_name.get(f"BM_YamlCppLoad/{size}")
        if not own:
            continue
        mbs = own["bytes_per_second"] / 1e6
        if scan:
            rows.append((f"parse, {size} payload(s)", f"{mbs:.1f} MB/s", "libyaml event scan",
                         f"{scan['bytes_per_second'] / 1e6:.1f} MB/s", mbs / (scan["bytes_per_second"] / 1e6)))
        if cpp:
            rows.append((f"parse, {size} payload(s)", f"{mbs:.1f} MB/s", "yaml-cpp load",
                         f"{cpp['bytes_per_second'] / 1e6:.1f} MB/s", mbs / (cpp["bytes_per_second"] / 1e6)))
    verify = by_name.get("BM_VerifyTrustedEnvelope")
    store = by_name.get("BM_LoadTrustStoreOnly")
    if verify and store:
        rows.append(("verify signed typical profile", f"{verify['real_time']:.0f} us", "trust store load alone",
                     f"{store['real_time']:.0f} us", verify["real_time"] / store["real_time"]))
    return rows


def bus_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            name, value, unit, ref, ref_value, ratio = parts
            if ref == "-":
                rows.append((name, f"{value} {unit}", "", "", None))
            else:
                rows.append((name, f"{value} {unit}", ref, f"{ref_value} {unit}", float(ratio)))
    return rows


def main():
    rows = micro_rows(sys.argv[1]) + bus_rows(sys.argv[2])
    print("| figure | value | reference | reference value | ratio |")
    print("|---|---|---|---|---|")
    for name, value, ref, ref_value, ratio in rows:
        shown = "" if ratio is None else f"{ratio:.2f}x"
        print(f"| {name} | {value} | {ref} | {ref_value} | {shown} |")


main()
