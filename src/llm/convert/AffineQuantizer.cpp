/*
 * Packs a float matrix into 4-bit steps, each group of 64 neighbouring values in a row having its
 * own scale and bias. quantizeAffine4 checks the shape, sizes the three output arrays and spreads
 * the rows over the pool; for each group it widens the values to float through valueAt, and
 * quantizeGroup picks the scale and bias and packs the steps.
 */
#include "llm/convert/AffineQuantizer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "llm/Error.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/ThreadPool.h"

namespace llm {
namespace {

constexpr int kGroup = QuantMatrix::kGroup;
constexpr float kLevels = 15.0f;  // 2^4 - 1
constexpr float kSmallestScale = 1e-7f;

float valueAt(const TensorView& t, std::size_t i)
{
    switch (t.dtype) {
    case DType::BF16: return bf16ToFloat(reinterpret_cast<const uint16_t*>(t.data)[i]);
    case DType::F16: return f16ToFloat(reinterpret_cast<const uint16_t*>(t.data)[i]);
    case DType::F32: return reinterpret_cast<const float*>(t.data)[i];
    // quantizeAffine4 refuses these two types before any value is read.
    case DType::U32:
    case DType::I64: break;
    }
    return 0.0f;
}

// One group of 64 values: its eight packed words, scale and bias.
void quantizeGroup(const float* w, uint32_t* words, float& scaleOut, float& biasOut)
{
    const auto [lo, hi] = std::minmax_element(w, w + kGroup);
    const float wMin = *lo, wMax = *hi;
    const bool minIsEdge = std::fabs(wMin) > std::fabs(wMax);
    float scale = std::max((wMax - wMin) / kLevels, kSmallestScale);
    scale = minIsEdge ? scale : -scale;
    const float edge = minIsEdge ? wMin : wMax;
    // Refitting the scale to a whole number of steps makes zero exact. With min -1 and max 1.9,
    // scale is -0.1933 and steps is round(-9.83) = -10, so scale becomes -0.19 and bias 1.9; a
    // weight of 0 then gets q = 10, which decodes to 10 * -0.19 + 1.9 = 0.
    const float steps = std::nearbyint(edge / scale);
    // The range is at most twice the edge's magnitude, so steps reaches 0 only when the smallest
    // scale is in force, as in a group of zeros.
    const bool atZero = steps == 0.0f;
    scale = atZero ? scale : edge / steps;
    const float bias = atZero ? 0.0f : edge;
    for (int k = 0; k < kGroup / 8; ++k) {
        uint32_t word = 0;
        for (int j = 0; j < 8; ++j) {
            const float q = std::clamp(std::nearbyint((w[8 * k + j] - bias) / scale), 0.0f, kLevels);
            // The first of eight values takes the lowest four bits.
            word |= static_cast<uint32_t>(q) << (4 * j);
        }
        words[k] = word;
    }
    scaleOut = scale;
    biasOut = bias;
}

}  // namespace

AffineQuantized quantizeAffine4(const TensorView& matrix, ScaleType scaleType, ThreadPool& pool)
{
    if (matrix.shape.size() != 2 || matrix.dtype == DType::U32 || matrix.dtype == DType::I64)
        throw Error("only a 2-dimensional float tensor can be quantised");
    const int64_t rows = matrix.shape[0], cols = matrix.shape[1];
    if (rows <= 0 || cols <= 0 || cols % kGroup != 0)
        throw Error("a quantised matrix's rows must be a whole number of groups of " + std::to_string(kGroup) +
                    " values, not " + std::to_string(cols));
    const int64_t groups = cols / kGroup;
    AffineQuantized q;
    q.weights.resize(static_cast<std::size_t>(rows * cols / 8));
    q.scales.resize(static_cast<std::size_t>(rows * groups));
    q.biases.resize(q.scales.size());
    const auto toHalf = scaleType == ScaleType::BF16 ? floatToBf16 : floatToF16;
    // Each row writes its own stretch of the three arrays, so the tasks need no lock. With 128
    // columns, row 1 and group 1 start at value 192, which is word 24 and scale 3.
    pool.parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
        float group[kGroup];
        for (int64_t r = begin; r < end; ++r) {
            for (int64_t g = 0; g < groups; ++g) {
                const std::size_t first = static_cast<std::size_t>(r * cols + g * kGroup);
                for (int j = 0; j < kGroup; ++j)
                    group[j] = valueAt(matrix, first + j);
                float scale = 0, bias = 0;
                quantizeGroup(group, &q.weights[first / 8], scale, bias);
                q.scales[static_cast<std::size_t>(r * groups + g)] = toHalf(scale);
                q.biases[static_cast<std::size_t>(r * groups + g)] = toHalf(bias);
            }
        }
    });
    return q;
}

}  // namespace llm
