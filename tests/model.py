"""Exact reference model of the MRG32k3a generator with streams and substreams.

Everything is done on Python integers straight from the recurrences, so the
model shares no code and no floating-point tricks with the extension module.
Only the final combination into a uniform number uses floats, with the same
IEEE double operations, in the same order, as the module's C++.
"""

from fractions import Fraction

# Moduli and multipliers of the two third-order recurrences.
M1 = 4294967087
M2 = 4294944443
A12 = 1403580
A13N = 810728
A21 = 527612
A23N = 1370589

# Scales the combined integer into (0, 1): the double nearest 1/(m1 + 1).
NORM = 2.328306549295728e-10
assert NORM == float(Fraction(1, M1 + 1))
# Weight of the second draw of an increased-precision value.
FACT = 2.0**-24

# Largest double below 1.0; the antithetic increased-precision draw returns it
# where its sum would otherwise round up to 1.0.
BELOW_ONE = 1.0 - 2.0**-53

SUBSTREAM_STEPS = 2**76
STREAM_STEPS = 2**127
DEFAULT_SEED = (12345,) * 6

# One-step matrices acting on a component (x[n-3], x[n-2], x[n-1]).
A1 = ((0, 1, 0), (0, 0, 1), ((-A13N) % M1, A12, 0))
A2 = ((0, 1, 0), (0, 0, 1), ((-A23N) % M2, 0, A21))

# Modular inverses of the oldest-entry multipliers (both moduli are prime),
# needed to run the recurrences backwards.  pow(x, -1, m) is 3.8+ only.
INV_A13N = pow(A13N, M1 - 2, M1)
INV_A23N = pow(A23N, M2 - 2, M2)


# --- matrices --------------------------------------------------------------


def mat_mul(a, b, m):
    return tuple(tuple(sum(a[i][k] * b[k][j] for k in range(3)) % m for j in range(3)) for i in range(3))


def mat_pow(a, e, m):
    """a**e mod m by repeated squaring; e may be huge (2^127 and beyond)."""
    result = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
    base = a
    while e:
        if e & 1:
            result = mat_mul(result, base, m)
        base = mat_mul(base, base, m)
        e >>= 1
    return result


def mat_vec(a, v, m):
    return tuple(sum(a[i][k] * v[k] for k in range(3)) % m for i in range(3))


_power_cache = {}


def jump_matrices(steps):
    """(A1^steps mod m1, A2^steps mod m2), cached: tests reuse a few powers."""
    pair = _power_cache.get(steps)
    if pair is None:
        pair = (mat_pow(A1, steps, M1), mat_pow(A2, steps, M2))
        _power_cache[steps] = pair
    return pair


def jump(state, steps):
    """The six-int state advanced by `steps` steps of both recurrences."""
    j1, j2 = jump_matrices(steps)
    return mat_vec(j1, state[:3], M1) + mat_vec(j2, state[3:], M2)


# --- single steps, forwards and backwards ----------------------------------


def step(state):
    """One step: (new state, p1, p2) where p1, p2 are the new component values."""
    x0, x1, x2, y0, y1, y2 = state
    p1 = (A12 * x1 - A13N * x0) % M1
    p2 = (A21 * y2 - A23N * y0) % M2
    return (x1, x2, p1, y1, y2, p2), p1, p2


def step_back(state):
    """The state whose step() gives `state`: solve each recurrence for its
    oldest entry, which the multiplier inverses make possible."""
    x1, x2, x3, y1, y2, y3 = state
    x0 = (A12 * x1 - x3) * INV_A13N % M1
    y0 = (A21 * y2 - y3) * INV_A23N % M2
    return (x0, x1, x2, y0, y1, y2)


def combine(p1, p2):
    """Uniform value of one step; the integer difference is exact, only the
    product with NORM rounds, as in the module's doubles."""
    if p1 > p2:
        return float(p1 - p2) * NORM
    return float(p1 - p2 + M1) * NORM


def join_precise(u, v, anti, fix_one=True):
    """Increased-precision value from two successive (already antithetic, if
    anti) draws u, v.  With fix_one, an antithetic sum that wraps and rounds
    to 1.0 gives BELOW_ONE instead, keeping the result below 1."""
    if not anti:
        u = u + v * FACT
        return u if u < 1.0 else u - 1.0
    u = u + (v - 1.0) * FACT
    if u < 0.0:
        u = u + 1.0
        if fix_one and u == 1.0:
            return BELOW_ONE
    return u


def seed_for_pairs(pairs, filler=DEFAULT_SEED):
    """A state whose next len(pairs) steps produce the component values
    (p1, p2) of `pairs`, in order.  Up to three pairs can be chosen freely:
    the state reached after them is filled up with `filler`, then the
    recurrences are run backwards to the start."""
    n = len(pairs)
    if not 1 <= n <= 3:
        raise ValueError("between one and three pairs can be chosen freely")
    xs = list(filler[:3]) + [p for p, _ in pairs]
    ys = list(filler[3:]) + [q for _, q in pairs]
    state = tuple(xs[-3:]) + tuple(ys[-3:])
    for _ in range(n):
        state = step_back(state)
    if not any(state[:3]) or not any(state[3:]):
        raise ValueError("choose another filler: a half of the seed is zero")
    return state


def rounds_to_one_seed():
    """A seed from which the antithetic increased-precision draw would round
    to exactly 1.0 without the fix.

    First draw p1 == p2: the largest ordinary value m1*NORM, so the
    antithetic a = 1 - m1*NORM is tiny (about 2^-32, on the 2^-53 grid).
    The second antithetic value v is then chosen so that (v - 1)*FACT lies
    just below -a: the sum s is negative (it wraps) with |s| <= 2^-54, and
    s + 1.0 rounds to 1.0 (2^-54 is the halfway point; ties go to even).
    1 - v is near a*2^24 ~ 2^-8, which the second draw's ordinary value
    u2 ~ d*NORM hits for a few integers d (its spacing NORM ~ 2^-32 is
    finer than the 2^-30 window), so a short scan finds one."""
    a = 1.0 - combine(7, 7)
    d0 = int(a * 2**24 / NORM)
    for d in range(d0 - 64, d0 + 64):
        v = 1.0 - combine(d, 0)
        s = a + (v - 1.0) * FACT
        if s < 0.0 and s + 1.0 == 1.0:
            # p2 = 5 keeps both halves of the built seed clear of trouble;
            # any p2 with p1 = p2 + d would do.
            return seed_for_pairs([(7, 7), (d + 5, 5)])
    raise AssertionError("no second draw rounds the sum to 1.0")


def rounds_to_zero_seed():
    """A seed from which the ordinary increased-precision draw is exactly 0.0:
    the largest first value m1*NORM plus the second draw's share sums to 1.0
    in doubles, and 1.0 - 1.0 is returned.  Found as in rounds_to_one_seed."""
    u = combine(7, 7)
    d0 = int((1.0 - u) * 2**24 / NORM)
    for d in range(d0 - 64, d0 + 64):
        if u + combine(d, 0) * FACT == 1.0:
            return seed_for_pairs([(7, 7), (d + 5, 5)])
    raise AssertionError("no second draw makes the sum 1.0")


# --- streams ---------------------------------------------------------------


class Stream(object):
    """One stream: Ig (stream start), Bg (substream start), Cg (current
    state) as tuples of six ints, and the two switches."""

    def __init__(self, seed=DEFAULT_SEED):
        self.set_seed(seed)
        self.anti = False
        self.incprec = False

    def set_seed(self, seed):
        self.Ig = self.Bg = self.Cg = tuple(int(x) for x in seed)

    def reset_start_stream(self):
        self.Bg = self.Cg = self.Ig

    def reset_start_substream(self):
        self.Cg = self.Bg

    def reset_next_substream(self):
        # From the substream start, not from the current state.
        self.Bg = self.Cg = jump(self.Bg, SUBSTREAM_STEPS)

    def u01(self):
        self.Cg, p1, p2 = step(self.Cg)
        u = combine(p1, p2)
        return 1.0 - u if self.anti else u

    def u01d(self):
        u = self.u01()
        v = self.u01()
        return join_precise(u, v, self.anti)

    def rand_u01(self):
        return self.u01d() if self.incprec else self.u01()

    def rand_int(self, i, j):
        # j - i is exact (64-bit in the module), so this holds for every pair
        # of 32-bit bounds, reversed ones included.
        n = float(j - i) + 1.0
        return i + int(n * self.rand_u01())

    def raw_values(self, n):
        """n ordinary values of n consecutive steps, without switches.
        The six ints stay in locals: this is the model's hot loop."""
        x0, x1, x2, y0, y1, y2 = self.Cg
        out = [0.0] * n
        for k in range(n):
            p1 = (A12 * x1 - A13N * x0) % M1
            p2 = (A21 * y2 - A23N * y0) % M2
            x0, x1, x2 = x1, x2, p1
            y0, y1, y2 = y1, y2, p2
            if p1 > p2:
                out[k] = (p1 - p2) * NORM
            else:
                out[k] = (p1 - p2 + M1) * NORM
        self.Cg = (x0, x1, x2, y0, y1, y2)
        return out

    def draws(self, n):
        """The next n values of rand_u01() under the current switches.
        int * float converts the int exactly first, so raw_values rounds as
        combine() does."""
        if not self.incprec:
            raw = self.raw_values(n)
            return [1.0 - u for u in raw] if self.anti else raw
        raw = self.raw_values(2 * n)
        anti = self.anti
        if anti:
            raw = [1.0 - u for u in raw]
        return [join_precise(raw[2 * k], raw[2 * k + 1], anti) for k in range(n)]


class Package(object):
    """The process-wide package seed: where the next stream starts."""

    def __init__(self, seed=DEFAULT_SEED):
        self.set_package_seed(seed)

    def set_package_seed(self, seed):
        self.next_seed = tuple(int(x) for x in seed)

    def new_stream(self):
        s = Stream(self.next_seed)
        self.next_seed = jump(self.next_seed, STREAM_STEPS)
        return s


# --- words: every value of 32 or 64 bits from a pool of digits -------------

# A step's digit is z - 1 in [0, M1) for its combined integer z. A consumer
# keeps a pool (x, r), x uniform on [0, r); a word of w bits fills the pool
# while r < 2**(w + 32) (x = x*M1 + d, r = r*M1), then with
# q = r // 2**w * 2**w gives x % 2**w when x < q (the pool becomes
# x // 2**w, q // 2**w), or rejects (x - q, r - q) and goes on. After
# WORD_REJECTIONS rejections in a row the next x is taken as it is (pool
# x // 2**w, r // 2**w + 1). Derived here from M1 alone.
WORD_REJECTIONS = 8
EMPTY_POOL = (0, 1)


class Words(object):
    """Digits and words of the steps from `state` (six ints), which it
    follows, with a pool of digits (x, r)."""

    def __init__(self, state, pool=EMPTY_POOL):
        self.state = tuple(int(x) for x in state)
        self.pool = tuple(pool)
        self.steps = 0

    def digit(self):
        self.state, p1, p2 = step(self.state)
        self.steps += 1
        return (p1 - p2 if p1 > p2 else p1 - p2 + M1) - 1

    def word(self, bits):
        x, r = self.pool
        rejected = 0
        while True:
            while r < 2 ** (bits + 32):
                x, r = x * M1 + self.digit(), r * M1
            q = r >> bits << bits
            if x < q:
                self.pool = (x >> bits, q >> bits)
                return x % 2**bits
            if rejected == WORD_REJECTIONS:
                self.pool = (x >> bits, (r >> bits) + 1)
                return x % 2**bits
            x, r = x - q, r - q
            rejected += 1

    def getrandbits(self, k):
        """random.Random's layout: 32-bit words from the least significant
        up, the last word's top bits kept."""
        if k == 0:
            return 0
        n = (k - 1) // 32 + 1
        out = 0
        for i in range(n):
            w = self.word(32)
            if i == n - 1:
                w >>= 32 * n - k
            out |= w << (32 * i)
        return out


def edge_case(bits, where):
    """A pool one digit short of a word (64 bits: two) and the digits that
    land x at an edge of acceptance: the largest x accepted (q - 1), the
    first rejected (q), the last (r - 1), or 0; or ("short range") a pool
    whose range needs a digit more than usual, x then the largest accepted."""
    short = where == "short range"
    r = 2**32 + (5 if short else 12345 if bits == 32 else 1000)
    n = (1 if bits == 32 else 2) + short
    big = r * M1**n
    q = big >> bits << bits
    x_after = {"largest accepted": q - 1, "first rejected": q, "last rejected": big - 1, "zero": 0}.get(where, q - 1)
    digits = []
    x = x_after
    for _ in range(n):
        x, d = divmod(x, M1)
        digits.append(d)
    return (x, r), digits[::-1]


def seed_for_digits(digits, filler=DEFAULT_SEED):
    """A state whose next steps (up to three) have these digits, each in
    [0, M1): p2 = 5 and p1 = (digit + 1 + 5) mod M1 give z = digit + 1."""
    return seed_for_pairs([((d + 6) % M1, 5) for d in digits], filler)


def base_m1(v, n):
    """v's n digits in base M1, most significant first."""
    out = []
    for _ in range(n):
        v, d = divmod(v, M1)
        out.append(d)
    assert v == 0
    return out[::-1]
