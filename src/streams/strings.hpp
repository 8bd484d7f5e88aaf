// Python objects tavlin makes once at import and keeps for the life of the
// runtime: names (interned), report texts and a few numbers. tavlin's own:
// tavlinx neither makes nor reads them.
#pragma once

#include "py/python.hpp"

namespace tavlin::streams {

// pinned: every name and text here is what Python code and the reports see.
struct Strings {
    // Keyword and attribute names.
    PyObject* tavlin;  // the module's name, its key in sys.modules
    PyObject* gname;
    PyObject* i;
    PyObject* j;
    PyObject* RandU01;
    PyObject* print;
    PyObject* dict;  // "__dict__"
    PyObject* update;
    PyObject* new_;  // "__new__"
    PyObject* pyx_type;
    PyObject* pyx_checksum;
    PyObject* pyx_state;
    PyObject* unpickle;  // "__pyx_unpickle_Tavlin"
    PyObject* pickle;
    PyObject* PickleError;
    PyObject* getstate;
    PyObject* reduce;
    PyObject* reduce_ex;
    PyObject* setstate;
    PyObject* reduce_internal;
    PyObject* setstate_internal;
    // Report texts.
    PyObject* state_title;       // "The current state of the Tavlin"
    PyObject* full_title;        // "The Tavlin"
    PyObject* blank;             // " "
    PyObject* name_format;       // " %s"
    PyObject* colon;             // ":"
    PyObject* anti_label;        // "Anti = "
    PyObject* incprec_label;     // "IncPrec = "
    PyObject* true_text;         // "True"
    PyObject* false_text;        // "False"
    PyObject* ig_label;          // "   Ig = { "
    PyObject* bg_label;          // "   Bg = { "
    PyObject* cg_label;          // "   Cg = { "
    PyObject* entry_format;      // "%d, "
    PyObject* last_format;       // "%d }"
    PyObject* last_format_nl;    // "%d }\n"
    PyObject* last_format_nlnl;  // "%d }\n\n"
    // Numbers and empty values.
    PyObject* empty;        // ""
    PyObject* empty_tuple;  // ()
    PyObject* zero;         // 0
    PyObject* m1;           // float(_m1)
    PyObject* m2;           // float(_m2)
    PyObject* layout_tag;   // arith::layout_tag
};
extern Strings strings;

// Makes them all; false with the exception pending if one cannot be made.
bool make_strings();
// Drops them unreleased: the runtime that made them has ended.
void forget_strings();

}  // namespace tavlin::streams
