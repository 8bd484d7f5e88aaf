// The layout of a stream object, the one thing about tavlin's objects that
// tavlinx compiles against: the contract (contract.hpp) states its sizes
// and offsets, and tavlinx checks them at import. Only the plain state is
// for tavlinx to read and store (through arith::place); the look-ahead's
// block is tavlin's alone, reached only through the contract's draws.
#pragma once

#include <atomic>
#include <cstdint>

#include "arithmetic/generator.hpp"
#include "arithmetic/words.hpp"
#include "py/python.hpp"

namespace tavlin::arith {
struct LookAhead;  // arithmetic/lookahead.hpp; its layout is tavlin's
}  // namespace tavlin::arith

namespace tavlin::streams {

struct TavlinObject;

// The class's internal operations, reached through every stream; not
// visible from Python.
// pinned: slots in this order, _U01 then _U01d.
struct InternalMethods {
    PyObject* (*_U01)(TavlinObject*);
    PyObject* (*_U01d)(TavlinObject*);
};

struct TavlinObject {
    PyObject_HEAD const InternalMethods* methods;
    arith::StreamState st;
    PyObject* name;  // a str or None; owned
    // The look-ahead's block (streams/draws.hpp): null until the stream is
    // first in bulk use and the process's budget has room, then owned until
    // the stream is released. Atomic only so that two threads racing on one
    // stream (numpy draws without the interpreter lock) cannot both make one.
    std::atomic<arith::LookAhead*> ahead;
    // The process's count of single steps at this stream's last one: whether
    // its single steps come in a run (arith::continues_run).
    std::uint64_t last_single;
};

// What a consumer of words (tavlinx's bit generator, tavlinx.Random) hands
// to the contract's draws: the stream, which the consumer keeps alive, and
// the consumer's own pool of digits (arithmetic/words.hpp), which belongs
// to the consumer as a bit generator's buffered word belongs to it.
struct WordSource {
    TavlinObject* stream;
    arith::WordPool pool;
};

inline TavlinObject* as_stream(PyObject* self) { return reinterpret_cast<TavlinObject*>(self); }

}  // namespace tavlin::streams
