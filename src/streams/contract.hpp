// The one thing tavlin shares with tavlinx: a private table that tavlin
// publishes as the context of the class's internal capsule (whose pointer
// stays the internal method table), and that tavlinx checks at import. No
// other reach into tavlin: tavlinx never probes a stream, never writes into
// objects tavlin made, never guesses a layout from tp_basicsize, and
// compiles none of tavlin's draws. Every draw, fill, settle and word of a
// stream, and the choice of fill kernel, is tavlin's one copy in the
// process, called through the pointers below, as numpy's Generator calls a
// bit generator only through its bitgen_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arithmetic/generator.hpp"
#include "py/python.hpp"
#include "streams/layout.hpp"

namespace tavlin::streams {

// The table's ABI version. Increment it whenever an entry already in the
// table moves, changes its type or what it means, or the layout of
// TavlinObject (layout.hpp) or arith::StreamState changes: a tavlinx from
// one build then refuses a tavlin from another instead of misreading its
// streams. An entry appended at the end leaves it alone: the table grows
// (`size`), the entry's group gets a capability bit, and a tavlinx built
// before it still finds every entry it knows where it expects it.
// `version` and `size` stay the first two entries for ever.
constexpr std::uint32_t contract_version = 5;

// The groups of entries a table fills in, as bits of `capabilities`. A
// tavlinx refuses a table that lacks a group it calls.
namespace capability {
constexpr std::uint64_t draws = 1u << 0;     // next_uint64 to fill_values
constexpr std::uint64_t rand_int = 1u << 1;  // rand_int_from_scaled, rand_int_from_object
constexpr std::uint64_t kernels = 1u << 2;   // use_kernel, active_kernel
constexpr std::uint64_t all = draws | rand_int | kernels;
}  // namespace capability

// The kernel codes of use_kernel and active_kernel.
namespace kernel_code {
constexpr int automatic = 0;  // the best one the CPU runs
constexpr int portable = 1;
constexpr int avx2 = 2;
}  // namespace kernel_code

// pinned: version and size first, at these offsets, in every version.
struct Contract {
    std::uint32_t version;       // contract_version of the tavlin that made it
    std::uint32_t size;          // sizeof(Contract) there; at least this tavlinx's
    std::uint64_t capabilities;  // the groups filled in, capability bits
    // The stream class and the layout of its objects: the plain state
    // (three vectors and two switches) lies `state_offset` bytes into an
    // object of `stream_size` bytes.
    PyTypeObject* stream_type;
    std::size_t stream_size;
    std::size_t state_offset;
    std::size_t state_size;
    // Copies the package seed out; nothing moves.
    void (*read_package_seed)(double out[6]);
    // The C function behind tavlin.Tavlin.RandU01: a bound method with this
    // function is the class's own draw, which needs no call.
    PyCFunction rand_u01;

    // The draws of a stream of the class's own (draws.hpp), through its
    // look-ahead, with numpy's bitgen_t signatures: the state is the stream
    // object, so that a bitgen_t can point straight at them. Callable
    // without the interpreter lock; each needs the stream kept alive and
    // drawn by one thread at a time.
    std::uint64_t (*next_uint64)(void* stream) noexcept;  // next_word64
    std::uint32_t (*next_uint32)(void* stream) noexcept;  // next_word32
    double (*next_double)(void* stream) noexcept;         // RandU01's value under the switches
    // Makes Cg the stream's position; to be called before reading it.
    void (*settle)(void* stream) noexcept;
    // n values as n calls of next_double give them. It takes what the
    // look-ahead holds and makes no new block, so a copy of the plain state
    // taken before it may be stored back (tavlinx's integer arrays do, to
    // stand where a failing RandInt would).
    void (*fill_values)(void* stream, double* out, std::size_t n) noexcept;

    // RandInt's two conversions through Python (rand_int.hpp): new ints, or
    // null with the exception RandInt raises.
    PyObject* (*rand_int_from_scaled)(std::int32_t i, double scaled);
    PyObject* (*rand_int_from_object)(std::int32_t i, double n, PyObject* r);

    // The kernel of every fill in the process (arith::use_kernel): 1, or 0
    // changing nothing when the CPU cannot run the kernel of `code`.
    int (*use_kernel)(int code) noexcept;
    // The kernel fills use now: kernel_code::portable or kernel_code::avx2.
    int (*active_kernel)() noexcept;
};

// The table, constant for the life of the process; its entries are tavlin's.
extern Contract contract;

// The key of the internal capsule in the class's dictionary.
constexpr const char* internal_capsule_key = "_internal_methods";

}  // namespace tavlin::streams
