// The board images' memmove over every length and alignment its word loops branch on, in
// both directions, overlapping and not, with the bytes around both ranges checked untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block_move.h"

namespace {

// A buffer in which both ranges live, so that every overlap can be had; each byte holds a
// value of its own position, so a byte moved from the wrong place shows.
struct Case {
    size_t dst;
    size_t src;
    size_t n;
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1 + (i >> 8));
    return b;
}

// What memmove must leave: the source's bytes as they were before the move, at dst.
std::vector<uint8_t> expected(std::vector<uint8_t> b, const Case& c) {
    const std::vector<uint8_t> copy(b.begin() + c.src, b.begin() + c.src + c.n);
    std::copy(copy.begin(), copy.end(), b.begin() + c.dst);
    return b;
}

void check(const Case& c, size_t size) {
    std::vector<uint8_t> b = pattern(size);
    const std::vector<uint8_t> want = expected(b, c);
    // The vector's storage is aligned to at least 8, so the offsets are the alignments.
    void* r = discovery::block_move(b.data() + c.dst, b.data() + c.src, c.n);
    EXPECT_EQ(r, b.data() + c.dst);
    ASSERT_EQ(b, want) << "dst " << c.dst << " src " << c.src << " n " << c.n;
}

// Lengths around each loop's bound: the head bytes, one word, a 4-word and an 8-word pass,
// the refill's sizes.
const size_t kLengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  11, 15, 16, 17, 19, 20, 21,
                           23, 31, 32, 33, 35, 36, 63, 64, 67, 100, 255, 1021, 4093, 4096};

TEST(BlockMove, EveryAlignmentAndLengthApart) {
    for (size_t n : kLengths)
        for (size_t da = 0; da < 4; ++da)
            for (size_t sa = 0; sa < 4; ++sa) {
                check({8 + da, 8 + n + 16 + sa, n}, 2 * n + 40);  // dst below
                check({8 + n + 16 + da, 8 + sa, n}, 2 * n + 40);  // dst above
            }
}

// The refill's case and its mirror: the ranges overlap by all but `gap` bytes.
TEST(BlockMove, OverlappingEitherWay) {
    const size_t kGaps[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 100};
    for (size_t n : kLengths)
        for (size_t gap : kGaps)
            for (size_t a = 0; a < 4; ++a) {
                check({8 + a, 8 + a + gap, n}, n + gap + 24);  // forward: the refill
                check({8 + a + gap, 8 + a, n}, n + gap + 24);  // backward
            }
}

TEST(BlockMove, OntoItselfLeavesAll) {
    for (size_t n : {size_t{0}, size_t{5}, size_t{64}})
        check({3, 3, n}, n + 8);
}

// The refill at its real size: a 4 KiB buffer's unconsumed tail from every offset of a
// frame's worth moved to the start.
TEST(BlockMove, RefillOfAStreamBuffer) {
    constexpr size_t kBuffer = 4096;
    for (size_t consumed = 1; consumed < 1500; consumed += 37)
        check({0, consumed, kBuffer - consumed}, kBuffer);
}

}  // namespace
