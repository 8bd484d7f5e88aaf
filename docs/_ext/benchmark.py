"""The ``benchmark`` directive: tables of the published benchmark figures.

    .. benchmark:: table

renders one part ("runs", "table", "versions" or "findings") from the JSON
files under bench/results/, through bench/report.py, which writes the
README's figures from the same files."""

import os
import sys

from docutils import nodes
from docutils.parsers.rst import Directive
from docutils.statemachine import StringList
from sphinx.util.nodes import nested_parse_with_titles

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import report  # noqa: E402


class Benchmark(Directive):
    required_arguments = 1
    has_content = False

    def run(self):
        env = self.state.document.settings.env
        try:
            results = report.load_published()
            lines = report.rst(self.arguments[0], results)
        except (report.MissingResults, ValueError) as exc:
            raise self.error(str(exc))
        for version in report.PUBLISHED:
            env.note_dependency(os.path.join(report.RESULTS, version + ".json"))
        holder = nodes.section()
        holder.document = self.state.document
        nested_parse_with_titles(self.state, StringList(lines, source="bench/results"), holder)
        return holder.children


def setup(app):
    app.add_directive("benchmark", Benchmark)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
