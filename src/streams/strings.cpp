/*
 * Fills one shared table of Python objects, making an object only where its slot is still null.
 * The import code calls make_strings() before it uses the names, and a repeated call keeps what is
 * there and makes only what is missing. forget_strings() empties the table, so the next import
 * builds it anew.
 */
#include "streams/strings.hpp"

#include "arithmetic/constants.hpp"

namespace tavlin::streams {

// Static storage starts every slot at null, which intern() and number() read as "not made yet".
Strings strings;

namespace {

bool intern(PyObject*& slot, const char* text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

// Takes over the reference in made, which the caller has created even if the slot is already
// filled.
bool number(PyObject*& slot, PyObject* made) {
    if (!slot) {
        slot = made;
    } else {
        // Without this release, each repeated import would leak the spare object.
        Py_XDECREF(made);
    }
    return slot != nullptr;
}

}  // namespace

bool make_strings() {
    Strings& s = strings;
    // The chain stops at the first failure with its exception pending; slots filled before it stay
    // for a retry.
    return intern(s.tavlin, "tavlin") && intern(s.gname, "gname") && intern(s.i, "i") && intern(s.j, "j") &&
           intern(s.RandU01, "RandU01") && intern(s.print, "print") && intern(s.dict, "__dict__") &&
           intern(s.update, "update") && intern(s.new_, "__new__") && intern(s.pyx_type, "__pyx_type") &&
           intern(s.pyx_checksum, "__pyx_checksum") && intern(s.pyx_state, "__pyx_state") &&
           intern(s.unpickle, "__pyx_unpickle_Tavlin") && intern(s.pickle, "pickle") &&
           intern(s.PickleError, "PickleError") && intern(s.getstate, "__getstate__") &&
           intern(s.reduce, "__reduce__") && intern(s.reduce_ex, "__reduce_ex__") &&
           intern(s.setstate, "__setstate__") && intern(s.reduce_internal, "__reduce_tavlin__") &&
           intern(s.setstate_internal, "__setstate_tavlin__") &&
           intern(s.state_title, "The current state of the Tavlin") && intern(s.full_title, "The Tavlin") &&
           intern(s.blank, " ") && intern(s.name_format, " %s") && intern(s.colon, ":") &&
           intern(s.anti_label, "Anti = ") && intern(s.incprec_label, "IncPrec = ") && intern(s.true_text, "True") &&
           intern(s.false_text, "False") && intern(s.ig_label, "   Ig = { ") && intern(s.bg_label, "   Bg = { ") &&
           intern(s.cg_label, "   Cg = { ") && intern(s.entry_format, "%d, ") && intern(s.last_format, "%d }") &&
           intern(s.last_format_nl, "%d }\n") && intern(s.last_format_nlnl, "%d }\n\n") && intern(s.empty, "") &&
           number(s.empty_tuple, PyTuple_New(0)) && number(s.zero, PyLong_FromLong(0)) &&
           number(s.m1, PyFloat_FromDouble(arith::_m1)) && number(s.m2, PyFloat_FromDouble(arith::_m2)) &&
           number(s.layout_tag, PyLong_FromLong(arith::layout_tag));
}

// Strings() nulls every pointer without touching a reference count.
void forget_strings() { strings = Strings(); }

}  // namespace tavlin::streams
