#include <algorithm>
#include <cmath>
#include <vector>

#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "llm/kernels/KernelsScalar.h"

namespace llm {
namespace {

inline float scaleValue(ScaleType t, uint16_t v)
{
    return t == ScaleType::BF16 ? bf16ToFloat(v) : f16ToFloat(v);
}

void matmul(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, float* out,
            std::size_t outStride)
{
    const int groups = w.groups();
    // a token's digits in the order of its values, read once for all the rows
    thread_local std::vector<int8_t> high, low;
    high.resize(w.cols);
    low.resize(w.cols);
    for (int t = 0; t < x.rows(); ++t) {
        const int8_t* xq = x.row(t);
        for (int c = 0; c < w.cols; ++c) {
            high[c] = xq[QuantizedActivations::digitOffset(x.layout(), c, 0)];
            low[c] = xq[QuantizedActivations::digitOffset(x.layout(), c, 1)];
        }
        const float* xscale = x.groupScales(t);
        const float* xsum = x.sums(t);
        for (int r = rowBegin; r < rowEnd; ++r) {
            const uint8_t* bytes = w.rowBytes(r);
            const uint16_t* sc = w.rowScales(r);
            const uint16_t* bi = w.rowBiases(r);
            float acc = 0.0f, bias = 0.0f;
            for (int g = 0; g < groups; ++g) {
                const uint8_t* b = bytes + g * 32;  // byte i: value 2i (low nibble), 2i+1 (high)
                const int8_t* h = high.data() + g * QuantMatrix::kGroup;
                const int8_t* l = low.data() + g * QuantMatrix::kGroup;
                int32_t hi = 0, lo = 0;
                for (int i = 0; i < 32; ++i) {
                    hi += (b[i] & 0x0f) * h[2 * i] + (b[i] >> 4) * h[2 * i + 1];
                    lo += (b[i] & 0x0f) * l[2 * i] + (b[i] >> 4) * l[2 * i + 1];
                }
                acc += scaleValue(w.scaleType, sc[g]) * xscale[g] * static_cast<float>(hi * 256 + lo);
                bias += scaleValue(w.scaleType, bi[g]) * xsum[g];
            }
            out[static_cast<std::size_t>(t) * outStride + r] = acc + bias;
        }
    }
}

// The attention entries' definition: plain loops over the transposed keys (scores) and
// over the values of each position (weighted sums).
void scoresF16(const float* q, int heads, int headDim, const uint16_t* const* keyBlocks, int blockSize, int count,
               float scale, float* out, std::size_t outStride)
{
    for (int h = 0; h < heads; ++h)
        for (int j = 0; j < count; ++j) {
            const uint16_t* k = keyBlocks[j / blockSize] + j % blockSize;
            float dot = 0.0f;
            for (int i = 0; i < headDim; ++i)
                dot += q[h * headDim + i] * f16ToFloat(k[static_cast<std::size_t>(i) * blockSize]);
            out[h * outStride + j] = scale * dot;
        }
}

void mixF16(const float* weights, std::size_t weightStride, int heads, int headDim, const uint16_t* const* valueBlocks,
            int blockSize, int count, float* out)
{
    for (int j = 0; j < count; ++j) {
        const uint16_t* v = valueBlocks[j / blockSize] + static_cast<std::size_t>(j % blockSize) * headDim;
        for (int h = 0; h < heads; ++h) {
            const float w = weights[h * weightStride + j];
            float* o = out + h * headDim;
            for (int i = 0; i < headDim; ++i)
                o[i] += w * f16ToFloat(v[i]);
        }
    }
}

void softmax(float* x, int n)
{
    const float top = *std::max_element(x, x + n);
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - top);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

void swiglu(float* gate, const float* up, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// Rounds to the nearest integer, halves to even, like nearbyint in the default rounding
// mode, for |v| < 2^22: adding 1.5 * 2^23 leaves no fraction bits. Inline, unlike the
// library call, which showed in the profile of short steps.
inline float roundNearest(float v)
{
    constexpr float kMagic = 12582912.0f;
    return (v + kMagic) - kMagic;
}

// The definition of the activations' digits: per group of 64, q1 = round(x / d) with d =
// max |x| / 127 over the group, and q2 = round((x / d - q1) * 256), clamped to +-127. The
// group keeps its unit of the low digit and the sum of the values the digits stand for.
void quantizeRow(const float* x, int cols, ActivationLayout layout, int8_t* out, float* scales, float* sums)
{
    constexpr int kGroup = QuantizedActivations::kGroup;
    const int groups = cols / kGroup;
    for (int g = 0; g < groups; ++g) {
        float m = 0.0f;
        for (int c = g * kGroup; c < (g + 1) * kGroup; ++c)
            m = std::max(m, std::fabs(x[c]));
        const float d = m / 127.0f;
        const float inv = m > 0.0f ? 1.0f / d : 0.0f;
        int digits = 0;
        for (int c = g * kGroup; c < (g + 1) * kGroup; ++c) {
            const float u = x[c] * inv;
            const float q1 = roundNearest(u);
            const float q2 = std::clamp(roundNearest((u - q1) * 256.0f), -127.0f, 127.0f);
            digits += 256 * static_cast<int>(q1) + static_cast<int>(q2);
            out[QuantizedActivations::digitOffset(layout, c, 0)] = static_cast<int8_t>(q1);
            out[QuantizedActivations::digitOffset(layout, c, 1)] = static_cast<int8_t>(q2);
        }
        // the digits' sum is an exact integer: below 64 * 127 * 257 < 2^24
        scales[g] = d * (1.0f / 256.0f);
        sums[g] = scales[g] * static_cast<float>(digits);
    }
}

void toF16(const float* in, uint16_t* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

void attention(const AttentionArgs& a)
{
    attentionPerQuery(scalarKernels(), a);
}

const KernelTable kTable{"scalar",    matmul, ActivationLayout::Pairs, scoresF16, mixF16, attention, softmax, swiglu,
                         quantizeRow, toF16, scalar::productF32, scalar::gelu};

}  // namespace

const KernelTable& scalarKernels()
{
    return kTable;
}

}  // namespace llm
