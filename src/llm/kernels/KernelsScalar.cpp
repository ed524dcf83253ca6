#include <cmath>

#include "llm/kernels/AttentionLoops.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"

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
    for (int t = 0; t < x.rows(); ++t) {
        const int8_t* xq = x.row(t);
        const float xs = x.scale(t);
        const float* xsum = x.sums(t);
        for (int r = rowBegin; r < rowEnd; ++r) {
            const uint8_t* bytes = w.rowBytes(r);
            const uint16_t* sc = w.rowScales(r);
            const uint16_t* bi = w.rowBiases(r);
            float acc = 0.0f, bias = 0.0f;
            for (int g = 0; g < groups; ++g) {
                const uint8_t* b = bytes + g * 32;  // byte i: value 2i (low nibble), 2i+1 (high)
                const int8_t* even = xq + x.evenOffset(g);
                const int8_t* odd = even + QuantizedActivations::kOddOffset;
                const int8_t* evenLow = even + QuantizedActivations::kLowOffset;
                const int8_t* oddLow = odd + QuantizedActivations::kLowOffset;
                int32_t high = 0, low = 0;
                for (int i = 0; i < 32; ++i)
                    high += (b[i] & 0x0f) * even[i] + (b[i] >> 4) * odd[i];
                if (x.planes() == 2)
                    for (int i = 0; i < 32; ++i)
                        low += (b[i] & 0x0f) * evenLow[i] + (b[i] >> 4) * oddLow[i];
                const int32_t dot = x.planes() == 2 ? high * 256 + low : high;
                acc += scaleValue(w.scaleType, sc[g]) * static_cast<float>(dot);
                bias += scaleValue(w.scaleType, bi[g]) * xsum[g];
            }
            out[static_cast<std::size_t>(t) * outStride + r] = acc * xs + bias;
        }
    }
}

float dotF16(const float* a, const uint16_t* b, int n)
{
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += a[i] * f16ToFloat(b[i]);
    return s;
}

void axpyF16(float alpha, const uint16_t* x, float* y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += alpha * f16ToFloat(x[i]);
}

void toF16(const float* in, uint16_t* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = floatToF16(in[i]);
}

const KernelTable kTable{"scalar", matmul, scoresByDot<dotF16>, mixByAxpy<axpyF16>, toF16};

}  // namespace

const KernelTable& scalarKernels()
{
    return kTable;
}

}  // namespace llm
