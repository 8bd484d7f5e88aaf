"""Every public name of tavlin and tavlinx has a reference entry, and every
entry names something that exists. Reads the documentation's sources as text;
Sphinx is not needed."""

import os
import re

import tavlin
import tavlinx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "docs", "reference")
# Pickling exists from CPython 3.7 on; its entries stay on the page for 3.6.
PICKLING = {"Tavlin.__reduce__", "Tavlin.__setstate__", "__pyx_unpickle_Tavlin"}


def entries(page, pattern):
    with open(os.path.join(REFERENCE, page)) as f:
        text = f.read()
    found = re.findall(pattern, text, re.M)
    assert len(found) == len(set(found)), "an entry appears twice on %s" % page
    return set(found)


def test_tavlin_reference_matches_the_module():
    documented = entries("tavlin.rst", r"^\s*\.\. py:(?:class|method|function|data):: ([\w.]+)")
    public = {n for n in vars(tavlin) if not n.startswith("_")}
    public |= {"Tavlin." + n for n in vars(tavlin.Tavlin) if not n.startswith("_")}
    public |= {n for n in PICKLING if hasattr(tavlin.Tavlin, n.split(".")[-1]) or hasattr(tavlin, n)}
    assert public - documented == set(), "no reference entry"
    assert documented - public - PICKLING == set(), "entries for names that do not exist"
    assert len(public) >= 14


def test_tavlinx_reference_matches_all():
    documented = entries("tavlinx.rst", r"^\s*\.\. auto(?:function|class|exception|data):: tavlinx\.(\w+)")
    data = entries("tavlinx.rst", r"^\s*\.\. py:data:: (\w+)")
    exported = set(tavlinx.__all__)
    assert exported - documented == set(), "no reference entry"
    assert documented - exported == set(), "entries for names that tavlinx does not have"
    assert data == {"__version__"} and hasattr(tavlinx, "__version__")


def test_tavlinx_exports_have_docstrings():
    # autodoc renders these; an empty one would leave an entry with no text.
    assert [n for n in tavlinx.__all__ if not (getattr(tavlinx, n).__doc__ or "").strip()] == []


def test_replicate_signature_on_the_page_is_the_function_s():
    import inspect

    with open(os.path.join(REFERENCE, "tavlinx.rst")) as f:
        written = re.search(r"^\.\. autofunction:: tavlinx\.replicate\((.*)\)$", f.read(), re.M).group(1)
    parameters = inspect.signature(tavlinx.replicate).parameters.values()
    actual = ", ".join(p.name if p.default is p.empty else "%s=%r" % (p.name, p.default) for p in parameters)
    assert written.replace('"', "'") == actual
