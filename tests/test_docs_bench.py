"""The published benchmark figures: complete, and shown as measured. The
performance page renders its tables from bench/results/*.json when it is
built, and the README carries the same tables; neither has a figure typed
by hand."""

import importlib.util
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_report():
    spec = importlib.util.spec_from_file_location("report", os.path.join(ROOT, "bench", "report.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


report = load_report()


@pytest.fixture(scope="module")
def published():
    return report.load_published()


def test_published_runs_are_complete(published):
    for version, result in published.items():
        assert result["python"].startswith(version + "."), version
        # The page states the machine, the date and the load of each run.
        assert result["numpy"] and result["load"] and result["date"].endswith(" UTC"), version
        assert result["machine"]["cpu"] and result["machine"]["cpus"], version
        skipped = [row["operation"] for row in result["rows"] if "skipped" in row]
        assert skipped == [], "%s: rows not measured: %s" % (version, skipped)
        # The page names every row in words of its own.
        unnamed = [row["operation"] for row in result["rows"] if row["operation"] not in report.LABELS]
        assert [report.labels(row)[0] for row in result["rows"] if row["operation"] in unnamed] == [
            "memory per stream after 10000 single draws (its look-ahead)",
            "memory per stream, 100000 streams drawn 3000 times each in turn (agents), allocated",
            "memory per stream, 100000 streams drawn 3000 times each in turn (agents), resident",
            "all look-ahead blocks, 2000 streams in bulk use",
            "`replicate()` on 4 processes, 2 ms model",
        ], "a row new to bench/report.py's LABELS: %s" % unnamed


def test_readme_shows_the_published_figures(published):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert report.readme_with(text, report.markdown(published)) == text, (
        "README.md's benchmark figures are not those of bench/results/: run python3 bench/report.py"
    )


def test_every_measured_figure_is_on_the_page(published):
    page = "\n".join(report.rst("table", published))
    for row in report.measured(published["3.13"]):
        for key in ("tavlin", "peer_value"):
            figure = report.quantity(row[key], row["unit"]).replace(" ", "\u00a0")
            assert figure in page, (row["operation"], figure)
    versions = "\n".join(report.rst("versions", published))
    assert all(report.ratio(row["ratio"]) in versions for result in published.values() for row in result["rows"])


def test_no_figure_is_typed_into_the_performance_page():
    with open(os.path.join(ROOT, "docs", "performance.rst"), encoding="utf-8") as f:
        text = f.read()
    assert re.findall(r"\d[\d.]*\s*(?:ns|µs|us|ms|s|B|kB|MB)\b", text) == []
    assert text.count(".. benchmark::") == 4


@pytest.mark.parametrize(
    "value, unit, shown",
    [
        (9.97, "ns/call", "9.97 ns"),
        (28.49, "ns/call", "28.5 ns"),
        (999.4, "ns/call", "999 ns"),
        (1000.0, "ns/call", "1.00 µs"),
        (6150.1, "ns/call", "6.15 µs"),
        (13694.0, "ns/call", "13.7 µs"),
        (2.31e6, "ns/call", "2.31 ms"),
        (192.0, "bytes", "192 B"),
        (9999.0, "bytes", "9999 B"),
        (35080.0, "bytes", "35.1 kB"),
        (80000392.0, "bytes", "80.0 MB"),
        (1.0169, "s", "1.02 s"),
    ],
)
def test_figures_carry_the_unit_of_their_size(value, unit, shown):
    assert report.quantity(value, unit) == shown


@pytest.mark.parametrize("value, shown", [(17.13, "17.1"), (1.004, "1.00"), (0.084, "0.084"), (0.0057, "0.006")])
def test_ratios_keep_two_significant_digits(value, shown):
    assert report.ratio(value) == shown


def test_readme_without_its_markers_is_refused():
    with pytest.raises(ValueError, match="no block of benchmark figures"):
        report.readme_with("# README\n", "figures")
