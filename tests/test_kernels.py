"""The private switch of the fill kernels in tavlinx._core."""

import re

import pytest

from tavlinx import _core


@pytest.fixture
def restore_kernel():
    yield
    assert _core._use_kernel("automatic") is True


def test_forcing_and_reporting_the_kernel(restore_kernel):
    assert _core._kernel() in ("portable", "avx2")
    assert _core._use_kernel("portable") is True
    assert _core._kernel() == "portable"
    has_avx2 = _core._use_kernel("avx2")
    assert _core._kernel() == ("avx2" if has_avx2 else "portable")
    assert _core._use_kernel("automatic") is True
    assert _core._kernel() == ("avx2" if has_avx2 else "portable")


@pytest.mark.parametrize(
    "name, error, text",
    [
        ("sse9", ValueError, "unknown kernel 'sse9': expected 'automatic', 'portable' or 'avx2'"),
        (b"avx2", TypeError, "expected a kernel name, got bytes"),
        (None, TypeError, "expected a kernel name, got NoneType"),
    ],
)
def test_a_bad_name_changes_nothing(restore_kernel, name, error, text):
    _core._use_kernel("portable")
    with pytest.raises(error, match=re.escape(text)):
        _core._use_kernel(name)
    assert _core._kernel() == "portable"
