// The one thing tavlin shares with tavlinx: a private table that tavlin
// publishes as the context of the class's internal capsule (whose pointer
// stays the internal method table), and that tavlinx checks at import. No
// other reach into tavlin: tavlinx never probes a stream, never writes into
// objects tavlin made, never guesses a layout from tp_basicsize.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arithmetic/generator.hpp"
#include "py/python.hpp"

namespace tavlin::streams {

// Increment whenever the layout of Contract changes, or that of
// TavlinObject or arith::StreamState, or what any entry means: a tavlinx
// from one build then refuses a tavlin from another instead of misreading
// its streams. `version` and `size` stay the first two entries for ever.
constexpr std::uint32_t contract_version = 2;

// pinned: version and size first, at these offsets, in every version.
struct Contract {
    std::uint32_t version;  // contract_version of the tavlin that made it
    std::uint32_t size;     // sizeof(Contract) there
    // The stream class and the layout of its objects: the plain state
    // (three vectors and two switches) lies `state_offset` bytes into an
    // object of `stream_size` bytes.
    PyTypeObject* stream_type;
    std::size_t stream_size;
    std::size_t state_offset;
    std::size_t state_size;
    // The package seed, where the next new stream starts: six doubles.
    double* package_seed;
    // Copies the package seed out; nothing moves.
    void (*read_package_seed)(double out[6]);
    // Stores a package seed after the seed check SetPackageSeed runs: 0, or
    // -1 with that check's exception pending and the seed unchanged.
    int (*write_package_seed)(const double seed[6]);
    // The C function behind tavlin.Tavlin.RandU01: a bound method with this
    // function is the class's own draw, which needs no call.
    PyCFunction rand_u01;
};

// The table, constant for the life of the process; its entries are tavlin's.
extern Contract contract;

// The key of the internal capsule in the class's dictionary.
constexpr const char* internal_capsule_key = "_internal_methods";

}  // namespace tavlin::streams
