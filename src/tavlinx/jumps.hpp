// Exact jumps for seeking and for the replication loop: powers of the
// step matrices by tables, exponents reduced modulo each component's
// order, and the test that a state is one they apply to.
//
// Every jump here works on residues (integers in [0, m)); a state that is
// not made of them (NaN, fractions, negative entries, a seed beyond the
// moduli) is refused with ValueError before anything changes, since the
// matrix power would not be what the recurrences in doubles do from it.
#pragma once

#include "arithmetic/matpow.hpp"
#include "py/python.hpp"

namespace tavlin::tavlinx {

// A1^e and A2^e, for one step, one substream (2^76 steps) and one stream
// (2^127 steps) as the base: the exponent is then a plain count.
struct Jumps {
    arith::PowerTable<arith::m1_int> first;
    arith::PowerTable<arith::m2_int> second;
};
extern Jumps steps, substreams, streams_apart;

// Builds the three tables on first use (about 80 KB, a few microseconds).
void build_tables() noexcept;

// An exponent reduced modulo both orders.
struct Exponent {
    arith::Order first, second;
};

// The orders of both components and 64, as ints: what reduce() needs for
// an exponent beyond 64 bits. Each module keeps its own (core.hpp's State).
struct Orders {
    PyObject* order[2];
    PyObject* sixty_four;
};
// Makes them, new references, into an empty `out`; false with the error.
bool make_orders(Orders& out);
int visit_orders(const Orders& orders, visitproc visit, void* arg);
void clear_orders(Orders& orders);

// n (an exact int) modulo each order: a negative count is a count forwards.
bool reduce(const Orders& orders, PyObject* n, Exponent& out);

// v moved by e of the table's base jumps; v must be residues.
void apply(const Jumps& jumps, const Exponent& e, const double in[6], double out[6]) noexcept;

// Six integers, the first three in [0, _m1), the last three in [0, _m2);
// a negative zero is the integer 0 here, as the seed check and the draws
// take it.
bool is_residue_state(const double v[6]) noexcept;

// ValueError "cannot <action>: <what> is not six integers, ...".
void refuse_state(const char* action, const char* what);

}  // namespace tavlin::tavlinx
