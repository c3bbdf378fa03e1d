// SPDX-License-Identifier: MIT
// The scan for whitespace: where the word begins and ends among bytes read.
// Pure functions of the bytes, with no I/O, each part on its own so that a
// test can call it directly.
//
// Whitespace is the six bytes of the C locale.  A long word or a long run of
// blank lines is scanned a step of eight vectors at a time: the step is
// folded into one vector by the lowest or the highest byte at each place, an
// instruction or two a vector, and passed over if that shows it has no byte
// wanted.  Only a step the fold cannot pass over is ranked, and only the
// vector that holds the byte is taken apart.  Comparing and taking a vector
// apart cost more than folding one, so the wider the step, the less they
// cost a byte; on x86-64 with AVX2 the vectors are 32 bytes wide.

#pragma once

// On x86-64, glibc (2.33 on) tells what it found of the processor as it
// started, as GLIBC_TUNABLES may have changed it; without its header (musl,
// an older glibc), or where a build asks for it, the compiler's own test
// asks the processor.
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>) && \
    !defined(VELTAMIRE_CPU_FROM_COMPILER)
#define VELTAMIRE_CPU_FROM_GLIBC
#if defined(__clang__) && !defined(_Bool)
// glibc 2.36 declares the test of a feature as returning C's _Bool, which
// GCC's C++ takes as bool and clang's only outside strict ISO C++.
#define _Bool bool  // NOLINT(bugprone-reserved-identifier)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace scan {

// The block that standard input is read in: a file a block at a time; a
// pipe or a socket is looked at into its first half and taken into its
// second.  No scan is given more at once.
constexpr std::size_t blockSize = std::size_t{128} * 1024;
constexpr std::size_t lookSize = blockSize / 2;

constexpr bool isSpace(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

enum class Want { Space, NonSpace };

template <Want wanted> constexpr bool isWanted(char c)
{
    return isSpace(c) == (wanted == Want::Space);
}

// Sixteen bytes as one value, in the vector extension of GCC and Clang: they
// compile its operations to the machine's vector instructions (SSE2 on
// x86-64, NEON on arm64), or to word-wide ones where it has none.  No vector
// is passed or returned by value: 32-bit x86 has no vector registers in its
// baseline to pass it in.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
#if defined(__x86_64__)
using Bytes32 = unsigned char __attribute__((vector_size(32)));
#endif

constexpr std::size_t vectorsPerStep = 8;
template <typename Vector> constexpr std::size_t stepSize = vectorsPerStep * sizeof(Vector);

// The helpers below are inlined into each variant, which compiles them for
// its own instructions.
#define VELTAMIRE_SCAN_INLINE [[gnu::always_inline]] inline

template <typename Vector> VELTAMIRE_SCAN_INLINE void load(Vector &vector, const char *bytes)
{
    std::memcpy(&vector, bytes, sizeof vector);
}

// Each byte of a vector as a word of bits, eight bytes a word in memory order.
template <typename Vector>
VELTAMIRE_SCAN_INLINE std::array<std::uint64_t, sizeof(Vector) / 8> wordsOf(const Vector &vector)
{
    std::array<std::uint64_t, sizeof(Vector) / 8> words{};
    std::memcpy(words.data(), &vector, sizeof words);
    return words;
}

// Whether any byte of the vector is not 0.
template <typename Vector> VELTAMIRE_SCAN_INLINE bool anyOf(const Vector &vector)
{
    std::uint64_t any = 0;
    for (const std::uint64_t word : wordsOf(vector)) {
        any |= word;
    }
    return any != 0;
}

// Whether the fold shows that the step at bytes has no byte wanted.  It may
// fail to pass over a step that has none, which ranking then tells.
template <Want wanted, typename Vector> VELTAMIRE_SCAN_INLINE bool foldPassesOver(const char *step)
{
    Vector folded;
    load(folded, step);
    if constexpr (wanted == Want::Space) {
        // Whitespace is no higher than the space: a step whose lowest bytes
        // are all higher has none, as a word of text shows.
        for (std::size_t i = 1; i < vectorsPerStep; ++i) {
            Vector bytes;
            load(bytes, step + i * sizeof bytes);
            folded = bytes < folded ? bytes : folded;
        }
        return !anyOf(Vector(folded <= ' '));
    } else {
        // Moved down by \t, the bytes \t to \r become 0 to 4 and every other
        // byte is higher: a step whose highest such bytes are all at most 4
        // is all whitespace, as blank lines show.
        folded -= '\t';
        for (std::size_t i = 1; i < vectorsPerStep; ++i) {
            Vector bytes;
            load(bytes, step + i * sizeof bytes);
            bytes -= '\t';
            folded = bytes > folded ? bytes : folded;
        }
        return !anyOf(Vector(folded > '\r' - '\t'));
    }
}

// Sets ranks to the bytes at bytes, each moved so that whitespace is at the
// top: \t to \r become 251 to 255, the space 255, every other byte less than
// 251.  The highest or the lowest of such values over many vectors, one
// instruction for each, then tells whether any of them has whitespace, or
// anything else.
constexpr unsigned char lowestSpaceRank = 0xff - ('\r' - '\t');
template <typename Vector> VELTAMIRE_SCAN_INLINE void rankSpaces(Vector &ranks, const char *bytes)
{
    load(ranks, bytes);
    ranks = Vector(ranks - ('\r' + 1)) | Vector(ranks == ' ');
}

// Sets marks to 0xff at each place of ranks that is as wanted, 0 at every other.
template <Want wanted, typename Vector>
VELTAMIRE_SCAN_INLINE void mark(Vector &marks, const Vector &ranks)
{
    marks =
        wanted == Want::Space ? Vector(ranks >= lowestSpaceRank) : Vector(ranks < lowestSpaceRank);
}

// Where in the step at bytes the first byte wanted is, or nothing: the
// highest rank at each place over its vectors tells whether it has
// whitespace, the lowest whether it has anything else, and only then is it
// looked for, a vector at a time.
template <Want wanted, typename Vector>
VELTAMIRE_SCAN_INLINE std::optional<std::size_t> findInStep(const char *step)
{
    Vector extreme;
    rankSpaces(extreme, step);
    for (std::size_t i = 1; i < vectorsPerStep; ++i) {
        Vector ranks;
        rankSpaces(ranks, step + i * sizeof ranks);
        if constexpr (wanted == Want::Space) {
            extreme = ranks > extreme ? ranks : extreme;
        } else {
            extreme = ranks < extreme ? ranks : extreme;
        }
    }
    Vector marks;
    mark<wanted>(marks, extreme);
    if (!anyOf(marks)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < vectorsPerStep; ++i) {
        Vector ranks;
        rankSpaces(ranks, step + i * sizeof ranks);
        mark<wanted>(marks, ranks);
        const auto words = wordsOf(marks);
        for (std::size_t word = 0; word < words.size(); ++word) {
            if (const std::uint64_t bits = words[word]; bits != 0) {
                // The first byte in memory is the lowest of a word on a
                // little-endian machine, the highest on a big-endian one.
                const int bit = std::endian::native == std::endian::little ? std::countr_zero(bits)
                                                                           : std::countl_zero(bits);
                return i * sizeof ranks + word * sizeof bits + std::size_t(bit / 8);
            }
        }
    }
    return std::nullopt;  // the extreme saw one: not reached
}

// The first byte wanted in [first, last), a byte at a time; last if none.
template <Want wanted> const char *findInTail(const char *first, const char *last)
{
    return std::find_if(first, last, [](char c) { return isWanted<wanted>(c); });
}

// The first byte wanted among the whole steps that [first, last) holds, a
// step at a time, or where the last of them ends.  Searched from there by
// the next variant or the tail, a byte wanted is found at once.
template <Want wanted, typename Vector>
VELTAMIRE_SCAN_INLINE const char *findInSteps(const char *first, const char *last)
{
    constexpr std::size_t step = stepSize<Vector>;
    for (auto steps = std::size_t(last - first) / step; steps > 0; --steps, first += step) {
        if (foldPassesOver<wanted, Vector>(first)) {
            continue;
        }
        if (const std::optional<std::size_t> at = findInStep<wanted, Vector>(first)) {
            return first + *at;
        }
    }
    return first;
}

// The first byte in [first, last) that is whitespace, or that is not, as
// wanted; last if there is none.  Each variant is a function of its own, for
// the tests to call whatever this machine has.
template <Want wanted> const char *findFirst16(const char *first, const char *last)
{
    return findInTail<wanted>(findInSteps<wanted, Bytes16>(first, last), last);
}

#if defined(__x86_64__)
// With AVX2, steps of 32-byte vectors, then what is left in those of 16.
template <Want wanted>
[[gnu::target("avx2")]] const char *findFirst32(const char *first, const char *last)
{
    const char *rest = findInSteps<wanted, Bytes32>(first, last);
    return findInTail<wanted>(findInSteps<wanted, Bytes16>(rest, last), last);
}

// Whether the processor has AVX2, and the system lets it be used.
inline bool hasAvx2()
{
#if defined(VELTAMIRE_CPU_FROM_GLIBC)
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2") != 0;
#endif
}
#endif

// The variant of findFirst that this machine runs.
template <Want wanted> using Finder = const char *(*)(const char *, const char *);
template <Want wanted> Finder<wanted> finderHere()
{
#if defined(__x86_64__)
    if (hasAvx2()) {
        return &findFirst32<wanted>;
    }
#endif
    return &findFirst16<wanted>;
}

template <Want wanted> const char *findFirst(const char *first, const char *last)
{
    return finderHere<wanted>()(first, last);
}

#undef VELTAMIRE_SCAN_INLINE

// The word's bytes in bytes: from the first byte that is not whitespace, or
// from the first byte where the word has begun already, up to the whitespace
// that ends it or the end of bytes.
inline std::string_view wordIn(std::span<const char> bytes, bool begun)
{
    const char *last = bytes.data() + bytes.size();
    const char *start = begun ? bytes.data() : findFirst<Want::NonSpace>(bytes.data(), last);
    return {start, std::size_t(findFirst<Want::Space>(start, last) - start)};
}

}  // namespace scan
