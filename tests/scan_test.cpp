// SPDX-License-Identifier: MIT
// The scan for whitespace (scan.hpp), tested in-process: each of its parts,
// and each variant whatever this machine's dispatcher would choose, against
// a search a byte at a time.  Ranges of every length to past two of the
// widest steps and a tail, at every start alignment; every byte value at
// every place; around each range the bytes that would change the answer,
// and an unmapped page against its start or its end, so that a read outside
// the range fails on every build, not only under a sanitizer.  A plain
// program, which every target builds with its compiler alone: it exits 0
// when all passes, and names each case that fails.

#include "scan.hpp"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using scan::Want;

// The oracle: the six bytes of whitespace, named, and a search a byte at a time.
bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *oracle(Want wanted, const char *first, const char *last)
{
    while (first != last && isWhitespace(*first) != (wanted == Want::Space)) {
        ++first;
    }
    return first;
}

// The bytes that the fold promises to pass over a step of: a word's, all
// above the space, when whitespace is wanted; blank lines', \t to \r, when
// anything else is.
bool foldPromised(Want wanted, char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return wanted == Want::Space ? byte > ' ' : byte >= '\t' && byte <= '\r';
}

// A part of the scan, as compiled for each want.
template <typename Function> struct ByWant {
    Function space;
    Function nonSpace;
    Function operator[](Want wanted) const { return wanted == Want::Space ? space : nonSpace; }
};

#if defined(__x86_64__)
// The parts on 32-byte vectors, compiled for AVX2 as findFirst32 is.
template <Want wanted> [[gnu::target("avx2")]] bool foldPassesOver32(const char *step)
{
    return scan::foldPassesOver<wanted, scan::Bytes32>(step);
}
template <Want wanted>
[[gnu::target("avx2")]] std::optional<std::size_t> findInStep32(const char *step)
{
    return scan::findInStep<wanted, scan::Bytes32>(step);
}
template <Want wanted>
[[gnu::target("avx2")]] const char *findInSteps32(const char *first, const char *last)
{
    return scan::findInSteps<wanted, scan::Bytes32>(first, last);
}
#endif

// A search of a range: of all of it, or (unit > 1) of the whole units of
// that many bytes at its start.  It is given ranges up to longest bytes.
struct Search {
    std::string_view name;
    std::size_t unit;
    std::size_t longest;
    bool avx2;  // compiled for AVX2: called only where this CPU has it
    ByWant<const char *(*)(const char *, const char *)> search;
};

constexpr std::size_t step16 = scan::stepSize<scan::Bytes16>;
#if defined(__x86_64__)
constexpr std::size_t step32 = scan::stepSize<scan::Bytes32>;
constexpr std::size_t widestStep = step32;
#else
constexpr std::size_t widestStep = step16;
#endif

// Every length is tried up to past two of the widest steps and the longest
// tail after them, which is what the steps of 16-byte vectors leave; a
// margin of bytes around a range holds more than a step.
constexpr std::size_t longest = 3 * widestStep;
constexpr std::size_t longestTail = step16 - 1;
constexpr std::size_t margin = widestStep;
constexpr std::size_t alignments = 32;
constexpr std::size_t anyLength = longest;

constexpr std::array searches = {
    // The tail is searched a byte at a time, and is given no more than the longest tail.
    Search{"findInTail",
           1,
           longestTail,
           false,
           {&scan::findInTail<Want::Space>, &scan::findInTail<Want::NonSpace>}},
    Search{"findInSteps<Bytes16>",
           step16,
           anyLength,
           false,
           {&scan::findInSteps<Want::Space, scan::Bytes16>,
            &scan::findInSteps<Want::NonSpace, scan::Bytes16>}},
    Search{"findFirst16",
           1,
           anyLength,
           false,
           {&scan::findFirst16<Want::Space>, &scan::findFirst16<Want::NonSpace>}},
#if defined(__x86_64__)
    Search{"findInSteps<Bytes32>",
           step32,
           anyLength,
           true,
           {&findInSteps32<Want::Space>, &findInSteps32<Want::NonSpace>}},
    Search{"findFirst32",
           1,
           anyLength,
           true,
           {&scan::findFirst32<Want::Space>, &scan::findFirst32<Want::NonSpace>}},
#endif
    Search{"findFirst",
           1,
           anyLength,
           false,
           {&scan::findFirst<Want::Space>, &scan::findFirst<Want::NonSpace>}},
};

// The parts that work on one step: the fold, and the search inside a step
// that the fold did not pass over.
struct StepParts {
    std::string_view fold;
    std::string_view find;
    std::size_t size;
    bool avx2;
    ByWant<bool (*)(const char *)> foldPassesOver;
    ByWant<std::optional<std::size_t> (*)(const char *)> findInStep;
};

constexpr std::array stepParts = {
    StepParts{"foldPassesOver<Bytes16>",
              "findInStep<Bytes16>",
              step16,
              false,
              {&scan::foldPassesOver<Want::Space, scan::Bytes16>,
               &scan::foldPassesOver<Want::NonSpace, scan::Bytes16>},
              {&scan::findInStep<Want::Space, scan::Bytes16>,
               &scan::findInStep<Want::NonSpace, scan::Bytes16>}},
#if defined(__x86_64__)
    StepParts{"foldPassesOver<Bytes32>",
              "findInStep<Bytes32>",
              step32,
              true,
              {&foldPassesOver32<Want::Space>, &foldPassesOver32<Want::NonSpace>},
              {&findInStep32<Want::Space>, &findInStep32<Want::NonSpace>}},
#endif
};

// What a range holds for each want: bytes not wanted, of a kind the fold
// promises to pass over, cycled through it; and bytes wanted, cycled through
// what is around it and planted in it.  The cycles' lengths are prime to a
// vector's, so that each place of a vector sees each of their bytes.
struct Shape {
    Want want;
    std::string_view name;
    std::string_view bytes;
    std::string_view wanted;
};

constexpr std::array shapes{
    Shape{Want::Space, "a word with whitespace around it", "yes!~\x7f\xff", " \t\n \v\f\r"},
    Shape{Want::NonSpace,
          "blank lines with a word around them",
          "\n\t\r\v\f",
          "yes\x01\x08\x0e\x1f!\xff"},
};

// One call to a part of the scan, as a failure names it.
struct Case {
    std::string_view check{};
    std::string_view function{};
    Want want = Want::Space;
    std::string_view shape{};
    std::string_view place{};  // where in the memory it is laid out
    const char *first = nullptr;
    std::size_t length = 0;
    std::optional<std::size_t> position{};  // of the byte planted, or of the first wanted
    std::optional<unsigned> byte{};         // the byte planted there
    std::optional<std::size_t> draw{};      // the random range's number
};

// The random ranges' seed: each draw from it is the same on every machine.
constexpr std::uint64_t seed = 0x5eed'ca5e'b10c'f00d;

std::string describe(const Case &c)
{
    std::string said = std::string(c.check) + ": " + std::string(c.function) + ", want " +
                       (c.want == Want::Space ? "Space" : "NonSpace") + ", " +
                       std::string(c.shape) + ", " + std::string(c.place) + ", length " +
                       std::to_string(c.length) + ", alignment " +
                       std::to_string(reinterpret_cast<std::uintptr_t>(c.first) % alignments);
    if (c.position) {
        said += ", position " + std::to_string(*c.position);
    }
    if (c.byte) {
        constexpr std::string_view digits = "0123456789abcdef";
        said += ", byte 0x";
        said += digits[*c.byte / 16];
        said += digits[*c.byte % 16];
    }
    if (c.draw) {
        said += ", draw " + std::to_string(*c.draw) + " from seed " + std::to_string(seed);
    }
    return said;
}

// Failures, by check and function: the first of each is told in full, and
// the count of each at the end.
std::map<std::pair<std::string_view, std::string_view>, std::size_t> failures;

void fail(const Case &c, const std::string &what)
{
    if (failures[{c.check, c.function}]++ == 0) {
        std::cout << "FAILED " << describe(c) << ": " << what << std::endl;
    }
}

// Where in the case's range a pointer points.
std::string offset(const Case &c, const char *p)
{
    return std::to_string(p - c.first);
}

// Where in a step a byte was found, if one was.
std::string offset(const std::optional<std::size_t> &found)
{
    return found ? "at " + std::to_string(*found) : "none";
}

// The case in progress, in memory shared with the parent (main): if a read
// outside a range meets an unmapped page, the parent names the case.
std::optional<Case> *inProgress = nullptr;

void starting(Case &c, std::string_view function)
{
    c.function = function;
    *inProgress = c;
    // Written before the call that may fault, not moved after it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Each search against the oracle, on the range that the case gives; found
// is what the oracle finds there.
void checkSearches(std::span<const Search> running, Case c, const char *found)
{
    const char *last = c.first + c.length;
    for (const Search &s : running) {
        if (c.length > s.longest) {
            continue;
        }
        // What the oracle finds among the bytes searched, else their end.
        const char *expected = std::min(found, c.first + c.length / s.unit * s.unit);
        starting(c, s.name);
        const char *got = s.search[c.want](c.first, last);
        if (got != expected) {
            fail(c,
                 "found at " + offset(c, got) + ", the byte-at-a-time search at " +
                     offset(c, expected));
        }
    }
}

// wordIn against the oracle, for a word begun and not.
void checkWord(Case c)
{
    const char *last = c.first + c.length;
    for (const bool begun : {false, true}) {
        const char *start = begun ? c.first : oracle(Want::NonSpace, c.first, last);
        const char *end = oracle(Want::Space, start, last);
        starting(c, begun ? "wordIn, begun" : "wordIn, not begun");
        const std::string_view word = scan::wordIn({c.first, c.length}, begun);
        if (word.data() != start || word.data() + word.size() != end) {
            fail(c,
                 "gave bytes " + offset(c, word.data()) + " to " +
                     offset(c, word.data() + word.size()) + ", the byte-at-a-time search " +
                     offset(c, start) + " to " + offset(c, end));
        }
    }
}

// The fold's promise, and findInStep against the oracle, on the step that
// the case gives.
void checkStep(const StepParts &parts, Case c)
{
    const char *end = c.first + parts.size;
    const char *found = oracle(c.want, c.first, end);
    starting(c, parts.fold);
    const bool passed = parts.foldPassesOver[c.want](c.first);
    if (passed && found != end) {
        fail(c, "passed over a step that holds a byte wanted at " + offset(c, found));
    }
    if (!passed && std::all_of(c.first, end, [&](char b) { return foldPromised(c.want, b); })) {
        fail(c, "did not pass over a step of only bytes it promises to");
    }
    starting(c, parts.find);
    const std::optional<std::size_t> got = parts.findInStep[c.want](c.first);
    const auto expected =
        found == end ? std::nullopt : std::optional<std::size_t>(std::size_t(found - c.first));
    if (got != expected) {
        fail(c, "found " + offset(got) + ", the byte-at-a-time search " + offset(expected));
    }
}

// Memory for the ranges, with an unmapped page on each side of it.
struct Area {
    char *begin;
    char *end;
};

std::optional<Area> mapArea(std::size_t size)
{
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (size + page - 1) / page;
    void *mapped = mmap(nullptr, (pages + 2) * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED ||
        mprotect(static_cast<char *>(mapped) + page, pages * page, PROT_READ | PROT_WRITE) != 0) {
        return std::nullopt;
    }
    char *begin = static_cast<char *>(mapped) + page;
    return Area{begin, begin + pages * page};
}

// Where ranges of a length are laid out: right after the unmapped page
// before the area, right before the one after it, and with a margin around
// them at each start alignment.
std::vector<char *> placesOf(const Area &area, std::size_t length)
{
    std::vector<char *> places{area.begin, area.end - length};
    for (std::size_t alignment = 0; alignment < alignments; ++alignment) {
        places.push_back(area.begin + margin + alignment);
    }
    return places;
}

// Fills [begin, end) with the bytes over and over: once, then what it has
// filled, again.
void cycle(char *begin, const char *end, std::string_view bytes)
{
    const auto size = std::size_t(end - begin);
    std::copy_n(bytes.data(), std::min(bytes.size(), size), begin);
    for (std::size_t filled = bytes.size(); filled < size; filled *= 2) {
        std::copy_n(begin, std::min(filled, size - filled), begin + filled);
    }
}

// Lays out a range of the shape's bytes at first, the bytes around it as
// wanted, and gives its case.
Case layOut(
    const Area &area, const Shape &shape, std::string_view check, char *first, std::size_t length)
{
    char *last = first + length;
    cycle(std::max(area.begin, first - margin), first, shape.wanted);
    cycle(first, last, shape.bytes);
    cycle(last, std::min(area.end, last + margin), shape.wanted);
    return {.check = check,
            .want = shape.want,
            .shape = shape.name,
            .place = first == area.begin ? "its start at an unmapped page"
                     : last == area.end  ? "its end at an unmapped page"
                                         : "a margin around it",
            .first = first,
            .length = length};
}

void checkClassifiers()
{
    Case c{.check = "every byte value", .shape = "one byte", .place = "on its own", .length = 1};
    for (unsigned byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<char>(byte);
        c.byte = byte;
        c.want = Want::Space;
        c.function = "isSpace";
        if (scan::isSpace(b) != isWhitespace(b)) {
            fail(c, scan::isSpace(b) ? "said whitespace" : "said not whitespace");
        }
        for (const Want wanted : {Want::Space, Want::NonSpace}) {
            c.want = wanted;
            c.function = "isWanted";
            const bool said = wanted == Want::Space ? scan::isWanted<Want::Space>(b)
                                                    : scan::isWanted<Want::NonSpace>(b);
            if (said != (isWhitespace(b) == (wanted == Want::Space))) {
                fail(c, said ? "said wanted" : "said not wanted");
            }
        }
    }
}

// The fold's promise and findInStep: on a step of each shape, against the
// unmapped page before it and the one after it; and on that step with each
// byte value planted at each place.
void checkSteps(std::span<const StepParts> running, const Area &area)
{
    for (const StepParts &parts : running) {
        for (const Shape &shape : shapes) {
            checkStep(
                parts,
                layOut(area, shape, "a step of one shape", area.end - parts.size, parts.size));
            char *step = area.begin;
            Case c = layOut(area, shape, "a step with a byte planted", step, parts.size);
            checkStep(parts, c);
            for (std::size_t place = 0; place < parts.size; ++place) {
                c.position = place;
                for (unsigned byte = 0; byte < 256; ++byte) {
                    c.byte = byte;
                    step[place] = static_cast<char>(byte);
                    checkStep(parts, c);
                }
                step[place] = shape.bytes[place % shape.bytes.size()];
            }
        }
    }
}

// Every length, at every place: none of the range wanted, and what is
// around it wanted.
void checkLengths(std::span<const Search> running, const Area &area)
{
    for (const Shape &shape : shapes) {
        for (std::size_t length = 0; length <= longest; ++length) {
            for (char *first : placesOf(area, length)) {
                const Case c = layOut(area, shape, "every length and alignment", first, length);
                checkSearches(running, c, oracle(c.want, first, first + length));
            }
        }
    }
}

// The bytes wanted from each position on, in the longest tail and in the
// longest range, against either unmapped page: a word and the whitespace
// after it, blank lines and the word after them.
void checkPositions(std::span<const Search> running, const Area &area)
{
    for (const Shape &shape : shapes) {
        for (const std::size_t length : {longestTail, longest - 1}) {
            for (char *first : {area.begin, area.end - length}) {
                Case c = layOut(area, shape, "wanted from a position on", first, length);
                checkWord(c);
                for (std::size_t position = length; position-- > 0;) {
                    first[position] = shape.wanted[position % shape.wanted.size()];
                    c.position = position;
                    checkSearches(running, c, oracle(c.want, first, first + length));
                    checkWord(c);
                }
            }
        }
    }
}

// Each byte value at each place, just before the bytes wanted: the byte
// that ends the word or begins it, or not.  In the longest tail, and in a
// widest step, a step of 16-byte vectors and the longest tail after them.
void checkBytes(std::span<const Search> running, const Area &area)
{
    for (const Shape &shape : shapes) {
        for (const std::size_t length : {longestTail, 2 * widestStep - 1}) {
            char *first = area.end - length;
            Case c = layOut(area, shape, "each byte just before the wanted", first, length);
            for (std::size_t place = length; place-- > 0;) {
                c.position = place;
                // The oracle over the bytes before the place, once for every byte planted there.
                const char *searched = oracle(c.want, first, first + place);
                for (unsigned byte = 0; byte < 256; ++byte) {
                    c.byte = byte;
                    first[place] = static_cast<char>(byte);
                    checkSearches(running, c, oracle(c.want, searched, first + length));
                }
                first[place] = shape.wanted[place % shape.wanted.size()];
            }
        }
    }
}

// splitmix64: numbers from the seed, the same on every machine and C++ library.
std::uint64_t draw(std::uint64_t &state)
{
    std::uint64_t z = state += 0x9e37'79b9'7f4a'7c15;
    z = (z ^ (z >> 30U)) * 0xbf58'476d'1ce4'e5b9;
    z = (z ^ (z >> 27U)) * 0x94d0'49bb'1331'11eb;
    return z ^ (z >> 31U);
}

// Random ranges, and the bytes around them: runs of whitespace, of blank
// lines' bytes, of a word's and of any bytes, some longer than a step.
void checkRandom(std::span<const Search> running, const Area &area)
{
    constexpr std::size_t draws = 4000;
    constexpr std::string_view whitespace = " \t\n\v\f\r";
    std::uint64_t state = seed;
    for (std::size_t number = 0; number < draws; ++number) {
        const auto length = static_cast<std::size_t>(draw(state) % (longest + 1));
        char *first = area.begin + margin + static_cast<std::size_t>(draw(state) % alignments);
        for (char *byte = first - margin; byte < first + length + margin;) {
            const std::uint64_t kind = draw(state) % 4;
            const std::uint64_t longestRun = std::uint64_t{1} << draw(state) % 10;
            const auto run = static_cast<std::size_t>(1 + draw(state) % longestRun);
            for (char *end = std::min(byte + run, first + length + margin); byte < end; ++byte) {
                const auto n = static_cast<unsigned>(draw(state) % 256);
                switch (kind) {
                case 0:
                    *byte = whitespace[n % whitespace.size()];
                    break;
                case 1:
                    *byte = whitespace[1 + n % (whitespace.size() - 1)];  // \t to \r
                    break;
                case 2:
                    *byte = static_cast<char>('!' + n % (256 - '!'));  // above the space
                    break;
                default:
                    *byte = static_cast<char>(n);
                }
            }
        }
        Case c{.check = "random ranges",
               .shape = "random runs",
               .place = "a margin around it",
               .first = first,
               .length = length,
               .draw = number};
        for (const Want wanted : {Want::Space, Want::NonSpace}) {
            c.want = wanted;
            checkSearches(running, c, oracle(wanted, first, first + length));
        }
        checkWord(c);
    }
}

// The variant findFirst runs: on x86-64, the 32-byte one exactly where the
// compiler's own test of the processor finds AVX2.
void checkDispatch()
{
#if defined(__x86_64__)
    const auto avx2 = static_cast<bool>(__builtin_cpu_supports("avx2"));
    Case c{.check = "the variant chosen", .function = "hasAvx2", .shape = "none", .place = "none"};
    if (scan::hasAvx2() != avx2) {
        fail(c, avx2 ? "said no AVX2 on a processor with it" : "said AVX2 on one without");
    }
    c.function = "finderHere";
    c.want = Want::Space;
    if ((scan::finderHere<Want::Space>() == &scan::findFirst32<Want::Space>) != avx2) {
        fail(c, avx2 ? "chose findFirst16 with AVX2" : "chose findFirst32 without AVX2");
    }
    c.want = Want::NonSpace;
    if ((scan::finderHere<Want::NonSpace>() == &scan::findFirst32<Want::NonSpace>) != avx2) {
        fail(c, avx2 ? "chose findFirst16 with AVX2" : "chose findFirst32 without AVX2");
    }
#endif
}

// The checks, in the child; 0 when all pass.
int checkAll()
{
#if defined(__x86_64__)
    const bool avx2 = scan::hasAvx2();
    if (!avx2) {
        std::cout << "findFirst32 and the parts on 32-byte vectors skipped: they are compiled for "
                     "AVX2, which this CPU does not have\n";
    }
#else
    constexpr bool avx2 = false;
    std::cout << "findFirst32 skipped: it is x86-64's, for AVX2, and not built here\n";
#endif
    std::vector<Search> runningSearches;
    std::copy_if(searches.begin(),
                 searches.end(),
                 std::back_inserter(runningSearches),
                 [&](const Search &s) { return !s.avx2 || avx2; });
    std::vector<StepParts> runningParts;
    std::copy_if(stepParts.begin(),
                 stepParts.end(),
                 std::back_inserter(runningParts),
                 [&](const StepParts &p) { return !p.avx2 || avx2; });

    const std::optional<Area> area = mapArea(margin + alignments + longest + margin);
    if (!area) {
        std::perror("scan_test: mmap");
        return 1;
    }
    checkClassifiers();
    checkDispatch();
    checkSteps(runningParts, *area);
    checkLengths(runningSearches, *area);
    checkPositions(runningSearches, *area);
    checkBytes(runningSearches, *area);
    checkRandom(runningSearches, *area);

    for (const auto &[key, count] : failures) {
        std::cout << key.first << ": " << key.second << ": " << count << " failed\n";
    }
    return failures.empty() ? 0 : 1;
}

// Run where GLIBC_TUNABLES turns AVX2 off: where glibc tells the scan what
// it found of the processor, findFirst runs the 16-byte variant whatever the
// processor has.  Gives 77, which ctest takes for a skip, where it does not.
int checkAvx2TurnedOff()
{
#if defined(VELTAMIRE_CPU_FROM_GLIBC)
    if (scan::finderHere<Want::Space>() != &scan::findFirst16<Want::Space> ||
        scan::finderHere<Want::NonSpace>() != &scan::findFirst16<Want::NonSpace>) {
        std::cout
            << "FAILED the variant chosen: findFirst32, where GLIBC_TUNABLES turned AVX2 off\n";
        return 1;
    }
    return 0;
#else
    std::cout << "skipped: the scan asks the processor itself here, not the C library\n";
    return 77;
#endif
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--avx2-turned-off") {
        return checkAvx2TurnedOff();
    }
    // The checks run in a child, which notes each case before it calls the
    // scan, in memory shared with this parent: a child killed by a read
    // outside the range, or ended by a sanitizer's report of one, ends in
    // the middle of a case, which the parent then names.
    void *shared = mmap(nullptr,
                        sizeof(std::optional<Case>),
                        PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS,
                        -1,
                        0);
    if (shared == MAP_FAILED) {
        std::perror("scan_test: mmap");
        return 1;
    }
    inProgress = new (shared) std::optional<Case>;
    const pid_t child = fork();
    if (child < 0) {
        std::perror("scan_test: fork");
        return 1;
    }
    if (child == 0) {
        const int status = checkAll();
        inProgress->reset();
        return status;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        std::perror("scan_test: waitpid");
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    if (*inProgress) {
        std::cout << "FAILED " << describe(**inProgress) << ": the checks ended in it ("
                  << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status)))
                  << "), as a read of an unmapped page beside the range ends them\n";
    }
    return 1;
}
