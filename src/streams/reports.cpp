// The state reports: GetState into a caller's sequence, and the two printed
// reports through the built-in print.
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "streams/draws.hpp"
#include "streams/module_state.hpp"
#include "streams/stream.hpp"
#include "streams/strings.hpp"

namespace tavlin::streams {

using py::Ref;

PyObject* GetState(PyObject* self, PyObject* seed) {
    // One state for all six items: an item assignment may run user code,
    // even code that draws from this stream.
    arith::Vector cg;
    settle(as_stream(self));
    arith::copy(cg, as_stream(self)->st.Cg);
    for (int k = 0; k < 6; ++k) {
        Ref value = Ref::steal(PyFloat_FromDouble(cg[k]));
        if (!value || !py::set_item(seed, k, value.get())) return fail("tavlin.Tavlin.GetState");
    }
    Py_RETURN_NONE;
}

namespace {

// Looked up on the first report and kept from then on, so replacing the
// built-in later changes nothing. Looked up anew only when the module is
// imported again in an interpreter or runtime of its own.
PyObject* print_function = nullptr;

bool print_line(PyObject* line) {
    if (!print_function) {
        print_function = PyObject_GetAttr(bound.module, strings.print);
        if (!print_function) return false;
    }
    // Held for the call, whatever the call does to the kept reference.
    Ref print = Ref::borrow(print_function);
    Ref result = Ref::steal(py::call_one(print.get(), line));
    return static_cast<bool>(result);
}

// Appends `piece` (a new reference, null on failure) to `text`.
bool append(Ref& text, PyObject* piece) {
    Ref owned = Ref::steal(piece);
    if (!owned) return false;
    text = Ref::steal(PyUnicode_Concat(text.get(), owned.get()));
    return static_cast<bool>(text);
}

bool append_formatted(Ref& text, PyObject* format, double value) {
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    // "%d" truncates the float; NaN and infinities raise here.
    return number && append(text, PyUnicode_Format(format, number.get()));
}

// "<title>[ <name>]:" with the name part only for a nonempty name.
bool print_title(TavlinObject* s, PyObject* title, bool with_format) {
    Ref line = Ref::borrow(title);
    const int named = py::truth(s->name);
    if (named < 0) return false;
    if (named) {
        if (with_format) {
            if (!append(line, PyUnicode_Format(strings.name_format, s->name))) return false;
        } else {
            if (!append(line, Ref::borrow(strings.blank).release()) || !append(line, Ref::borrow(s->name).release())) {
                return false;
            }
        }
    }
    return append(line, Ref::borrow(strings.colon).release()) && print_line(line.get());
}

bool print_vector(PyObject* label, const arith::Vector& v, PyObject* last_format) {
    Ref line = Ref::borrow(label);
    for (int k = 0; k < 5; ++k) {
        if (!append_formatted(line, strings.entry_format, v[k])) return false;
    }
    return append_formatted(line, last_format, v[5]) && print_line(line.get());
}

bool print_switch(PyObject* label, std::int32_t value) {
    Ref line = Ref::borrow(label);
    return append(line, Ref::borrow(value ? strings.true_text : strings.false_text).release()) &&
           print_line(line.get());
}

}  // namespace

void reset_print_function(bool release) {
    PyObject* old = print_function;
    print_function = nullptr;
    if (release) Py_XDECREF(old);
}

// The current state, settled when its line is built.
static const arith::Vector& position(TavlinObject* s) {
    settle(s);
    return s->st.Cg;
}

// print() may run arbitrary code, even code that changes this stream, so
// each line reads the fields as they are when it is built.
PyObject* WriteState(PyObject* self, PyObject*) {
    TavlinObject* s = as_stream(self);
    if (!print_title(s, strings.state_title, false) ||
        !print_vector(strings.cg_label, position(s), strings.last_format_nlnl)) {
        return fail("tavlin.Tavlin.WriteState");
    }
    Py_RETURN_NONE;
}

PyObject* WriteStateFull(PyObject* self, PyObject*) {
    TavlinObject* s = as_stream(self);
    if (!print_title(s, strings.full_title, true) || !print_switch(strings.anti_label, s->st.Anti) ||
        !print_switch(strings.incprec_label, s->st.IncPrec) ||
        !print_vector(strings.ig_label, s->st.Ig, strings.last_format) ||
        !print_vector(strings.bg_label, s->st.Bg, strings.last_format) ||
        !print_vector(strings.cg_label, position(s), strings.last_format_nl)) {
        return fail("tavlin.Tavlin.WriteStateFull");
    }
    Py_RETURN_NONE;
}

}  // namespace tavlin::streams
