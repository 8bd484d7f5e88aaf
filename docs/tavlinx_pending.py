"""tavlinx calls whose pages are written but whose code is not in this tree yet.

The reference shows each of these from the signature below until the name
appears in ``tavlinx.__all__``; from then on autodoc renders its docstring and
the examples that mention it run. When a name lands, delete its line here:
tests/test_docs_reference.py fails while a listed name already exists.
"""

PENDING = {}  # type: dict
