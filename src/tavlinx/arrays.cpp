// Arrays of draws: tavlinx.fill, uniforms and integers. Every value is the
// one the same number of RandU01() (or RandInt) calls would give, and the
// stream ends where those calls leave it. The interpreter lock stays held
// throughout: a stream is one sequence, and another thread drawing from it
// halfway through would break that.
#include <cstdint>
#include <cstring>

#include "arithmetic/lookahead.hpp"
#include "arithmetic/rand_int.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tavlinx/core.hpp"

namespace tavlin::tavlinx {

using py::Ref;

namespace {

// Values drawn ahead at a time where they are converted on the way out:
// one whole round of the lane kernels (16 lanes of 2^8 + 16 values), so
// that no part of a chunk falls to the single lane, and few enough to stay
// in cache and on the stack.
constexpr std::size_t chunk = arith::fill_sizes.back();

// A buffer export, released when it goes.
class Buffer {
  public:
    Buffer() noexcept { std::memset(&view_, 0, sizeof view_); }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // A writable C-contiguous buffer of 8-byte items whose format is one of
    // `formats` (native order); the errors name the problem.
    bool get(PyObject* obj, const char* formats, const char* what) {
        if (!PyObject_CheckBuffer(obj)) {
            py::raise_format(PyExc_TypeError, "out must be a writable buffer of %s, got %.200s", what,
                             Py_TYPE(obj)->tp_name);
            return false;
        }
        // Asked for with strides, so that a strided exporter still answers
        // and the contiguity test below can name the problem.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) return false;
        held_ = true;
        if (view_.readonly) {
            py::raise(PyExc_ValueError, "out is read-only");
            return false;
        }
        if (!format_is(formats)) {
            py::raise_format(PyExc_TypeError, "out must be a buffer of %s, got format '%s' with %zd-byte items", what,
                             view_.format ? view_.format : "B", view_.itemsize);
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            py::raise(PyExc_ValueError, "out is not C-contiguous");
            return false;
        }
        return true;
    }

    char* data() const noexcept { return static_cast<char*>(view_.buf); }
    std::size_t count() const noexcept { return static_cast<std::size_t>(view_.len / 8); }

  private:
    bool format_is(const char* formats) const noexcept {
        if (view_.itemsize != 8 || !view_.format) return false;
        const char* f = view_.format;
        // Native order and size: no prefix, '@' or '=', or the explicit
        // byte order of this machine.
        const char native = PY_LITTLE_ENDIAN ? '<' : '>';
        if (*f == '@' || *f == '=' || *f == native) ++f;
        return f[0] != '\0' && f[1] == '\0' && std::strchr(formats, f[0]) != nullptr;
    }

    Py_buffer view_;
    bool held_ = false;
};

void store(char* at, double v) noexcept { std::memcpy(at, &v, sizeof v); }
void store(char* at, std::int64_t v) noexcept { std::memcpy(at, &v, sizeof v); }

// Values from the stream's own draws. An unaligned buffer is served
// through an aligned chunk: doubles may not be written there directly.
void fill_own(streams::TavlinObject* s, char* out, std::size_t n) {
    if (reinterpret_cast<std::uintptr_t>(out) % alignof(double) == 0) {
        fill_values(s, reinterpret_cast<double*>(out), n);
        return;
    }
    double values[chunk];
    for (std::size_t done = 0; done < n;) {
        const std::size_t c = n - done < chunk ? n - done : chunk;
        fill_values(s, values, c);
        std::memcpy(out + done * 8, values, c * 8);
        done += c;
    }
}

// Values from a RandU01 that a subclass supplies, one call per value; a
// failing call ends the fill with the values before it written.
bool fill_calling(PyObject* method, char* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        Ref r = Ref::steal(py::call_none(method));
        double v;
        if (!r || !py::to_double(r.get(), v)) return false;
        store(out + k * 8, v);
    }
    return true;
}

// i + int(scaled) for an odd state's product, into an int64 or an error.
bool odd_rand_int(std::int32_t i, double scaled, std::int64_t& out) {
    Ref value = Ref::steal(rand_int_from_scaled(i, scaled));
    if (!value) return false;
    out = PyLong_AsLongLong(value.get());
    return !(out == -1 && PyErr_Occurred());
}

bool integers_own(streams::TavlinObject* s, std::int32_t i, double width, char* out, std::size_t n) {
    arith::StreamState& st = s->st;
    double values[chunk];
    for (std::size_t done = 0; done < n;) {
        const std::size_t c = n - done < chunk ? n - done : chunk;
        // A fill takes what the look-ahead holds and fills no new block, so
        // this copy, block counts and all, can be put back.
        const arith::StreamState before = st;
        fill_values(s, values, c);
        for (std::size_t k = 0; k < c; ++k) {
            const double scaled = width * values[k];
            std::int64_t v;
            if (arith::rand_int_fits(scaled)) {
                v = i + static_cast<std::int64_t>(scaled);
            } else if (!odd_rand_int(i, scaled, v)) {
                // The stream stands where the failing call's draw left it,
                // as after a failed RandInt.
                st = before;
                for (std::size_t again = 0; again <= k; ++again) next_value(s);
                return false;
            }
            store(out + (done + k) * 8, v);
        }
        done += c;
    }
    return true;
}

bool integers_calling(PyObject* method, std::int32_t i, double width, char* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        Ref r = Ref::steal(py::call_none(method));
        Ref value = Ref::steal(r ? rand_int_from_object(i, width, r.get()) : nullptr);
        if (!value) return false;
        const long long v = PyLong_AsLongLong(value.get());
        if (v == -1 && PyErr_Occurred()) return false;
        store(out + k * 8, static_cast<std::int64_t>(v));
    }
    return true;
}

// fill(stream, out): out filled with draws; returns out.
PyObject* fill_body(PyObject*, PyObject* const* args) {
    PyObject* stream = args[0];
    PyObject* out = args[1];
    streams::TavlinObject* s = stream_arg(stream);
    if (!s) return nullptr;
    Buffer buffer;
    if (!buffer.get(out, "d", "float64 ('d')")) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    if (!method) return nullptr;
    if (own) {
        fill_own(s, buffer.data(), buffer.count());
    } else if (!fill_calling(method.get(), buffer.data(), buffer.count())) {
        return nullptr;
    }
    return Ref::borrow(out).release();
}

// Calls alloc(n) for the new array, after every argument has passed.
PyObject* allocate(PyObject* alloc, Py_ssize_t n) {
    Ref count = Ref::steal(PyLong_FromSsize_t(n));
    return count ? py::call_one(alloc, count.get()) : nullptr;
}

// uniforms(stream, n, alloc): alloc(n) filled with draws.
PyObject* uniforms_body(PyObject*, PyObject* const* args) {
    PyObject* stream = args[0];
    PyObject* n_arg = args[1];
    PyObject* alloc = args[2];
    streams::TavlinObject* s = stream_arg(stream);
    Py_ssize_t n;
    if (!s || !to_count(n_arg, 8, n)) return nullptr;
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    Ref out = Ref::steal(method ? allocate(alloc, n) : nullptr);
    if (!out) return nullptr;
    Buffer buffer;
    if (!buffer.get(out.get(), "d", "float64 ('d')")) return nullptr;
    if (own) {
        fill_own(s, buffer.data(), buffer.count());
    } else if (!fill_calling(method.get(), buffer.data(), buffer.count())) {
        return nullptr;
    }
    return out.release();
}

// integers(stream, i, j, n, alloc): alloc(n) filled with RandInt(i, j)
// values.
PyObject* integers_body(PyObject*, PyObject* const* args) {
    PyObject* stream = args[0];
    PyObject* i_arg = args[1];
    PyObject* j_arg = args[2];
    PyObject* n_arg = args[3];
    PyObject* alloc = args[4];
    streams::TavlinObject* s = stream_arg(stream);
    if (!s) return nullptr;
    // RandInt's conversions, in its order: i, then j.
    std::int32_t i, j;
    Py_ssize_t n;
    if (!py::to_int32(i_arg, i) || !py::to_int32(j_arg, j) || !to_count(n_arg, 8, n)) return nullptr;
    const double width = arith::rand_int_width(i, j);
    bool own;
    Ref method = Ref::steal(find_rand_u01(stream, own));
    Ref out = Ref::steal(method ? allocate(alloc, n) : nullptr);
    if (!out) return nullptr;
    Buffer buffer;
    if (!buffer.get(out.get(), "ql", "int64 ('q')")) return nullptr;
    const bool done = own ? integers_own(s, i, width, buffer.data(), buffer.count())
                          : integers_calling(method.get(), i, width, buffer.data(), buffer.count());
    return done ? out.release() : nullptr;
}

constexpr Function fill{"fill", 2, fill_body};
constexpr Function uniforms{"uniforms", 3, uniforms_body};
constexpr Function integers{"integers", 5, integers_body};

}  // namespace

PyMethodDef array_functions[] = {
    method<fill>(),
    method<uniforms>(),
    method<integers>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavlin::tavlinx
