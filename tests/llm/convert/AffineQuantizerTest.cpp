// The 4-bit affine quantisation of a converted model: single groups whose packed values, scales
// and biases can be worked out by hand, and the bound every group keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "llm/convert/AffineQuantizer.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/ThreadPool.h"

namespace llm {
namespace {

TensorView floatView(const std::vector<float>& values, int64_t rows)
{
    TensorView v;
    v.dtype = DType::F32;
    v.shape = {rows, static_cast<int64_t>(values.size()) / rows};
    v.data = reinterpret_cast<const std::byte*>(values.data());
    v.bytes = values.size() * sizeof(float);
    return v;
}

std::vector<int> levels(const AffineQuantized& q, int group)
{
    std::vector<int> out;
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j)
            out.push_back(static_cast<int>((q.weights[group * 8 + k] >> (4 * j)) & 15));
    return out;
}

struct GroupCase {
    const char* name;
    std::vector<float> group;  // 64 values; a shorter list is repeated
    float scale, bias;  // expected, as stored (BF16)
    std::vector<int> firstLevels;
};

std::vector<float> repeated(const std::vector<float>& v)
{
    std::vector<float> out(64);
    for (int i = 0; i < 64; ++i)
        out[i] = v[i % v.size()];
    return out;
}

TEST(AffineQuantizer, GroupsWorkedOutByHand)
{
    const std::vector<GroupCase> cases = {
        // The maximum is the edge: the scale is negative and the bias is the maximum.
        {"ramp 0..15", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1.0f, 15.0f, {15, 14, 13, 12}},
        // The minimum has the larger magnitude: a positive scale from it.
        {"ramp -15..0", {-15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0}, 1.0f, -15.0f, {0, 1, 2, 3}},
        // All zero: the smallest scale, no bias.
        {"zeros", {0}, -1e-7f, 0.0f, {0, 0, 0, 0}},
        // A constant: the edge itself, one step below it at zero.
        {"constant", {0.5f}, -1e-7f, 0.5f, {0, 0, 0, 0}},
        // The edge lands on a whole step: scale = edge / round(edge / scale).
        {"two values", {-1.0f, 2.0f}, -0.2f, 2.0f, {15, 0, 15, 0}},
    };
    ThreadPool pool(1);
    for (const GroupCase& c : cases) {
        const std::vector<float> values = repeated(c.group);
        const AffineQuantized q = quantizeAffine4(floatView(values, 1), ScaleType::BF16, pool);
        EXPECT_EQ(bf16ToFloat(q.scales[0]), bf16ToFloat(floatToBf16(c.scale))) << c.name;
        EXPECT_EQ(bf16ToFloat(q.biases[0]), bf16ToFloat(floatToBf16(c.bias))) << c.name;
        const std::vector<int> got = levels(q, 0);
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), c.firstLevels) << c.name;
    }
}

// Every value comes back within one step, on every row and group, whichever thread quantised
// it, in both scale types: half a step of rounding, and at the far end of a group the clamp to
// 15, since the scale is moved so that the edge sits on a whole step (at least 7.5 steps from
// zero, so by at most a sixteenth), plus the scale's and bias's own rounding to 16 bits.
TEST(AffineQuantizer, EveryValueComesBackWithinOneStep)
{
    const int rows = 37, cols = 256;
    std::vector<float> values(rows * cols);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (float& v : values)
        v = normal(rng);
    values[3 * cols + 10] = 0.9f;  // an outlier widens only its own group
    ThreadPool pool(3);
    for (ScaleType type : {ScaleType::BF16, ScaleType::F16}) {
        const auto toFloat = type == ScaleType::BF16 ? bf16ToFloat : f16ToFloat;
        const AffineQuantized q = quantizeAffine4(floatView(values, rows), type, pool);
        ASSERT_EQ(q.weights.size(), std::size_t(rows * cols / 8));
        for (int r = 0; r < rows; ++r) {
            for (int g = 0; g < cols / 64; ++g) {
                const float scale = toFloat(q.scales[r * 4 + g]), bias = toFloat(q.biases[r * 4 + g]);
                const std::vector<int> l = levels(q, r * 4 + g);
                for (int j = 0; j < 64; ++j) {
                    const float w = values[r * cols + g * 64 + j];
                    const float back = scale * static_cast<float>(l[j]) + bias;
                    EXPECT_LE(std::fabs(back - w), std::fabs(scale) * 1.0f + std::fabs(bias) * 0.01f + 1e-6f)
                        << "row " << r << " group " << g << " value " << j;
                }
            }
        }
    }
}

TEST(AffineQuantizer, RefusesWhatIsNotAFloatMatrixOfWholeGroups)
{
    ThreadPool pool(1);
    const std::vector<float> values(96, 1.0f);
    EXPECT_THROW(quantizeAffine4(floatView(values, 1), ScaleType::BF16, pool), Error);  // 96 columns
    TensorView packed = floatView(values, 1);
    packed.dtype = DType::U32;
    EXPECT_THROW(quantizeAffine4(packed, ScaleType::BF16, pool), Error);
}

}  // namespace
}  // namespace llm
