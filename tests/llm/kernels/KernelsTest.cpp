// The SIMD kernel tables against the portable one (which defines them), and the portable
// quantised product against a float64 product of the dequantised weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "model/ReferenceModel.h"

namespace {

// The tolerances, each relative to 1 + |expected value| unless said otherwise.
// A SIMD table's quantised product against the portable one: the same integer sums, but the
// float scaling and summing in another order.
constexpr float kSimdProductTolerance = 1e-4f;
// The portable product against the float64 product of the dequantised weights, as the root mean
// square error over a token's rows relative to its norm: at most 1.2e-4 in these cases, with a
// unit for each group (one unit for the row, set by its outlier of 12, would give about four times
// as much).
constexpr double kPortableProductRelativeRms = 2.5e-4;
// A group's sum of the values its int8 digits stand for, against the float64 sum.
constexpr double kDigitSumTolerance = 1e-6;
// The value two int8 digits stand for is within half a unit of the low digit (a whole one where it
// clamps) plus this.
constexpr double kDigitValueSlack = 1e-7;
// Attention scores and the mix of float16 values, against a float64 evaluation.
constexpr double kAttentionTolerance = 1e-4;
// Attention over a deep cache, absolute: the bfloat16 tables err by up to 0.017 here.
constexpr double kDeepAttentionAbsolute = 0.03;
constexpr double kSoftmaxTolerance = 1e-6;
constexpr double kSwigluTolerance = 1e-5;
// float to float16 rounds exactly: within half a unit in the last place, and this factor for the
// float64 arithmetic of the check.
constexpr double kHalfRoundingSlack = 1.0000001;

using llm::ActivationLayout;
using llm::KernelTable;
using llm::QuantizedActivations;
using llm::QuantMatrix;
using llm::ScaleType;

// A random 4-bit matrix with its storage.
struct RandomMatrix {
    std::vector<uint32_t> words;
    std::vector<uint16_t> scales, biases;
    QuantMatrix m;

    RandomMatrix(int rows, int cols, ScaleType type, std::mt19937& rng)
    {
        std::uniform_int_distribution<uint32_t> bits;
        std::uniform_real_distribution<float> scale(0.001f, 0.05f), bias(-0.4f, 0.1f);
        words.resize(static_cast<std::size_t>(rows) * cols / 8);
        for (auto& w : words)
            w = bits(rng);
        const std::size_t groups = static_cast<std::size_t>(rows) * cols / 64;
        for (std::size_t i = 0; i < groups; ++i) {
            const float s = scale(rng), b = bias(rng);
            scales.push_back(type == ScaleType::BF16 ? llm::floatToBf16(s) : llm::floatToF16(s));
            biases.push_back(type == ScaleType::BF16 ? llm::floatToBf16(b) : llm::floatToF16(b));
        }
        m.weights = words.data();
        m.scales = scales.data();
        m.biases = biases.data();
        m.scaleType = type;
        m.rows = rows;
        m.cols = cols;
    }

    double at(int r, int c) const
    {
        const uint32_t word = words[static_cast<std::size_t>(r) * (m.cols / 8) + c / 8];
        const std::size_t g = static_cast<std::size_t>(r) * (m.cols / 64) + c / 64;
        auto h = [&](uint16_t v) { return m.scaleType == ScaleType::BF16 ? reference::bf16(v) : reference::f16(v); };
        return h(scales[g]) * ((word >> (4 * (c % 8))) & 0xf) + h(biases[g]);
    }
};

std::vector<float> randomActivations(int rows, int cols, std::mt19937& rng)
{
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(rows) * cols);
    for (auto& v : x)
        v = d(rng);
    // a few outliers, as real activations have
    for (int r = 0; r < rows; ++r)
        x[static_cast<std::size_t>(r) * cols + (r * 7) % cols] = 12.0f;
    return x;
}

constexpr ActivationLayout kLayouts[] = {ActivationLayout::Pairs, ActivationLayout::Lanes};

const char* name(ActivationLayout layout)
{
    return layout == ActivationLayout::Pairs ? "pair layout" : "lane layout";
}

// `xf` (rows × cols, row-major) quantised row by row into `x`.
void quantizeAll(QuantizedActivations& x, const std::vector<float>& xf, int rows, int cols,
                 ActivationLayout layout = ActivationLayout::Pairs)
{
    x.resize(rows, cols, layout);
    for (int t = 0; t < rows; ++t)
        x.quantizeRow(t, xf.data() + static_cast<std::size_t>(t) * cols);
}

std::vector<const KernelTable*> simdTables()
{
    std::vector<const KernelTable*> t;
    if (llm::avx2Kernels())
        t.push_back(llm::avx2Kernels());
    if (llm::avx2VnniKernels())
        t.push_back(llm::avx2VnniKernels());
    if (llm::avx512Kernels())
        t.push_back(llm::avx512Kernels());
    return t;
}

struct MatCase {
    int rows, cols, tokens;
    ScaleType type;
};

void PrintTo(const MatCase& c, std::ostream* os)
{
    *os << c.rows << "x" << c.cols << ", " << c.tokens << " tokens, " << (c.type == ScaleType::BF16 ? "BF16" : "F16");
}

class QuantisedProduct : public ::testing::TestWithParam<MatCase> { };

// Every SIMD table computes the same products as the portable one (the integer parts are
// exact; only the order of float additions differs), for any row range and output stride,
// from activations in either layout; the portable one gives the same bits from both.
TEST_P(QuantisedProduct, SimdTablesAgreeWithThePortableOne)
{
    const MatCase c = GetParam();
    std::mt19937 rng(c.rows * 131 + c.cols + c.tokens);
    RandomMatrix w(c.rows, c.cols, c.type, rng);
    const auto xf = randomActivations(c.tokens, c.cols, rng);
    const std::size_t ld = c.rows + 3;
    const float kUntouched = -12345.0f;
    std::vector<float> fromPairs;
    for (ActivationLayout layout : kLayouts) {
        SCOPED_TRACE(name(layout));
        QuantizedActivations x;
        quantizeAll(x, xf, c.tokens, c.cols, layout);
        std::vector<float> expected(c.tokens * ld, kUntouched);
        llm::scalarKernels().matmul(w.m, x, 0, c.rows, expected.data(), ld);
        if (layout == ActivationLayout::Pairs)
            fromPairs = expected;
        else
            ASSERT_EQ(expected, fromPairs) << "the portable product depends on the layout";
        for (const KernelTable* k : simdTables()) {
            std::vector<float> got(c.tokens * ld, kUntouched);
            // in three row ranges, as the threads cut the work
            const int a = c.rows / 3, b = 2 * c.rows / 3 + 1;
            k->matmul(w.m, x, 0, a, got.data(), ld);
            k->matmul(w.m, x, a, b, got.data(), ld);
            k->matmul(w.m, x, b, c.rows, got.data(), ld);
            for (int t = 0; t < c.tokens; ++t)
                for (std::size_t r = 0; r < ld; ++r) {
                    const float e = expected[t * ld + r], g = got[t * ld + r];
                    if (r >= static_cast<std::size_t>(c.rows))
                        ASSERT_EQ(g, kUntouched) << k->name << " wrote past the rows";
                    else
                        ASSERT_NEAR(g, e, kSimdProductTolerance * (1.0f + std::abs(e)))
                            << k->name << " token " << t << " row " << r;
                }
        }
    }
}

// vpdpbusd and the AVX2 pair of instructions make the same exact integer sums, so the two
// tables give the same bits: the AVX2 table's whole-model tests then hold for this one too.
TEST_P(QuantisedProduct, VnniTableGivesTheAvx2TablesBits)
{
    if (!llm::avx2VnniKernels())
        GTEST_SKIP() << "this processor has no AVX-VNNI";
    const MatCase c = GetParam();
    std::mt19937 rng(c.rows * 17 + c.cols + c.tokens);
    RandomMatrix w(c.rows, c.cols, c.type, rng);
    const auto xf = randomActivations(c.tokens, c.cols, rng);
    for (ActivationLayout layout : kLayouts) {
        QuantizedActivations x;
        quantizeAll(x, xf, c.tokens, c.cols, layout);
        std::vector<float> avx2(static_cast<std::size_t>(c.tokens) * c.rows), vnni(avx2.size());
        llm::avx2Kernels()->matmul(w.m, x, 0, c.rows, avx2.data(), c.rows);
        llm::avx2VnniKernels()->matmul(w.m, x, 0, c.rows, vnni.data(), c.rows);
        EXPECT_EQ(vnni, avx2) << name(layout);
    }
}

// The two int8 digits cost little accuracy: the portable product is close to the float64
// product of the dequantised weights and the unquantised activations.
TEST_P(QuantisedProduct, PortableProductIsCloseToTheExactOne)
{
    const MatCase c = GetParam();
    std::mt19937 rng(c.rows * 7 + c.cols * 3 + c.tokens);
    RandomMatrix w(c.rows, c.cols, c.type, rng);
    const auto xf = randomActivations(c.tokens, c.cols, rng);
    QuantizedActivations x;
    quantizeAll(x, xf, c.tokens, c.cols);
    std::vector<float> got(static_cast<std::size_t>(c.tokens) * c.rows);
    llm::scalarKernels().matmul(w.m, x, 0, c.rows, got.data(), c.rows);
    for (int t = 0; t < c.tokens; ++t) {
        double err = 0, norm = 0;
        for (int r = 0; r < c.rows; ++r) {
            double exact = 0;
            for (int j = 0; j < c.cols; ++j)
                exact += w.at(r, j) * xf[static_cast<std::size_t>(t) * c.cols + j];
            err += (got[static_cast<std::size_t>(t) * c.rows + r] - exact) *
                (got[static_cast<std::size_t>(t) * c.rows + r] - exact);
            norm += exact * exact;
        }
        EXPECT_LT(std::sqrt(err / norm), kPortableProductRelativeRms) << "token " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QuantisedProduct,
    ::testing::Values(MatCase{1, 64, 1, ScaleType::BF16},  // one group: the odd-group tail only
                      MatCase{37, 320, 5, ScaleType::BF16},  // odd group count, odd rows and tokens
                      MatCase{37, 320, 5, ScaleType::F16}, MatCase{64, 512, 1, ScaleType::F16},  // decode shape
                      MatCase{64, 512, 1, ScaleType::BF16}, MatCase{19, 192, 9, ScaleType::F16},
                      MatCase{33, 1024, 70, ScaleType::BF16},  // many token tiles, a partial row group
                      MatCase{16, 2048, 4, ScaleType::F16},
                      // a partial block of 16 groups after a full one, two chunks of 128
                      // tokens (the second partial)
                      MatCase{90, 1152, 131, ScaleType::BF16},
                      // ranges of about 300 rows: two groups of 256 rows per call, the
                      // second partial; a block of 16 groups and one of a single group
                      MatCase{900, 1088, 9, ScaleType::F16}, MatCase{900, 1088, 9, ScaleType::BF16}));

TEST(QuantizedActivations, RowsKeepTheirValuesInTwoInt8Digits)
{
    std::mt19937 rng(5);
    const int cols = 320;
    auto xf = randomActivations(3, cols, rng);
    std::fill(xf.begin() + 2 * cols, xf.end(), 0.0f);  // an all-zero row
    for (ActivationLayout layout : kLayouts) {
        QuantizedActivations x;
        quantizeAll(x, xf, 3, cols, layout);
        for (int t = 0; t < 3; ++t)
            for (int g = 0; g < cols / 64; ++g) {
                double digitSum = 0, groupMax = 0;
                const double u = x.groupScales(t)[g];
                for (int i = 0; i < 64; ++i) {
                    const int c = g * 64 + i;
                    const float v = xf[t * cols + c];
                    groupMax = std::max(groupMax, std::abs(double(v)));
                    const double digits = 256.0 * x.row(t)[QuantizedActivations::digitOffset(layout, c, 0)] +
                        x.row(t)[QuantizedActivations::digitOffset(layout, c, 1)];
                    digitSum += digits;
                    // half a unit of the low digit off, a whole one where it clamps
                    EXPECT_NEAR(digits * u, v, u + kDigitValueSlack);
                }
                // a unit for each group, and the sum of the values the digits stand for
                EXPECT_FLOAT_EQ(u, groupMax / 127.0 / 256.0);
                EXPECT_NEAR(x.sums(t)[g], u * digitSum, kDigitSumTolerance * (1 + std::abs(u * digitSum)));
            }
    }
}

// Every table writes the same digits, units and sums as the portable definition in both
// layouts, halves rounded to even in both digits (a group whose largest magnitude is 127 has
// a unit step: 2.5 rounds to 2).
TEST(QuantizedActivations, SimdTablesWriteThePortableDigits)
{
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> d(-127.0f, 127.0f);
    for (int cols : {64, 192, 3072})
        for (ActivationLayout layout : kLayouts) {
            SCOPED_TRACE(std::string(name(layout)) + ", columns " + std::to_string(cols));
            std::vector<float> x(cols);
            for (float& v : x)
                v = d(rng);
            const float ties[] = {127.0f, 2.5f, 3.5f, -2.5f, 0.5f, -0.5f, 2.0f + 0.5f / 256, -5.0f - 1.5f / 256,
                                  126.5f};
            std::copy(std::begin(ties), std::end(ties), x.begin());
            QuantizedActivations sized;
            sized.resize(1, cols, layout);
            std::vector<int8_t> want(sized.rowBytes()), got(sized.rowBytes());
            std::vector<float> wantSums(cols / 64), gotSums(cols / 64), wantScales(cols / 64), gotScales(cols / 64);
            llm::scalarKernels().quantizeRow(x.data(), cols, layout, want.data(), wantScales.data(), wantSums.data());
            auto digit = [&](int c, int d) { return want[QuantizedActivations::digitOffset(layout, c, d)]; };
            EXPECT_EQ(digit(0, 0), 127);
            EXPECT_EQ(digit(1, 0), 2);  // 2.5
            EXPECT_EQ(digit(2, 0), 4);  // 3.5
            EXPECT_EQ(digit(3, 0), -2);  // -2.5
            EXPECT_EQ(digit(1, 1), 127);  // 2.5: the remainder of half a unit, clamped
            EXPECT_EQ(digit(6, 1), 0);  // 2 + 0.5 / 256: the low digit's tie rounds to 0
            EXPECT_EQ(digit(7, 1), -2);  // -5 - 1.5 / 256: rounds to -2
            for (const KernelTable* k : simdTables()) {
                std::fill(got.begin(), got.end(), 0);
                k->quantizeRow(x.data(), cols, layout, got.data(), gotScales.data(), gotSums.data());
                EXPECT_EQ(gotScales, wantScales) << k->name;
                EXPECT_EQ(got, want) << k->name;
                EXPECT_EQ(gotSums, wantSums) << k->name;
            }
        }
}

// The attention entries of every table against a direct double-precision evaluation, for
// several heads per key head (with more than one group of four), head sizes with and without
// a partial last vector, spans of one and many positions (with and without a partial last
// vector of 16), in one block or in blocks of their own allocations (of a size that is no
// multiple of a step of keys), with the last block holding more than the span.
TEST(HalfKernels, AttentionEntriesMatchADirectEvaluation)
{
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 3.0f);
    std::vector<const KernelTable*> tables = simdTables();
    tables.push_back(&llm::scalarKernels());
    for (int hd : {7, 64, 80, 128})
        for (int heads : {1, 3, 6})
            for (int count : {1, 37, 48, 100, 200})  // one step of keys, more, and a partial one
                for (int blockSize : {256, 48}) {
                    SCOPED_TRACE("head dim " + std::to_string(hd) + ", heads " + std::to_string(heads) +
                                 ", positions " + std::to_string(count) + ", blocks of " + std::to_string(blockSize));
                    std::vector<float> q(static_cast<std::size_t>(heads) * hd), out0(q.size());
                    for (float& v : q)
                        v = d(rng);
                    for (float& v : out0)
                        v = d(rng);
                    // per block: keys transposed (value i of key j at [i * blockSize + j]), then values
                    const int blocks = (count + blockSize - 1) / blockSize;
                    std::vector<std::vector<uint16_t>> keyMemory, valueMemory;
                    std::vector<const uint16_t*> keyBlocks, valueBlocks;
                    for (int b = 0; b < blocks; ++b) {
                        keyMemory.emplace_back(static_cast<std::size_t>(blockSize) * hd);
                        valueMemory.emplace_back(static_cast<std::size_t>(blockSize) * hd);
                        for (uint16_t& v : keyMemory.back())
                            v = llm::floatToF16(d(rng));
                        for (uint16_t& v : valueMemory.back())
                            v = llm::floatToF16(d(rng));
                        keyBlocks.push_back(keyMemory.back().data());
                        valueBlocks.push_back(valueMemory.back().data());
                    }
                    auto key = [&](int j, int i) {
                        return reference::f16(keyBlocks[j / blockSize][i * blockSize + j % blockSize]);
                    };
                    auto value = [&](int j, int i) {
                        return reference::f16(valueBlocks[j / blockSize][(j % blockSize) * hd + i]);
                    };
                    const std::size_t stride = count + 3;  // rows of weights not packed
                    std::vector<float> weights(heads * stride);
                    for (float& v : weights)
                        v = std::abs(d(rng));
                    for (const KernelTable* k : tables) {
                        std::vector<float> scores(heads * stride, -1.0f);
                        k->scoresF16(q.data(), heads, hd, keyBlocks.data(), blockSize, count, 0.25f, scores.data(),
                                     stride);
                        std::vector<float> mixed = out0;
                        k->mixF16(weights.data(), stride, heads, hd, valueBlocks.data(), blockSize, count,
                                  mixed.data());
                        for (int h = 0; h < heads; ++h) {
                            for (int j = 0; j < count; ++j) {
                                double e = 0.0;
                                for (int i = 0; i < hd; ++i)
                                    e += double(q[h * hd + i]) * key(j, i);
                                EXPECT_NEAR(scores[h * stride + j], 0.25 * e, kAttentionTolerance * (1 + std::abs(e)))
                                    << k->name;
                            }
                            EXPECT_EQ(scores[h * stride + count], -1.0f) << k->name << ": wrote past the span";
                            for (int i = 0; i < hd; ++i) {
                                double e = out0[h * hd + i];
                                for (int j = 0; j < count; ++j)
                                    e += double(weights[h * stride + j]) * value(j, i);
                                EXPECT_NEAR(mixed[h * hd + i], e, kAttentionTolerance * (1 + std::abs(e))) << k->name;
                            }
                        }
                    }
                }
}

// The prompt's attention entry of every table against a direct double-precision evaluation,
// deep into a cache of several blocks: the tokens start past the first blocks and cross a
// block boundary, a key/value head has one or three query heads, and the positions past
// the last one hold NaNs (nothing may read them). The tables may round the products to
// bfloat16, so the bound is looser than for the entries above, but far below the error of a
// wrong position, a missing key or a weight off by one position. Each query's result must
// also be the same, bit for bit, however the tokens are cut into calls.
TEST(HalfKernels, AttentionOverADeepCacheMatchesADirectEvaluation)
{
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    constexpr int kBlock = 256;
    std::vector<const KernelTable*> tables = simdTables();
    tables.push_back(&llm::scalarKernels());
    struct Case {
        int headDim, heads, tokens;
        std::size_t first;
    };
    for (const Case c : {Case{128, 3, 37, 700}, Case{64, 1, 20, 500}, Case{128, 3, 1, 1023}, Case{64, 3, 40, 0}}) {
        SCOPED_TRACE("head dim " + std::to_string(c.headDim) + ", heads " + std::to_string(c.heads) + ", tokens " +
                     std::to_string(c.tokens) + " from " + std::to_string(c.first));
        const int hd = c.headDim;
        const std::size_t count = c.first + c.tokens;
        const std::size_t blocks = count / kBlock + 1;
        // keys a little larger along one direction, so that the scores spread the weights
        std::vector<uint16_t> keys(blocks * kBlock * hd), values(blocks * kBlock * hd);
        const uint16_t nan = llm::floatToF16(std::nanf(""));
        for (std::size_t b = 0; b < blocks; ++b)
            for (int j = 0; j < kBlock; ++j) {
                const std::size_t pos = b * kBlock + j;
                for (int i = 0; i < hd; ++i) {
                    keys[(b * hd + i) * kBlock + j] =
                        pos < count ? llm::floatToF16(d(rng) + (i == 0 ? 2.0f : 0.0f)) : nan;
                    values[(b * kBlock + j) * hd + i] = pos < count ? llm::floatToF16(d(rng)) : nan;
                }
            }
        std::vector<const uint16_t*> keyBlocks, valueBlocks;
        for (std::size_t b = 0; b < blocks; ++b) {
            keyBlocks.push_back(keys.data() + b * kBlock * hd);
            valueBlocks.push_back(values.data() + b * kBlock * hd);
        }
        const std::size_t stride = static_cast<std::size_t>(c.heads) * hd + 16;  // room between tokens
        std::vector<float> q(c.tokens * stride);
        for (float& v : q)
            v = 2.0f * d(rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        std::vector<float> scores(c.heads * count);
        auto args = [&](int t0, int tokens, float* out) {
            llm::AttentionArgs a{};
            a.q = q.data() + t0 * stride;
            a.out = out + t0 * stride;
            a.stride = stride;
            a.tokens = tokens;
            a.heads = c.heads;
            a.headDim = hd;
            a.firstPosition = c.first + t0;
            a.keyBlocks = keyBlocks.data();
            a.valueBlocks = valueBlocks.data();
            a.blockSize = kBlock;
            a.scale = scale;
            a.scores = scores.data();
            return a;
        };
        for (const KernelTable* k : tables) {
            std::vector<float> out(q.size(), -7.0f);
            k->attention(args(0, c.tokens, out.data()));
            for (int t = 0; t < c.tokens; ++t)
                for (int h = 0; h < c.heads; ++h) {
                    const float* qh = q.data() + t * stride + h * hd;
                    const std::size_t seen = c.first + t + 1;
                    std::vector<double> w(seen);
                    double top = -1e300, sum = 0.0;
                    for (std::size_t j = 0; j < seen; ++j) {
                        double e = 0.0;
                        for (int i = 0; i < hd; ++i)
                            e += double(qh[i]) * reference::f16(keys[((j / kBlock) * hd + i) * kBlock + j % kBlock]);
                        w[j] = scale * e;
                        top = std::max(top, w[j]);
                    }
                    for (double& v : w)
                        sum += v = std::exp(v - top);
                    for (int i = 0; i < hd; ++i) {
                        double e = 0.0;
                        for (std::size_t j = 0; j < seen; ++j)
                            e += w[j] / sum * reference::f16(values[j * hd + i]);
                        ASSERT_NEAR(out[t * stride + h * hd + i], e, kDeepAttentionAbsolute)
                            << k->name << ": token " << t << ", head " << h << ", value " << i;
                    }
                }
            for (int t = 0; t < c.tokens; ++t)
                for (std::size_t i = c.heads * hd; i < stride; ++i)
                    ASSERT_EQ(out[t * stride + i], -7.0f) << k->name << ": wrote between the tokens";
            // the same tokens in calls of 1, 5 and the rest
            std::vector<float> again(q.size(), -7.0f);
            for (int t0 = 0; t0 < c.tokens;) {
                const int n = std::min(t0 < 1 ? 1 : 5, c.tokens - t0);
                k->attention(args(t0, n, again.data()));
                t0 += n;
            }
            EXPECT_EQ(std::memcmp(out.data(), again.data(), out.size() * sizeof(float)), 0)
                << k->name << ": a query's result depends on the others in its call";
        }
    }
}

// Softmax and the gated activation of every table against double precision, over lengths
// with and without a partial last vector and values from far below to far above zero.
TEST(ActivationKernels, SoftmaxAndSwigluMatchADirectEvaluation)
{
    std::mt19937 rng(10);
    std::normal_distribution<float> d(0.0f, 8.0f);
    std::vector<const KernelTable*> tables = simdTables();
    tables.push_back(&llm::scalarKernels());
    for (int n : {1, 5, 16, 100}) {
        std::vector<float> x(n), up(n);
        for (int i = 0; i < n; ++i) {
            x[i] = d(rng);
            up[i] = d(rng);
        }
        if (n > 2) {
            x[0] = -200.0f;  // e^-200 is below the smallest float
            x[1] = 95.0f;  // e^95 is above the largest one
        }
        std::vector<double> soft(n), gated(n);
        const double top = *std::max_element(x.begin(), x.end());
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += soft[i] = std::exp(double(x[i]) - top);
        for (int i = 0; i < n; ++i) {
            soft[i] /= sum;
            gated[i] = x[i] / (1.0 + std::exp(-double(x[i]))) * up[i];
        }
        for (const KernelTable* k : tables) {
            std::vector<float> s = x, g = x;
            k->softmax(s.data(), n);
            k->swiglu(g.data(), up.data(), n);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(s[i], soft[i], kSoftmaxTolerance * (1 + soft[i]))
                    << k->name << " softmax, n " << n << ", i " << i;
                EXPECT_NEAR(g[i], gated[i], kSwigluTolerance * (1 + std::abs(gated[i])))
                    << k->name << " swiglu, n " << n << ", i " << i;
            }
        }
    }
}

TEST(HalfKernels, SimdConversionAgreesWithThePortableOne)
{
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 3.0f);
    // conversion to half: exact rounding, also of subnormals, overflow and ties
    std::vector<float> v = {0.0f,    -0.0f,   1.0f,          65504.0f,       65520.0f,       1e6f,     -1e6f, 6.0e-8f,
                            3.0e-8f, 1.0e-5f, 1.0009765625f, 1.00048828125f, 1.00146484375f, -2.5e-6f, 0.1f,  3.14159f};
    while (v.size() < 37)
        v.push_back(d(rng));
    for (const KernelTable* k : simdTables()) {
        std::vector<uint16_t> a(v.size()), b(v.size());
        llm::scalarKernels().toF16(v.data(), a.data(), static_cast<int>(v.size()));
        k->toF16(v.data(), b.data(), static_cast<int>(v.size()));
        EXPECT_EQ(a, b) << k->name;
    }
    for (float f : v) {  // the portable conversion against the reference decoder
        const uint16_t h = llm::floatToF16(f);
        const double back = reference::f16(h);
        if (std::abs(f) < 65520.0f) {
            const double ulp =
                std::max(std::ldexp(1.0, -24), std::ldexp(1.0, std::ilogb(std::max(back, -back) + 1e-30) - 10));
            EXPECT_LE(std::abs(back - f), ulp / 2 * kHalfRoundingSlack) << f;
        } else {
            EXPECT_TRUE(std::isinf(back)) << f;
        }
    }
}

}  // namespace
