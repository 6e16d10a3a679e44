"""Reference model of the optimizers' random source and algorithms, for the C++ tests.

Written straight from the algorithms' definitions, in plain Python, sharing no code
with the C++ implementation: the keystream is modelled word by word (no buffering),
every float operation is Python's own IEEE double operation, and the fused
multiply-add of the convergence test is computed exactly with fractions.

Usage (all doubles are passed and printed as 16-digit hexadecimal bit patterns):
  key SEED                   the eight PCG32 key words
  block ROUNDS W0 ... W15    one ChaCha block over sixteen input words
  draws SEED OP...           one output line per draw operation
  de SEED P G N PATIENCE TOLERANCE KIND
  pso SEED P G N LB UB W C1 C2 TOLERANCE KIND
  qng SEED T N LR H LB UB LAMBDA KIND
The optimizer commands print every oracle batch and then the outcome.
"""

import math
import struct
import sys
from fractions import Fraction

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def unbits(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def fma(a, b, c):
    if hasattr(math, "fma"):
        return math.fma(a, b, c)
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    # int / int true division rounds correctly to the nearest double.
    return exact.numerator / exact.denominator if exact != 0 else a * b + c


# ---- ChaCha ----------------------------------------------------------------

def rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32
    s[d] = rotl32(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotl32(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M32
    s[d] = rotl32(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotl32(s[b] ^ s[c], 7)


def chacha_block(words, rounds):
    s = list(words)
    for _ in range(rounds // 2):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return [(x + y) & M32 for x, y in zip(s, words)]


def self_check():
    # RFC 8439, section 2.3.2: the model must reproduce the 20-round vector first.
    key = [int.from_bytes(bytes(range(4 * i, 4 * i + 4)), "little") for i in range(8)]
    nonce = [0x09000000, 0x4A000000, 0x00000000]
    words = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [1] + nonce
    expected = [
        0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
        0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2,
    ]
    assert chacha_block(words, 20) == expected, "reference model: ChaCha block disagrees with RFC 8439"


def pcg32_key(seed):
    s = seed
    key = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = ((((s >> 18) ^ s) >> 27)) & M32
        r = s >> 59
        key.append(((x >> r) | (x << (32 - r))) & M32 if r else x)
    return key


class Rng:
    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.block_index = 0
        self.pending = []

    def u32(self):
        if not self.pending:
            b = self.block_index
            words = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + self.key + [b & M32, b >> 32, 0, 0]
            self.pending = chacha_block(words, 12)
            self.block_index += 1
        return self.pending.pop(0)

    def u64(self):
        lo = self.u32()
        hi = self.u32()
        return lo | (hi << 32)

    def uniform(self, low, high):
        scale = high - low
        while True:
            u = float(self.u64() >> 12) * 2.0 ** -52
            r = low + u * scale
            if r < high:
                return r

    def unit(self):
        return float(self.u64() >> 11) * 2.0 ** -53

    def index(self, low, high):
        span = (high - low + 1) & M32
        if span == 0:
            return self.u32()
        zone = ((span << (32 - span.bit_length())) & M32) - 1
        while True:
            m = self.u32() * span
            if (m & M32) <= zone:
                return low + (m >> 32)

    def bernoulli(self, p):
        threshold = int(p * 2.0 ** 64)
        return self.u64() < threshold

    def distinct(self, length, amount):
        out = []
        for j in range(length - amount, length):
            t = self.index(0, j)
            if t in out:
                out.insert(out.index(t), j)
            else:
                out.append(t)
        return out


# ---- oracles ---------------------------------------------------------------

def smooth(x):
    total = 0.0
    for j, v in enumerate(x):
        d = v - (1.0 + 0.25 * j)
        total = total + d * d
    return -total


class Oracle:
    """Deterministic fitness: `smooth`; `nan` makes every 7th value NaN; `coarse` floors (ties)."""

    def __init__(self, kind, out):
        self.kind = kind
        self.batches = 0
        self.out = out

    def __call__(self, candidates):
        values = []
        for i, c in enumerate(candidates):
            f = smooth(c)
            if self.kind == "nan" and (self.batches + i) % 7 == 3:
                f = math.nan
            elif self.kind == "coarse":
                f = math.floor(f)
            values.append(f)
        self.out.append("batch %d" % len(candidates))
        for c in candidates:
            self.out.append("candidate" + "".join(" " + bits(v) for v in c))
        self.out.append("fitness" + "".join(" " + bits(v) for v in values))
        self.batches += 1
        return values


def variance_diagonal(theta, n, out):
    out.append("variance %d" % n + "".join(" " + bits(v) for v in theta))
    return [1.0 + t * t for t in theta[:n]]


def outcome(out, best_params, best_fitness, history, converged):
    out.append("best_params" + "".join(" " + bits(v) for v in best_params))
    out.append("best_fitness " + bits(best_fitness))
    out.append("history" + "".join(" " + bits(v) for v in history))
    out.append("iterations %d" % len(history))
    out.append("converged %d" % (1 if converged else 0))


def best_of(fitness):
    best = 0
    for i in range(len(fitness)):
        if not (fitness[best] > fitness[i]):
            best = i
    return best


# ---- optimizers ------------------------------------------------------------

TWO_PI = 6.283185307179586


def de(seed, P, G, n, patience, tolerance, kind):
    out = []
    rng = Rng(seed)
    oracle = Oracle(kind, out)
    pop = [[rng.uniform(0.0, TWO_PI) for _ in range(n)] for _ in range(P)]
    fit = oracle(pop)
    best = best_of(fit)
    history = []
    converged = False
    for _ in range(G):
        trials = []
        for i in range(P):
            others = [k for k in range(P) if k != i]
            p = rng.distinct(P - 1, 3)
            a, b, c = pop[others[p[0]]], pop[others[p[1]]], pop[others[p[2]]]
            mutant = []
            for j in range(n):
                m = a[j] + ((b[j] - c[j]) * 0.8)
                w = math.fmod(m, TWO_PI)
                if w < 0:
                    w = w + TWO_PI
                mutant.append(w)
            mask = [rng.bernoulli(0.7) for _ in range(n)]
            trials.append([mutant[j] if mask[j] else pop[i][j] for j in range(n)])
        trial_fit = oracle(trials)
        for i in range(P):
            if trial_fit[i] > fit[i]:
                fit[i] = trial_fit[i]
                pop[i] = trials[i]
        best = best_of(fit)
        history.append(fit[best])
        L = len(history)
        if L > patience and history[L - 1] - history[L - 1 - patience] < tolerance:
            converged = True
            break
    outcome(out, pop[best], fit[best], history, converged)
    return out


def spread_below(rows, tolerance):
    if not rows or not rows[0]:
        return False
    spread = 0.0
    for col in range(len(rows[0])):
        mean = 0.0
        m2 = 0.0
        for k, row in enumerate(rows, start=1):
            x = row[col]
            delta = x - mean
            mean = mean + delta / k
            m2 = fma(x - mean, delta, m2)
        dev = math.sqrt(m2 / len(rows))
        if not math.isnan(dev) and dev > spread:
            spread = dev
    return spread < tolerance


def clamp(v, lo, hi):
    if math.isnan(v) or v < lo:
        v = lo
    if v > hi:
        v = hi
    return v


def pso(seed, P, G, n, lb, ub, w, c1, c2, tolerance, kind):
    out = []
    rng = Rng(seed)
    oracle = Oracle(kind, out)
    span = ub - lb
    vmax = span * 0.2
    x = [[rng.uniform(lb, ub) for _ in range(n)] for _ in range(P)]
    v = [[rng.uniform(-(span * 0.1), span * 0.1) for _ in range(n)] for _ in range(P)]
    pf = oracle(x)
    pbest = [list(r) for r in x]
    g = best_of(pf)
    gbest = list(pbest[g])
    history = []
    converged = False
    for _ in range(G):
        nx = [[0.0] * n for _ in range(P)]
        nv = [[0.0] * n for _ in range(P)]
        for i in range(P):
            for j in range(n):
                r1 = rng.unit()
                r2 = rng.unit()
                vel = ((w * v[i][j]) + ((c1 * r1) * (pbest[i][j] - x[i][j]))) + ((c2 * r2) * (gbest[j] - x[i][j]))
                vel = clamp(vel, -vmax, vmax)
                nv[i][j] = vel
                nx[i][j] = clamp(x[i][j] + vel, lb, ub)
        f = oracle(nx)
        for i in range(P):
            if f[i] > pf[i]:
                pf[i] = f[i]
                pbest[i] = list(nx[i])
        g = best_of(pf)
        gbest = list(pbest[g])
        x, v = nx, nv
        history.append(pf[g])
        if spread_below(x, tolerance):
            converged = True
            break
    outcome(out, gbest, pf[g], history, converged)
    return out


def qng(seed, T, n, lr, h, lb, ub, lam, kind):
    out = []
    rng = Rng(seed)
    oracle = Oracle(kind, out)
    theta = [rng.uniform(lb, ub) for _ in range(n)]
    best = -math.inf
    best_point = list(theta)
    history = []
    for _ in range(T):
        probes = []
        for i in range(n):
            plus = list(theta)
            plus[i] = theta[i] + h
            minus = list(theta)
            minus[i] = theta[i] - h
            probes += [plus, minus]
        f = oracle(probes)
        grad = [(f[2 * i + 1] - f[2 * i]) / (h + h) for i in range(n)]
        d = variance_diagonal(theta, n, out)
        theta = [theta[i] - ((lr * grad[i]) / (lam + d[i])) for i in range(n)]
        value = oracle([list(theta)])[0]
        if value > best:
            best = value
            best_point = list(theta)
        history.append(best)
    outcome(out, best_point, best, history, False)
    return out


# ---- command line ----------------------------------------------------------

def run_draws(seed, ops):
    rng = Rng(seed)
    out = []
    for op in ops:
        name, *args = op.split(":")
        if name == "u32":
            out.append("%d" % rng.u32())
        elif name == "u64":
            out.append("%d" % rng.u64())
        elif name == "uniform":
            out.append(bits(rng.uniform(unbits(args[0]), unbits(args[1]))))
        elif name == "unit":
            out.append(bits(rng.unit()))
        elif name == "index":
            out.append("%d" % rng.index(int(args[0]), int(args[1])))
        elif name == "bernoulli":
            out.append("%d" % rng.bernoulli(unbits(args[0])))
        elif name == "distinct":
            out.append(" ".join("%d" % i for i in rng.distinct(int(args[0]), int(args[1]))))
        else:
            raise SystemExit("unknown draw " + op)
    return out


def main(argv):
    self_check()
    cmd, args = argv[0], argv[1:]
    if cmd == "key":
        lines = ["%d" % w for w in pcg32_key(int(args[0]))]
    elif cmd == "block":
        lines = ["%d" % w for w in chacha_block([int(a) for a in args[1:17]], int(args[0]))]
    elif cmd == "draws":
        lines = run_draws(int(args[0]), args[1:])
    elif cmd == "de":
        seed, P, G, n, patience = (int(a) for a in args[:5])
        lines = de(seed, P, G, n, patience, unbits(args[5]), args[6])
    elif cmd == "pso":
        seed, P, G, n = (int(a) for a in args[:4])
        lb, ub, w, c1, c2, tol = (unbits(a) for a in args[4:10])
        lines = pso(seed, P, G, n, lb, ub, w, c1, c2, tol, args[10])
    elif cmd == "qng":
        seed, T, n = (int(a) for a in args[:3])
        lr, h, lb, ub, lam = (unbits(a) for a in args[3:8])
        lines = qng(seed, T, n, lr, h, lb, ub, lam, args[8])
    else:
        raise SystemExit("unknown command " + cmd)
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
