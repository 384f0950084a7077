// The searches for x86-64: SSE2, which every such processor has, and AVX2
// where the processor and the system offer it (checked at run time).

#include <bit>
#include <cstdint>

#include <immintrin.h>

#include "scan_search.h"

namespace {

// next | 0x60 is 0x6d for M, m, CR and '-' only: a false hit on '-' costs a
// look at one more line, and the test is one instruction less than testing
// M and CR apart.
constexpr char header_start_class = 0x6d;
constexpr char header_start_bits = 0x60;

// The bytes of [p, p + 16) that are a Ctrl-Z, or a line feed followed by
// M, m, CR or '-'; p[16] must be readable.
__m128i line_hits_16(const char* p)
{
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i starts =
        _mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(header_start_bits)), _mm_set1_epi8(header_start_class));
    const __m128i line_feed = _mm_cmpeq_epi8(here, _mm_set1_epi8('\n'));
    const __m128i eof = _mm_cmpeq_epi8(here, _mm_set1_epi8(dos_end_of_file));
    return _mm_or_si128(_mm_and_si128(line_feed, starts), eof);
}

unsigned mask_16(__m128i hits)
{
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// What the vector searches do after their last whole vector, with at most
// a vector's width left in [p, end): the hits of the vector that ends one
// byte before end, which starts where the search had already been (its bits
// before p are masked off), and the last byte, which has no next byte to
// test and is tested alone.
const char* last_line_hit(const char* p, const char* end, const char* vector_start, std::uint64_t hits)
{
    hits &= ~std::uint64_t{0} << (p - vector_start);
    if (hits != 0)
        return vector_start + std::countr_zero(hits);
    return end[-1] == '\n' || end[-1] == dos_end_of_file ? end - 1 : end;
}

const char* sse2_find_line(const char* p, const char* end)
{
    if (end - p <= 16)
        return portable_find_line(p, end);
    // 64 bytes a round, one test for the four vectors: hits are rare.
    while (end - p > 64) {
        const __m128i a = line_hits_16(p), b = line_hits_16(p + 16), c = line_hits_16(p + 32), d = line_hits_16(p + 48);
        if (mask_16(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            const std::uint64_t mask = mask_16(a) | std::uint64_t{mask_16(b)} << 16 | std::uint64_t{mask_16(c)} << 32 |
                                       std::uint64_t{mask_16(d)} << 48;
            return p + std::countr_zero(mask);
        }
        p += 64;
    }
    while (end - p > 16) {
        if (unsigned mask = mask_16(line_hits_16(p)); mask != 0)
            return p + std::countr_zero(mask);
        p += 16;
    }
    const char* last = end - 17;
    return last_line_hit(p, end, last, mask_16(line_hits_16(last)));
}

const char* sse2_find_value_stop(const char* p, const char* end)
{
    while (end - p >= 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(here, _mm_set1_epi8('\r'))),
            _mm_cmpeq_epi8(here, _mm_set1_epi8(dos_end_of_file)));
        if (unsigned mask = mask_16(stops); mask != 0)
            return p + std::countr_zero(mask);
        p += 16;
    }
    return portable_find_value_stop(p, end);
}

[[gnu::target("avx2")]] __m256i line_hits_32(const char* p)
{
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i starts = _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(header_start_bits)),
                                             _mm256_set1_epi8(header_start_class));
    const __m256i line_feed = _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n'));
    const __m256i eof = _mm256_cmpeq_epi8(here, _mm256_set1_epi8(dos_end_of_file));
    return _mm256_or_si256(_mm256_and_si256(line_feed, starts), eof);
}

[[gnu::target("avx2")]] std::uint32_t mask_32(__m256i hits)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

[[gnu::target("avx2")]] const char* avx2_find_line(const char* p, const char* end)
{
    if (end - p <= 32)
        return sse2_find_line(p, end);
    while (end - p > 64) {
        const __m256i a = line_hits_32(p), b = line_hits_32(p + 32);
        if (mask_32(_mm256_or_si256(a, b)) != 0)
            return p + std::countr_zero(mask_32(a) | std::uint64_t{mask_32(b)} << 32);
        p += 64;
    }
    if (end - p > 32) {
        if (std::uint32_t mask = mask_32(line_hits_32(p)); mask != 0)
            return p + std::countr_zero(mask);
        p += 32;
    }
    const char* last = end - 33;
    return last_line_hit(p, end, last, mask_32(line_hits_32(last)));
}

[[gnu::target("avx2")]] const char* avx2_find_value_stop(const char* p, const char* end)
{
    while (end - p >= 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i stops = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n')),
                                                              _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\r'))),
                                              _mm256_cmpeq_epi8(here, _mm256_set1_epi8(dos_end_of_file)));
        if (std::uint32_t mask = mask_32(stops); mask != 0)
            return p + std::countr_zero(mask);
        p += 32;
    }
    return sse2_find_value_stop(p, end);
}

const LineSearch sse2_line_search = {"sse2", sse2_find_line, sse2_find_value_stop};
const LineSearch avx2_line_search = {"avx2", avx2_find_line, avx2_find_value_stop};

struct SearchList {
    const LineSearch* entries[3];
    std::size_t size;
};

SearchList available_searches()
{
    // May run before the C runtime's own start-up has asked the processor.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return {{&avx2_line_search, &sse2_line_search, &portable_line_search}, 3};
    return {{&sse2_line_search, &portable_line_search}, 2};
}

}  // namespace

std::span<const LineSearch* const> line_searches()
{
    static const SearchList list = available_searches();
    return {list.entries, list.size};
}
