"""Sorting the reports of the sanitizers' leak checker."""

import os
import re

SANITIZER_ERROR = re.compile(r"ERROR: (Address|UndefinedBehavior|Leak)Sanitizer|runtime error:")
_BLOCK_START = re.compile(r"\n(?=(?:Direct|Indirect) leak of )")


def sanitizer_errors(text):
    """Whether `text` reports a sanitizer error other than the leak
    checker's summary, which the leak filter judges on its own."""
    return bool(SANITIZER_ERROR.search(text.replace("ERROR: LeakSanitizer", "")))


def module_leaks_in(text, src_dir):
    """The leak reports of one report file whose allocation stack passes
    through the module's own code: its sources under `src_dir`, its shared
    object or a tavlin:: function. The interpreter leaks by design at exit
    (interned texts, caches); those reports are left out, never the module's."""
    ours = re.compile(re.escape(src_dir.rstrip(os.sep) + os.sep) + r"|tavlin\.cpython|tavlin::")
    found = []
    for block in _BLOCK_START.split(text):
        # An interned text is the interpreter's even when the module
        # named it (an attribute set at import): it outlives its owner.
        if (
            block.lstrip().startswith(("Direct leak", "Indirect leak"))
            and ours.search(block)
            and "PyUnicode_InternFromString" not in block
        ):
            found.append(block.strip())
    return found


def module_leaks(report_dir, src_dir):
    """(the module's leak reports, the report files holding another
    sanitizer error) over every file in `report_dir`."""
    found, errors = [], []
    for name in sorted(os.listdir(report_dir)):
        with open(os.path.join(report_dir, name), errors="replace") as f:
            text = f.read()
        if sanitizer_errors(text):
            errors.append(name)
        found += module_leaks_in(text, src_dir)
    return found, errors
