#!/usr/bin/env python3
"""Tables of the published benchmark figures, for the documentation and the README.

    python3 bench/report.py            # rewrites the README's figures from bench/results/
    python3 bench/report.py --check    # exits 1 when the README's figures are not those

The published figures are the JSON files bench/results/3.13.json,
3.14.json and 3.15.json that `run_bench.py --build --publish` writes in one
run. The documentation's performance page renders its tables from the same
files (docs/_ext/benchmark.py), so that no figure is typed by hand. Runs on
CPython 3.6 and newer, with the standard library only.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
README = os.path.join(ROOT, "README.md")
# The interpreters whose figures are published; the first is the one the
# full table shows, the one the documentation is built with.
PUBLISHED = ("3.13", "3.14", "3.15")
BEGIN = "<!-- benchmark figures: written by bench/report.py from bench/results/*.json; do not edit by hand -->"
END = "<!-- end of benchmark figures -->"

# How each row of run_bench.py is shown: (operation, the peer). Marked up
# with single backquotes for code; a row not named here shows its labels
# from the JSON as they are.
LABELS = {
    "RandU01()": ("`RandU01()`", "`random.Random().random()`"),
    "RandU01(), increased precision": ("`RandU01()`, increased precision", "two `random()`"),
    "RandInt(1, 6)": ("`RandInt(1, 6)`", "`randint(1, 6)`"),
    "Tavlin()": ("`Tavlin()`", "`random.Random()`"),
    "ResetNextSubstream()": ("`ResetNextSubstream()`", "`RandU01()`"),
    "SetSeed(list of six)": ("`SetSeed()` of a list of six", "`RandU01()`"),
    "loads(dumps(stream))": ("`pickle.loads(pickle.dumps(stream))`", "the same for `Random()`"),
    "tavlinx.substream(s, 10**9)": ("`tavlinx.substream(s, 10**9)`", "`ResetNextSubstream()`"),
    "tavlinx.advance(s, 2**100)": ("`tavlinx.advance(s, 2**100)`", "`ResetNextSubstream()`"),
    "tavlinx.stream_seed(10**6)": ("`tavlinx.stream_seed(10**6)`", "`Tavlin()`"),
    "replicate(), per replication": ("`replicate()`, per replication, in this process", "a plain loop"),
    "fill(s, out), n = 10^6": ("`tavlinx.fill(s, out)`, 10**6 values", "`Generator(PCG64()).random(out=out)`"),
    "the same, portable kernel": ("the same, portable kernel", "the same"),
    "uniforms(s, 10^7)": ("`tavlinx.uniforms(s, 10**7)`", "`Generator(PCG64()).random(10**7)`"),
    "Generator(BitGenerator(s)).random(10^6)": ("`Generator(BitGenerator(s)).random(10**6)`", "the same on `PCG64`"),
    "the same, standard_normal(10^6)": (
        "`Generator(BitGenerator(s)).standard_normal(10**6)`",
        "the same on `PCG64`",
    ),
    "the same, integers(0, 100, 10^6)": (
        "`Generator(BitGenerator(s)).integers(0, 100, 10**6)`",
        "the same on `PCG64`",
    ),
    "the same, exponential(1.0, 10^6)": (
        "`Generator(BitGenerator(s)).exponential(1.0, 10**6)`",
        "the same on `PCG64`",
    ),
    "integers(s, 1, 6, 10^6)": ("`tavlinx.integers(s, 1, 6, 10**6)`", "`Generator(PCG64()).integers(1, 7, 10**6)`"),
    "Random(s).random()": ("`tavlinx.Random(s).random()`", "`random.Random().random()`"),
    "the same, bound beforehand": ("the same, bound beforehand", "the same"),
    "Random(s).gauss(0, 1)": ("`tavlinx.Random(s).gauss(0, 1)`", "`Random().gauss(0, 1)`"),
    "Random(s).expovariate(1)": ("`tavlinx.Random(s).expovariate(1)`", "`Random().expovariate(1)`"),
    "memory per stream": ("memory per stream", "`random.Random()`"),
    "peak memory, uniforms(s, 10^7)": ("peak memory of `tavlinx.uniforms(s, 10**7)`", "the result itself"),
}


class MissingResults(Exception):
    pass


def load(version, directory=RESULTS):
    path = os.path.join(directory, version + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError:
        raise MissingResults(
            "%s is missing: python3 bench/run_bench.py --build --publish writes it" % os.path.relpath(path, ROOT)
        )


def load_published(directory=RESULTS):
    """{version: result} of every published interpreter."""
    return {version: load(version, directory) for version in PUBLISHED}


# --- figures -------------------------------------------------------------------


def number(value):
    """Three significant digits, or the whole number when it has more."""
    return "%.2f" % value if value < 10 else "%.1f" % value if value < 100 else "%.0f" % value


def quantity(value, unit):
    """A figure with the unit that suits its size."""
    if unit == "bytes":
        if value >= 1e6:
            return number(value / 1e6) + " MB"
        return number(value / 1e3) + " kB" if value >= 1e4 else "%.0f B" % value
    if unit == "s":
        return number(value) + " s"
    for scale, name in ((1e6, "ms"), (1e3, "µs")):
        if value >= scale:
            return number(value / scale) + " " + name
    return number(value) + " ns"


def ratio(value):
    if value >= 10:
        return "%.1f" % value
    if value >= 0.1:
        return "%.2f" % value
    return "%.3f" % value if value >= 0.01 else "%.1g" % value


def labels(row):
    if row["operation"] in LABELS:
        return LABELS[row["operation"]]
    m = re.match(r"replicate\(\), (\d+) processes, (.*)$", row["operation"])
    if m:
        return "`replicate()` on %s processes, %s" % m.groups(), row["peer"]
    m = re.match(r"memory per stream, (\d+) streams drawn (\d+) times each in turn, (\w+)$", row["operation"])
    if m:
        return (
            "memory per stream, %s streams drawn %s times each in turn (agents), %s" % m.groups(),
            "1 kB per stream",
        )
    m = re.match(r"look-ahead blocks in the process, (\d+) streams in bulk use$", row["operation"])
    if m:
        return "all look-ahead blocks, %s streams in bulk use" % m.group(1), "the budget, 4 MiB"
    m = re.match(r"memory per stream in bulk use \((\d+) draws\)$", row["operation"])
    if m:
        return "memory per stream after %s single draws (its look-ahead)" % m.group(1), "`random.Random()`"
    return row["operation"], row["peer"]


def measured(result):
    return [row for row in result["rows"] if "skipped" not in row]


def row_by_operation(result, operation):
    for row in measured(result):
        if row["operation"] == operation:
            return row
    return None


def ratio_cell(row):
    text = ratio(row["ratio"])
    return text + " (efficiency)" if row.get("at_least") else text


def goal_cell(row):
    return ("at least %g" if row.get("at_least") else "at most %g") % row["goal"]


def main_table(result, goals):
    """Rows of cells (marked up) of one interpreter's full table: for the
    README with the peer's label beside its figure and the goal, for the
    page (a narrower column) with the peer's label under the operation."""
    if goals:
        rows = [["operation", "tavlin", "for comparison", "ratio", "goal"]]
    else:
        rows = [["operation", "tavlin", "the other", "ratio"]]
    for row in measured(result):
        operation, peer = labels(row)
        mine, other = quantity(row["tavlin"], row["unit"]), quantity(row["peer_value"], row["unit"])
        if goals:
            rows.append([operation, mine, "%s, %s" % (peer, other), ratio_cell(row), goal_cell(row)])
        else:
            rows.append([operation + "\n\nagainst " + peer, mine, other, ratio_cell(row)])
    return rows


def versions_table(results):
    """The ratio of each row on every published interpreter."""
    versions = list(results)
    rows = [["ratio of tavlin's time to the other's"] + ["on %s" % v for v in versions]]
    for row in measured(results[versions[0]]):
        cells = [labels(row)[0]]
        for version in versions:
            other = row_by_operation(results[version], row["operation"])
            cells.append(ratio_cell(other) if other else "not measured")
        rows.append(cells)
    return rows


def load_text(result):
    load = result.get("load")
    if not load:
        return "not recorded"
    return "%.1f before, %.1f after" % (load["before"][0], load["after"][0])


def runs_table(results):
    rows = [["interpreter", "numpy", "measured (UTC)", "load average (1 minute)"]]
    for version, result in results.items():
        rows.append(
            [
                "CPython %s" % result["python"],
                result["numpy"] or "none",
                result["date"].replace(" UTC", ""),
                load_text(result),
            ]
        )
    return rows


def machine_text(result):
    machine = result["machine"]
    cores = "%d cores" % machine["cpus"]
    if machine.get("cpus_used") and machine["cpus_used"] != machine["cpus"]:
        cores += ", %d of them for the benchmark" % machine["cpus_used"]
    return "%s (%s), %s %s" % (machine["cpu"] or machine["machine"], cores, machine["system"], machine["release"])


def machines_sentence(results):
    texts = []
    for result in results.values():
        if machine_text(result) not in texts:
            texts.append(machine_text(result))
    return "Measured on %s." % "; ".join(texts)


def table_heading(result):
    return "CPython %s, numpy %s:" % (result["python"], result["numpy"] or "absent")


def floor_sentence(result):
    return (
        "The interpreter's floor, a no-argument method of a C type that returns an existing float "
        "(`x.conjugate()`), costs %s in the run of CPython %s." % (quantity(result["floor_ns"], "ns"), result["python"])
    )


def findings(result):
    """What the figures of one interpreter say, as bullet texts; a sentence
    whose rows are missing is left out."""

    def figure(operation, key="ratio"):
        row = row_by_operation(result, operation)
        return None if row is None else row[key]

    out = []
    draw, prec, peer = figure("RandU01()", "tavlin"), figure("RandU01(), increased precision", "tavlin"), None
    row = row_by_operation(result, "RandU01()")
    if row:
        peer = row["peer_value"]
        out.append(
            "A single draw, `RandU01()`, takes %s times the time of the interpreter's own `random()`; "
            "the floor above is %.0f%% of it, the cost of any such call and its new float."
            % (ratio(draw / peer), 100.0 * result["floor_ns"] / draw)
        )
    if draw and prec:
        out.append("Increased precision, two steps for each value, takes %s times a single draw." % ratio(prec / draw))
    fill, many = figure("fill(s, out), n = 10^6"), figure("uniforms(s, 10^7)")
    if fill is not None and many is not None:
        out.append(
            "Whole arrays: `tavlinx.fill` takes %s times the time of numpy's default generator, `PCG64`, "
            "for the same 10**6 values, and `tavlinx.uniforms` %s times for 10**7." % (ratio(fill), ratio(many))
        )
    gens = [
        (name, figure(operation))
        for name, operation in (
            ("`random`", "Generator(BitGenerator(s)).random(10^6)"),
            ("`standard_normal`", "the same, standard_normal(10^6)"),
            ("`integers`", "the same, integers(0, 100, 10^6)"),
            ("`exponential`", "the same, exponential(1.0, 10^6)"),
        )
    ]
    gens = ["%s %s" % (name, ratio(value)) for name, value in gens if value is not None]
    if gens:
        out.append(
            "A `numpy.random.Generator` on a stream, against one on `PCG64`, takes %s times the time: "
            "`random` takes one step of the recurrence per value, the distributions built on "
            "words two or three (the numpy chapter says more)." % ", ".join(gens)
        )
    nxt, sub = figure("ResetNextSubstream()", "tavlin"), figure("tavlinx.substream(s, 10**9)", "tavlin")
    if draw and nxt and sub:
        out.append(
            "Jumps cost a few draws: the next substream %s times a draw, substream 10**9 of a stream "
            "%s times, so that replications can start anywhere." % (ratio(nxt / draw), ratio(sub / draw))
        )
    return out


# --- markup ----------------------------------------------------------------------


def rst_inline(text):
    """Backquoted code as reST literals; 10**6 outside code as a power."""
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`"):
            out.append("`" + part + "`")
        else:
            part = re.sub(r"10\*\*(\d+)", r"10\\ :sup:`\1`", part)
            # A no-break space between a figure and its unit: a narrow
            # column never parts them.
            out.append(re.sub(r"(\d) (ns|µs|ms|s|B|kB|MB)\b", "\\1\u00a0\\2", part))
    return "".join(out)


def rst_table(rows, widths=None, classes="benchmark"):
    lines = [".. list-table::", "   :header-rows: 1", "   :class: " + classes]
    lines.append("   :widths: " + (" ".join(str(w) for w in widths) if widths else "auto"))
    lines.append("")
    for cells in rows:
        for k, cell in enumerate(cells):
            paragraphs = [rst_inline(p) for p in cell.split("\n\n")]
            lines.append(("   * - " if k == 0 else "     - ") + paragraphs[0])
            for paragraph in paragraphs[1:]:
                lines += ["", "       " + paragraph]
    return lines


def rst(part, results):
    """The reST of one part of the performance page: "runs", "table",
    "versions", "findings"."""
    main = results[PUBLISHED[0]]
    if part == "runs":
        lines = [rst_inline(machines_sentence(results)), ""]
        return lines + rst_table(runs_table(results))
    if part == "table":
        table = rst_table(main_table(main, goals=False), classes="benchmark figures")
        return [table_heading(main), ""] + table + ["", rst_inline(floor_sentence(main))]
    if part == "versions":
        return rst_table(versions_table(results))
    if part == "findings":
        return ["* " + rst_inline(text) for text in findings(main)]
    raise ValueError("no part %r" % part)


def md_table(rows):
    lines = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * len(rows[0])]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows[1:]]
    return lines


def markdown(results):
    """The README's block of figures, markers included."""
    main = results[PUBLISHED[0]]
    lines = [BEGIN, "", table_heading(main), ""]
    lines += md_table(main_table(main, goals=True))
    lines += ["", floor_sentence(main), "", "The ratios on every published interpreter:", ""]
    lines += md_table(versions_table(results))
    lines += ["", machines_sentence(results), ""]
    lines += md_table(runs_table(results))
    lines += ["", END]
    return "\n".join(lines)


def readme_with(text, block):
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < start:
        raise ValueError("README.md has no block of benchmark figures (%s ... %s)" % (BEGIN, END))
    return text[:start] + block + text[stop + len(END) :]


def write_readme(results, path=README):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    new = readme_with(text, markdown(results))
    if new != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(new)
    return new != text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when README.md's figures are out of date")
    args = parser.parse_args()
    try:
        results = load_published()
    except MissingResults as exc:
        sys.stderr.write("%s\n" % exc)
        return 2
    if args.check:
        with open(README, encoding="utf-8") as f:
            text = f.read()
        if readme_with(text, markdown(results)) != text:
            sys.stderr.write(
                "README.md's benchmark figures are not those of bench/results/: run python3 bench/report.py\n"
            )
            return 1
        return 0
    print("README.md %s" % ("rewritten" if write_readme(results) else "already up to date"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
