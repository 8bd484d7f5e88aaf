"""Sphinx configuration of tavlin's user's guide and reference."""

import doctest
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The figures reuse the queue model of examples/queue_crn.py.
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(HERE, "figures"))

import tavlinx  # noqa: E402  (the installed package: its version is the release's)

project = "tavlin"
author = "the tavlin developers"
copyright = "the tavlin developers"
release = version = tavlinx.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "matplotlib.sphinxext.plot_directive",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext"}
exclude_patterns = ["_build", "figures"]
root_doc = "index"
nitpicky = True
nitpick_ignore_regex = [
    # Types named in signatures that the guide does not document itself.
    ("py:class", r"(numpy|concurrent|dask|random|collections\.abc|typing|array)\..*"),
    ("py:exc", r"pickle\..*"),
    # Private aliases of the signatures (the buffer types fill accepts).
    ("py:class", r"tavlinx\._\w+\._\w+"),
]
default_role = "code"

html_theme = "furo"
html_title = "tavlin %s" % release
html_static_path = ["_static"]
html_css_files = ["tavlin.css"]
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": True,
}

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# Long signatures (replicate) take one parameter per line.
maximum_signature_line_length = 88

# Every example runs, and its output, exception texts included, must match.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
doctest_global_setup = """
import tavlin
import tavlinx
# Each page starts from the package seed a fresh interpreter has.
tavlin.SetPackageSeed([12345] * 6)
try:
    import numpy
except ImportError:
    numpy = None
"""

plot_basedir = HERE
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 144)]
plot_rcparams = {
    "figure.figsize": (7.0, 3.8),
    "font.size": 10,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "savefig.bbox": "tight",
}
plot_apply_rcparams = True
