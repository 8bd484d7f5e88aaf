"""The private table between tavlin and tavlinx: tavlinx refuses, at import
and with a clear ImportError, a tavlin whose table is not the one it was
built for (a tavlinx from one build beside a tavlin from another), and
takes a table that has grown by entries it does not know. Each case alters
the table of a fresh process's tavlin before tavlinx comes in."""

import pytest

from support import run_python

ALTER = """
import ctypes
import tavlin

capsule = tavlin.Tavlin.__dict__["_internal_methods"]
get = ctypes.pythonapi.PyCapsule_GetContext
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object]
table = get(capsule)
assert table
version, size = ctypes.c_uint32.from_address(table), ctypes.c_uint32.from_address(table + 4)
capabilities = ctypes.c_uint64.from_address(table + 8)
%s
try:
    import tavlinx
except ImportError as exc:
    print("ImportError: %%s" %% exc)
else:
    print("imported")
"""

OTHER_BUILD = "tavlin and tavlinx come from different builds; install both from one"


@pytest.mark.parametrize(
    "change, text",
    [
        ("pass", "imported"),
        (
            "version.value += 1",
            "ImportError: tavlinx needs version {version} of tavlin's private table, and this tavlin "
            "offers version {newer}: " + OTHER_BUILD,
        ),
        (
            "size.value -= 8",
            "ImportError: tavlinx needs a private table of {size} bytes from tavlin, and this "
            "tavlin's has {smaller}: " + OTHER_BUILD,
        ),
        (
            "ctypes.pythonapi.PyCapsule_SetContext(ctypes.py_object(capsule), None)",
            "ImportError: tavlin offers no private table for tavlinx: " + OTHER_BUILD,
        ),
        # A later tavlin's table, with entries appended: an older tavlinx
        # still finds its own where it expects them.
        ("size.value += 8", "imported"),
        (
            "capabilities.value &= ~2",
            "ImportError: tavlinx needs capabilities {capabilities} of tavlin's private table, and this tavlin "
            "offers {fewer}: " + OTHER_BUILD,
        ),
        # The stream layout it states, the first entry after the type.
        (
            "ctypes.c_size_t.from_address(table + 16 + ctypes.sizeof(ctypes.c_void_p)).value += 8",
            "ImportError: tavlin's streams are not laid out as this tavlinx expects: " + OTHER_BUILD,
        ),
    ],
    ids=["as built", "version", "size", "no table", "appended", "capabilities", "layout"],
)
def test_tavlinx_checks_the_table_at_import(change, text):
    code, out, err = run_python(ALTER % ("print(version.value, size.value, capabilities.value)\n" + change))
    assert code == 0, err
    numbers, result = out.splitlines()
    version, size, capabilities = numbers.split()
    assert result == text.format(
        version=version,
        newer=int(version) + 1,
        size=size,
        smaller=int(size) - 8,
        capabilities=capabilities,
        fewer=int(capabilities) & ~2,
    )
