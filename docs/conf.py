"""Sphinx configuration of tavlin's user's guide and reference."""

import doctest
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The figures (not the examples) reuse the queue model of examples/queue_crn.py.
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(HERE, "figures"))
# The benchmark directive (the performance page's tables).
sys.path.insert(0, os.path.join(HERE, "_ext"))

import tavlinx  # noqa: E402  (the installed package: its version is the release's)

project = "tavlin"
author = "the tavlin developers"
copyright = "the tavlin developers"
release = version = tavlinx.__version__

# numpy prints a Generator by its bit generator's class __name__, which is
# "tavlinx.BitGenerator" for that reason; autodoc takes a class whose
# __name__ is not the last part of the name it documents for an alias, so
# the pages see the plain name.
if tavlinx.BitGenerator.__name__ == "tavlinx.BitGenerator":
    tavlinx.BitGenerator.__name__ = "BitGenerator"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.napoleon",
    "matplotlib.sphinxext.plot_directive",
    "myst_parser",
    "sphinx_copybutton",
    "benchmark",
]
source_suffix = {".rst": "restructuredtext"}
exclude_patterns = ["_build", "_ext", "figures"]
root_doc = "index"
nitpicky = True
nitpick_ignore_regex = [
    # Types named in signatures that the guide does not document itself.
    ("py:class", r"(numpy|concurrent|dask|random|collections\.abc|typing|array|os)\..*"),
    ("py:exc", r"pickle\..*"),
    # Private aliases of the signatures (the buffer types fill accepts).
    ("py:class", r"tavlinx\._\w+\._\w+"),
    # The methods of tavlinx.BitGenerator return the class they are written
    # in, which the public one is made from.
    ("py:class", r"tavlinx\._bitgen\.BitGenerator"),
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

# The copy button copies the code only: no prompts, no output lines.
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True
copybutton_only_copy_prompt_lines = True
copybutton_exclude = ".linenos, .gp, .go"

# Docstrings give Parameters / Returns / Raises lists in numpy's style
# (Sphinx's own napoleon reads them; no other extension is needed).
napoleon_google_docstring = False
napoleon_numpy_docstring = True
# The types in those lists are words for a reader ("int, optional"), not
# cross-references.
napoleon_use_param = False
napoleon_use_rtype = False

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# Long signatures (replicate) take one parameter per line.
maximum_signature_line_length = 88

# Every example runs, and its output, exception texts included, must match.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
# No set-up of their own: each page's examples import what they use and state
# their seed, so that they run as printed in a fresh interpreter.

plot_basedir = HERE
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 144)]
# Figures 4.4 inches wide at 144 dpi (about 630 px) with no text below 11
# points (22 px): some 20 px on a desktop, and still 12 px when a phone
# shrinks them to its 358 px column.
plot_rcparams = {
    "figure.figsize": (4.4, 3.0),
    "font.size": 11,
    "legend.fontsize": 11,
    "axes.titlesize": 11,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "savefig.bbox": "tight",
}
plot_apply_rcparams = True


def _valid_callables():
    # Sphinx writes typing's Callable[..., T] as Callable[[...], T], which is
    # no valid type; the signatures show it as the source writes it.
    import sphinx.util.inspect
    import sphinx.util.typing

    original = sphinx.util.typing.stringify_annotation

    def stringify_annotation(*args, **kwargs):
        return original(*args, **kwargs).replace("Callable[[...], ", "Callable[..., ")

    sphinx.util.typing.stringify_annotation = stringify_annotation
    sphinx.util.inspect.stringify_annotation = stringify_annotation


_valid_callables()
