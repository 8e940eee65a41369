/*
 * Reads small fixed arrays through ByteReader to check byte order, the position after each read,
 * and the ParseError raised when the data run out.
 */
#include "common/ByteReader.h"

#include <gtest/gtest.h>

#include <array>

using qrvl::ByteReader;
using qrvl::ParseError;

TEST(ByteReader, ReadsLittleAndBigEndian)
{
    const std::array<std::uint8_t, 8> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ByteReader le(bytes);
    // Bytes 01 02 give 0x0201, and the next read goes on at the third byte.
    EXPECT_EQ(le.u16(), 0x0201);
    EXPECT_EQ(le.u32(), 0x06050403u);
    ByteReader be(bytes, std::endian::big);
    EXPECT_EQ(be.u64(), 0x0102030405060708ull);
    EXPECT_TRUE(be.atEnd());
}

TEST(ByteReader, TruncationThrowsWithOffsetAndKeepsPosition)
{
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ByteReader r(bytes);
    r.u8();
    try {
        r.u32();
        FAIL() << "read past the end";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.offset(), 1u);
    }
    EXPECT_EQ(r.offset(), 1u);
    EXPECT_THROW(r.seek(4), ParseError);
    // One byte of three is used, so two one-byte elements still fit and three do not.
    EXPECT_THROW(r.requireElements(3, 1), ParseError);
    EXPECT_NO_THROW(r.requireElements(2, 1));
    // A count that would overflow a multiplication is still rejected.
    EXPECT_THROW(r.requireElements(~0ull, 8), ParseError);
}

TEST(ByteReader, ZeroTerminatedStrings)
{
    const std::array<std::uint8_t, 6> bytes{'a', 'b', 0, 'c', 'd', 'e'};
    ByteReader r(bytes);
    EXPECT_EQ(r.zstring(), "ab");
    // Had the first call left the zero unread, this one would return an empty string; instead it
    // meets cde, which has no terminator.
    EXPECT_THROW(r.zstring(), ParseError);
}
