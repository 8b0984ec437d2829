#!/usr/bin/env python3
"""Prints the multiplier tables of src/base/shortest_double.cpp.

The formatter needs 5^i and 2^k / 5^q as 125-bit fixed-point numbers for
every i in [0, 325] and q in [0, 290]. Storing them all would take 10 KB, so
only every 26th one is kept; the others are that one times a 64-bit power of
five, shifted, plus a two-bit correction stored per index. This script
computes the exact values, simulates that reconstruction bit for bit and
fails if any correction falls outside [0, 3].
"""

BITS = 125
STEP = 26
POW5_COUNT = 326
INV_COUNT = 291
M128 = (1 << 128) - 1
M64 = (1 << 64) - 1


def pow5bits(e):
    return ((e * 1217359) >> 19) + 1


def split(i):
    p = 5**i
    s = p.bit_length() - BITS
    return p >> s if s >= 0 else p << -s


def inv(q):
    p = 5**q
    return (1 << (p.bit_length() - 1 + BITS)) // p + 1


def pow5_approx(i):
    base2 = i // STEP * STEP
    off = i - base2
    mul = split(base2)
    if off == 0:
        return mul
    m = 5**off
    delta = pow5bits(i) - pow5bits(base2)
    b0 = m * (mul & M64)
    b2 = m * (mul >> 64)
    return ((b0 >> delta) + ((b2 << (64 - delta)) & M128)) & M128


def inv_approx(q):
    base = (q + STEP - 1) // STEP
    base2 = base * STEP
    off = base2 - q
    mul = inv(base2)
    if off == 0:
        return mul
    m = 5**off
    delta = pow5bits(base2) - pow5bits(q)
    lo = (mul & M64) - 1
    assert lo >= 0
    b0 = m * lo
    b2 = m * (mul >> 64)
    return (((b0 >> delta) + ((b2 << (64 - delta)) & M128)) + 1) & M128


def packed(corrections):
    words = []
    for k in range(0, len(corrections), 16):
        w = 0
        for j, c in enumerate(corrections[k:k + 16]):
            assert 0 <= c <= 3
            w |= c << (2 * j)
        words.append(w)
    return words


def emit_pairs(name, values):
    print(f"constexpr uint64_t {name}[][2] = {{")
    for v in values:
        print(f"    {{{v & M64:#018x}u, {v >> 64:#018x}u}},")
    print("};")


def emit_words(name, words):
    print(f"constexpr uint32_t {name}[] = {{")
    for k in range(0, len(words), 6):
        print("    " + " ".join(f"{w:#010x}u," for w in words[k:k + 6]))
    print("};")


def main():
    for i in range(POW5_COUNT):
        assert pow5bits(i) == (5**i).bit_length()
    pow5_corr = [split(i) - pow5_approx(i) for i in range(POW5_COUNT)]
    inv_corr = [inv(q) - inv_approx(q) for q in range(INV_COUNT)]
    emit_pairs("kPow5Split", [split(b) for b in range(0, POW5_COUNT, STEP)])
    emit_words("kPow5Corrections", packed(pow5_corr))
    emit_pairs("kPow5InvSplit", [inv(b * STEP) for b in range((INV_COUNT - 1 + STEP - 1) // STEP + 1)])
    emit_words("kPow5InvCorrections", packed(inv_corr))


if __name__ == "__main__":
    main()
