#!/usr/bin/env python3
"""Turns the micro-benchmark JSON and the end-to-end rows into one table.

End-to-end rows are tab-separated: name, value, unit, reference, reference
value, ratio, which direction of the ratio is better ("lower" or "higher"),
goal on the ratio ("<=3", ">=100", "-" for none).
"""
import json
import operator
import sys

GOAL_OPS = {"<=": operator.le, ">=": operator.ge, "<": operator.lt, ">": operator.gt}
SHOWN_OPS = {"<=": "≤", ">=": "≥", "<": "<", ">": ">"}


def goal_cell(goal, ratio):
    if goal in ("", "-") or ratio is None:
        return ""
    for op in ("<=", ">=", "<", ">"):
        if goal.startswith(op):
            bound = float(goal[len(op):])
            met = GOAL_OPS[op](ratio, bound)
            return f"{SHOWN_OPS[op]} {bound:g}x: {'met' if met else '**missed**'}"
    raise ValueError(f"unknown goal {goal!r}")


def micro_rows(path):
    with open(path) as f:
        data = json.load(f)
    # With repetitions only the aggregates are reported; take the medians.
    by_name = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            name = b.get("run_name", b["name"])
            by_name.setdefault(name, {"error": b.get("error_message", "failed")})
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            by_name[b["run_name"]] = b
        else:
            by_name.setdefault(b["name"], b)

    rows = []

    def failed(name, what):
        entry = by_name.get(name)
        if entry is None:
            rows.append((what, "missing from the run", "", "", None, "", "-"))
            return True
        if "error" in entry:
            rows.append((what, "failed: " + entry["error"], "", "", None, "", "-"))
            return True
        return False

    for size in (1, 10, 1000):
        own = f"BM_ProfileParser/{size}"
        what = f"parse, {size} payload(s)"
        if failed(own, what):
            continue
        mbs = by_name[own]["bytes_per_second"] / 1e6
        goals = {"BM_LibyamlEventScan": ">=0.5", "BM_YamlCppLoad": ">=2"} if size > 1 else {}
        for ref, label in (("BM_LibyamlEventScan", "raw libyaml event scan"), ("BM_YamlCppLoad", "yaml-cpp load")):
            if failed(f"{ref}/{size}", f"{what}, {label}"):
                continue
            ref_mbs = by_name[f"{ref}/{size}"]["bytes_per_second"] / 1e6
            rows.append((what, f"{mbs:.1f} MB/s", label, f"{ref_mbs:.1f} MB/s", mbs / ref_mbs, "higher",
                         goals.get(ref, "-")))

    for own, ref, what, label, goal in (
        ("BM_VerifyTrustedEnvelope", "BM_CmsVerifyPrebuiltStore", "verify signed typical profile",
         "decode + CMS_verify, store built beforehand", "<=1.5"),
        ("BM_LoadTrustStoreOnly", "BM_VerifyTrustedEnvelope", "  trust store built again (after a trust file changed)",
         "verify", "-"),
        ("BM_StoreLoadProfile", "BM_StoreFilesReadAndScan", "store: read one profile back",
         "its 3 files read + libyaml scan", "-"),
    ):
        if failed(own, what) or failed(ref, label):
            continue
        t, r = by_name[own]["real_time"], by_name[ref]["real_time"]
        unit = by_name[own]["time_unit"].replace("us", "µs")
        rows.append((what, f"{t:.1f} {unit}", label, f"{r:.1f} {unit}", t / r, "lower", goal))
    walk = "BM_StoreWalkReadProfiles/1000"
    what = "store: a query's walk over 1000 profiles already read (warm caches)"
    if not failed(walk, what):
        unit = by_name[walk]["time_unit"].replace("us", "µs")
        rows.append((what, f"{by_name[walk]['real_time']:.1f} {unit}", "", "", None, "", "-"))
    return rows


def bus_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 8:
                continue
            name, value, unit, ref, ref_value, ratio, better, goal = parts
            unit = unit.replace("us", "µs")
            if ref == "-":
                rows.append((name, f"{value} {unit}", "", "", None, "", "-"))
            else:
                rows.append((name, f"{value} {unit}", ref, f"{ref_value} {unit}", float(ratio), better, goal))
    return rows


def main():
    rows = micro_rows(sys.argv[1]) + bus_rows(sys.argv[2])
    print("Ratio = value ÷ reference value (for the Ansible row: Ansible's time ÷ the daemon's, i.e. how many")
    print("times faster the daemon is). \"better\" says which direction of the ratio is the good one; \"goal\" is")
    print("the target on the ratio and whether this run meets it. Micro-benchmarks are medians of repetitions;")
    print("bus figures are medians of calls, each taken right after a bus round trip it is compared with.")
    print()
    print("| figure | value | reference | reference value | ratio | better | goal |")
    print("|---|---|---|---|---|---|---|")
    for name, value, ref, ref_value, ratio, better, goal in rows:
        shown = "" if ratio is None else f"{ratio:.2f}x"
        print(f"| {name} | {value} | {ref} | {ref_value} | {shown} | {better} | {goal_cell(goal, ratio)} |")


main()
