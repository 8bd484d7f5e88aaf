"""The leak filter decides whether the leak-check row fails: a report it
drops by mistake hides a leak of the module, one it keeps fails every run."""

import os

import pytest

from testrun.leaks import module_leaks, module_leaks_in, sanitizer_errors

SRC = "/clone/src"

HEADER = "=================================================================\n==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
INTERPRETER_ONLY = """Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc (/usr/lib/libasan.so.8+0xd9)
    #1 0x55 in PyMem_RawMalloc Objects/obmalloc.c:700
    #2 0x55 in _PyObject_GC_New Modules/gcmodule.c:2300
"""
THROUGH_SOURCE = """Direct leak of 48 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc (/usr/lib/libasan.so.8+0xd9)
    #1 0x7e in stream_new /clone/src/streams/stream.cpp:120
"""
THROUGH_SHARED_OBJECT = """Indirect leak of 16 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc (/usr/lib/libasan.so.8+0xd9)
    #1 0x7e  (/clone/build/stage/tavlin.cpython-313-x86_64-linux-gnu.so+0x1234)
"""
THROUGH_NAMESPACE = """Direct leak of 32 byte(s) in 1 object(s) allocated from:
    #0 0x7f in operator new(unsigned long) (/usr/lib/libasan.so.8+0xd9)
    #1 0x7e in tavlin::py::Ref::steal(_object*) (/elsewhere/tavlin.so+0x99)
"""
INTERNED = """Direct leak of 72 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc (/usr/lib/libasan.so.8+0xd9)
    #1 0x55 in PyUnicode_InternFromString Objects/unicodeobject.c:15000
    #2 0x7e in module_init /clone/src/module/module.cpp:40
"""
# A neighbouring directory whose name begins like the sources' is not theirs.
NEIGHBOUR = """Direct leak of 8 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc (/usr/lib/libasan.so.8+0xd9)
    #1 0x7e in helper /clone/src-old/helper.c:3
"""
SUMMARY = "\nSUMMARY: AddressSanitizer: 200 byte(s) leaked in 5 allocation(s).\n"


@pytest.mark.parametrize(
    "block, kept",
    [
        (INTERPRETER_ONLY, False),
        (THROUGH_SOURCE, True),
        (THROUGH_SHARED_OBJECT, True),
        (THROUGH_NAMESPACE, True),
        (INTERNED, False),
        (NEIGHBOUR, False),
    ],
)
def test_each_report_is_kept_exactly_when_it_passes_through_the_module(block, kept):
    # Among the others, so that the split into reports is tested too.
    others = [INTERPRETER_ONLY, INTERNED]
    text = HEADER + "\n".join(others[:1] + [block] + others[1:]) + SUMMARY
    found = module_leaks_in(text, SRC)
    assert found == ([block.strip()] if kept else [])


def test_a_report_file_with_every_kind():
    text = HEADER + "\n".join([THROUGH_SOURCE, INTERPRETER_ONLY, THROUGH_SHARED_OBJECT, INTERNED]) + SUMMARY
    assert module_leaks_in(text, SRC + "/") == [THROUGH_SOURCE.strip(), THROUGH_SHARED_OBJECT.strip()]


@pytest.mark.parametrize(
    "text, error",
    [
        (HEADER + INTERPRETER_ONLY + SUMMARY, False),  # the leak checker's own report
        ("==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n", True),
        ("==1==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address\n", True),
        ("src/x.cpp:3:5: runtime error: signed integer overflow\n", True),
        ("", False),
    ],
)
def test_sanitizer_errors_other_than_leaks(text, error):
    assert sanitizer_errors(text) is error


def test_a_directory_of_reports(tmp_path):
    (tmp_path / "lsan.101").write_text(HEADER + INTERPRETER_ONLY + SUMMARY)
    (tmp_path / "lsan.102").write_text(HEADER + THROUGH_SOURCE + SUMMARY)
    (tmp_path / "lsan.103").write_text("==103==ERROR: AddressSanitizer: stack-buffer-overflow\n")
    found, errors = module_leaks(str(tmp_path), SRC)
    # The last report of a file runs on to its summary.
    assert len(found) == 1 and found[0].startswith(THROUGH_SOURCE.strip())
    assert errors == ["lsan.103"]
    assert os.listdir(str(tmp_path))  # read, never removed
