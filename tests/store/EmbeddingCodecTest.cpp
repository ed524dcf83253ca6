/*
 * Pins down the stored byte form of embeddings: each double takes eight bytes, lowest byte first,
 * and comes back with the same bits. One table of bit patterns and expected bytes drives both the
 * single-value test and the whole-vector test. The remaining tests cover byte strings that end in
 * an incomplete value, and the empty vector.
 */
#include "store/EmbeddingCodec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Comparing bits tells -0.0 from 0.0, which == treats as equal, and lets a NaN match itself, which
// == never does.
std::uint64_t bits(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

struct SpecialValue {
    const char* name;
    std::uint64_t pattern;  // the value as its IEEE-754 bit pattern
    const char* littleEndian;  // the 8 stored bytes, hex, lowest address first
};

// The byte column is the pattern read from its low end: one is 0x3ff0000000000000, so six zero
// bytes come first, then f0, then 3f.
const SpecialValue specialValues[] = {
    {"zero", 0x0000000000000000, "0000000000000000"},
    {"negative zero", 0x8000000000000000, "0000000000000080"},
    {"one", 0x3ff0000000000000, "000000000000f03f"},
    {"minus two and a half", 0xc004000000000000, "00000000000004c0"},
    {"smallest subnormal", 0x0000000000000001, "0100000000000000"},
    {"largest subnormal", 0x000fffffffffffff, "ffffffffffff0f00"},
    {"negative subnormal", 0x800000000000abcd, "cdab000000000080"},
    {"smallest normal", 0x0010000000000000, "0000000000001000"},
    {"largest finite", 0x7fefffffffffffff, "ffffffffffffef7f"},
    {"infinity", 0x7ff0000000000000, "000000000000f07f"},
    {"minus infinity", 0xfff0000000000000, "000000000000f0ff"},
    {"quiet NaN", 0x7ff8000000000000, "000000000000f87f"},
    {"NaN with payload", 0x7ff800000000dead, "adde00000000f87f"},
    {"signalling NaN", 0x7ff0000000000001, "010000000000f07f"},
    {"negative NaN with payload", 0xfff4000000012345, "452301000000f4ff"},
    {"pi", 0x400921fb54442d18, "182d4454fb210940"},
};

TEST(EmbeddingCodec, EachValueIsEightLittleEndianBytesAndRoundTripsBitForBit)
{
    for (const SpecialValue& value : specialValues) {
        SCOPED_TRACE(value.name);
        // The double is built from its bits because a literal could not express the NaN payloads.
        const double number = std::bit_cast<double>(value.pattern);
        const QByteArray encoded = encodeEmbedding(std::vector<double>{number});
        EXPECT_EQ(encoded.toHex(), QByteArray(value.littleEndian));
        const std::vector<double> decoded = decodeEmbedding(encoded);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(bits(decoded[0]), value.pattern);
    }
}

TEST(EmbeddingCodec, AVectorKeepsItsOrderAndTakesEightBytesPerValue)
{
    std::vector<double> vector;
    for (const SpecialValue& value : specialValues)
        vector.push_back(std::bit_cast<double>(value.pattern));

    const QByteArray encoded = encodeEmbedding(vector);
    ASSERT_EQ(encoded.size(), qsizetype(8 * vector.size()));
    // Value k fills bytes 8k to 8k + 7, so the third one (k = 2) starts at byte 16.
    for (size_t k = 0; k < vector.size(); ++k)
        EXPECT_EQ(encoded.mid(qsizetype(8 * k), 8).toHex(), QByteArray(specialValues[k].littleEndian)) << k;

    const std::vector<double> decoded = decodeEmbedding(encoded);
    ASSERT_EQ(decoded.size(), vector.size());
    for (size_t k = 0; k < vector.size(); ++k)
        EXPECT_EQ(bits(decoded[k]), bits(vector[k])) << specialValues[k].name;
}

TEST(EmbeddingCodec, DecodingIgnoresTrailingBytesThatMakeNoWholeValue)
{
    // 1.5 is exact in binary, so plain == is enough in this test.
    const QByteArray one = encodeEmbedding(std::vector<double>{1.5});
    struct Case {
        QByteArray bytes;
        size_t values;
    };
    // The count is the size divided by 8, rounded down: 0 and 7 bytes give no value, 8 + 4 = 12
    // bytes give one, 16 + 7 = 23 bytes give two.
    const Case cases[] = {
        {QByteArray(), 0},
        {QByteArray(7, '\x7f'), 0},
        {one + QByteArray(4, '\x01'), 1},
        {one + one + QByteArray(7, '\xff'), 2},
    };
    // The filler bytes differ from those of 1.5, so a value read from the wrong place would show
    // in the comparison.
    for (const Case& c : cases) {
        const std::vector<double> decoded = decodeEmbedding(c.bytes);
        ASSERT_EQ(decoded.size(), c.values) << c.bytes.size() << " bytes";
        for (double value : decoded)
            EXPECT_EQ(value, 1.5);
    }
}

TEST(EmbeddingCodec, AnEmptyVectorIsAnEmptyByteString)
{
    EXPECT_TRUE(encodeEmbedding({}).isEmpty());
}

}  // namespace
