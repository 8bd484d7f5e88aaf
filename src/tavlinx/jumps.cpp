// Exact jumps: the power tables, exponents modulo the orders, and the
// residue test.
#include "tavlinx/jumps.hpp"

#include <cstdint>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace tavlin::tavlinx {

using py::Ref;

// Moves a six-number generator state any distance forwards or back without stepping through it. A
// caller builds the tables, turns a Python int into an exponent per component with reduce, checks
// the state with is_residue_state, then calls apply on the table for the wanted jump size. The
// tables are shared by the whole process, while the Python ints used for large exponents belong to
// each Orders.
Jumps steps, substreams, streams_apart;

namespace {
bool tables_built = false;
}  // namespace

void build_tables() noexcept {
    if (tables_built) return;
    steps.first.build(arith::A1_step);
    steps.second.build(arith::A2_step);
    substreams.first.build(arith::substream_jump.first);
    substreams.second.build(arith::substream_jump.second);
    streams_apart.first.build(arith::stream_jump.first);
    streams_apart.second.build(arith::stream_jump.second);
    tables_built = true;
}

// Builds each order as high << 64 | low. A failed step hands null down the chain, and `out` is
// written only once all three objects exist, so a failure leaves it untouched.
bool make_orders(Orders& out) {
    const arith::Order orders[2] = {arith::order1, arith::order2};
    Ref made[2];
    for (int i = 0; i < 2; ++i) {
        Ref low = Ref::steal(PyLong_FromUnsignedLongLong(orders[i].low));
        Ref high = Ref::steal(PyLong_FromUnsignedLongLong(orders[i].high));
        Ref shift = Ref::steal(PyLong_FromLong(64));
        Ref shifted = Ref::steal(high && shift ? PyNumber_Lshift(high.get(), shift.get()) : nullptr);
        made[i] = Ref::steal(shifted && low ? PyNumber_Or(shifted.get(), low.get()) : nullptr);
        if (!made[i]) return false;
    }
    Ref shift = Ref::steal(PyLong_FromLong(64));
    if (!shift) return false;
    out.order[0] = made[0].release();
    out.order[1] = made[1].release();
    out.sixty_four = shift.release();
    return true;
}

int visit_orders(const Orders& orders, visitproc visit, void* arg) {
    Py_VISIT(orders.order[0]);
    Py_VISIT(orders.order[1]);
    Py_VISIT(orders.sixty_four);
    return 0;
}

void clear_orders(Orders& orders) {
    Py_CLEAR(orders.order[0]);
    Py_CLEAR(orders.order[1]);
    Py_CLEAR(orders.sixty_four);
}

namespace {

// r (an exact int in [0, 2^96)) as words.
bool to_words(PyObject* r, PyObject* sixty_four, arith::Order& out) {
    out.low = PyLong_AsUnsignedLongLongMask(r);
    // All bits set is also a valid low word, so only a pending exception marks an error.
    if (out.low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    Ref high = Ref::steal(PyNumber_Rshift(r, sixty_four));
    if (!high) return false;
    out.high = PyLong_AsUnsignedLongLong(high.get());
    return !(out.high == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

// order - a, for 0 < a < 2^64 (every order exceeds 2^95).
arith::Order minus(const arith::Order& order, std::uint64_t a) {
    // The low word wraps when it is smaller than a, and the high word then pays the borrow: low 5
    // less 7 gives 2^64 - 2 and one less in high.
    return {order.low - a, order.high - (order.low < a ? 1u : 0u)};
}

}  // namespace

bool reduce(const Orders& orders, PyObject* n, Exponent& out) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(n, &overflow);
    // An overflow also returns -1, but without an exception, and goes on to the big-int path
    // below.
    if (small == -1 && !overflow && PyErr_Occurred()) return false;
    if (!overflow) {
        if (small >= 0) {
            // Below 2^63, so already less than either order: no remainder is needed.
            out.first = out.second = {static_cast<std::uint64_t>(small), 0};
        } else {
            // Negated as unsigned, so that even -2^63 gives its magnitude, 2^63. For n = -1 the
            // exponents become order - 1, one step back.
            const std::uint64_t a = 0u - static_cast<std::uint64_t>(small);
            out.first = minus(arith::order1, a);
            out.second = minus(arith::order2, a);
        }
        return true;
    }
    arith::Order* const parts[2] = {&out.first, &out.second};
    for (int i = 0; i < 2; ++i) {
        // n is an exact int, so the remainder runs no user code, and
        // Python's is never negative for a positive divisor.
        Ref r = Ref::steal(PyNumber_Remainder(n, orders.order[i]));
        if (!r || !to_words(r.get(), orders.sixty_four, *parts[i])) return false;
    }
    return true;
}

// Works on integer copies, so `in` and `out` may be the same array. The tables must have been
// built.
void apply(const Jumps& jumps, const Exponent& e, const double in[6], double out[6]) noexcept {
    std::uint64_t a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = static_cast<std::uint64_t>(in[k]);
        b[k] = static_cast<std::uint64_t>(in[3 + k]);
    }
    jumps.first.apply(e.first.low, e.first.high, a);
    jumps.second.apply(e.second.low, e.second.high, b);
    for (int k = 0; k < 3; ++k) {
        out[k] = static_cast<double>(a[k]);
        out[3 + k] = static_cast<double>(b[k]);
    }
}

namespace {

bool is_residue_part(const double v[3], double m) noexcept {
    for (int k = 0; k < 3; ++k) {
        const double x = v[k];
        // Written as a negated range test so that NaN fails too. It comes first because it keeps x
        // small enough for the cast, which then exposes fractions: 2.5 becomes 2 and differs.
        if (!(x >= 0.0 && x < m) || static_cast<double>(static_cast<std::int64_t>(x)) != x) return false;
    }
    return true;
}

}  // namespace

bool is_residue_state(const double v[6]) noexcept {
    return is_residue_part(v, arith::_m1) && is_residue_part(v + 3, arith::_m2);
}

// Only sets the exception; the caller still has to return its failure. The bounds are literal text
// and must match the moduli tested above.
void refuse_state(const char* action, const char* what) {
    py::raise_format(PyExc_ValueError,
                     "cannot %s: %s is not six integers, the first three in [0, 4294967087) and the last "
                     "three in [0, 4294944443)",
                     action, what);
}

}  // namespace tavlin::tavlinx
