"""What dir(tavlinx), help(tavlinx) and tab completion offer: the public
names, BitGenerator among them before its first use, and nothing that the
package imports for itself."""

import re
import sys

import tavlinx
from support import run_python

PUBLIC = sorted(set(tavlinx.__all__) | {"__version__"})


def test_all_names_exist():
    assert len(tavlinx.__all__) == len(set(tavlinx.__all__))
    assert [n for n in tavlinx.__all__ if not hasattr(tavlinx, n)] == []


def test_dir_is_exactly_the_public_names_before_first_use():
    # A fresh interpreter: BitGenerator has not been asked for yet.
    rc, out, err = run_python(
        """
        import tavlinx
        print(" ".join(dir(tavlinx)))
        print("BitGenerator" in vars(tavlinx))
        """
    )
    assert rc == 0, err
    listed, made = out.split("\n")[:2]
    assert listed.split() == PUBLIC
    assert made == "False"


def test_help_shows_the_public_names_and_only_those():
    rc, out, err = run_python(
        """
        import pydoc, tavlinx
        print(pydoc.render_doc(tavlinx, renderer=pydoc.plaintext))
        """
    )
    assert rc == 0, err
    # The entries of CLASSES and FUNCTIONS, each at the first indent:
    # "class Name(", "name(" or "Name = class ..." (BitGenerator, whether
    # numpy made the class or is missing).
    listed = set(re.findall(r"^    (?:class )?(\w+)(?:\(| = )", out, re.M))
    assert listed == set(tavlinx.__all__)
    assert re.search(r"^    BitGenerator = class ", out, re.M)


def test_tab_completion_offers_the_public_names():
    import rlcompleter

    completer = rlcompleter.Completer({"tavlinx": tavlinx})
    offered = []
    while True:
        found = completer.complete("tavlinx.", len(offered))
        if found is None:
            break
        offered.append(found)
    names = sorted(n[len("tavlinx.") :].rstrip("(") for n in offered)
    assert names == sorted(n for n in PUBLIC if not n.startswith("_"))


def test_dir_on_this_interpreter_goes_through_the_module_class():
    # 3.6 has no module __dir__ of its own: the module's class supplies it.
    assert type(tavlinx).__name__ == "_Package"
    assert dir(tavlinx) == PUBLIC
    assert sys.modules["tavlinx"] is tavlinx
