#include "llm/kernels/QuantizedActivations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace llm {
namespace {

// Rounds to the nearest integer, halves to even, like nearbyint in the default rounding
// mode, for |v| < 2^22: adding 1.5 * 2^23 leaves no fraction bits. Inline, unlike the
// library call, which showed in the profile of short steps.
inline float roundNearest(float v)
{
    constexpr float kMagic = 12582912.0f;
    return (v + kMagic) - kMagic;
}

}  // namespace

void QuantizedActivations::resize(int rows, int cols, int planes)
{
    rows_ = rows;
    cols_ = cols;
    planes_ = planes == 1 ? 1 : 2;
    const int pairs = (cols / kGroup + 1) / 2;
    rowBytes_ = static_cast<std::size_t>(pairs) * pairBytes();
    groupStride_ = static_cast<std::size_t>(pairs) * 2;
    const std::size_t need = rowBytes_ * rows;
    if (need > capacity_) {
        values_ = std::make_unique<int8_t[]>(need);  // zeroed: the padding partner stays 0
        capacity_ = need;
    }
    const std::size_t groupNeed = groupStride_ * rows;
    if (groupNeed > groupCapacity_) {
        sums_ = std::make_unique<float[]>(groupNeed);
        groupCapacity_ = groupNeed;
    }
    if (static_cast<std::size_t>(rows) > rowCapacity_) {
        scales_ = std::make_unique<float[]>(rows);
        rowCapacity_ = rows;
    }
}

void QuantizedActivations::quantizeRow(int r, const float* x)
{
    int8_t* out = values_.get() + static_cast<std::size_t>(r) * rowBytes_;
    float* sum = sums_.get() + static_cast<std::size_t>(r) * groupStride_;
    const int groups = cols_ / kGroup;
    if (groups % 2)  // the zero partner of the last group
        for (std::size_t part = 0; part < pairBytes(); part += 64)
            std::memset(out + evenOffset(groups) + part, 0, 32);
    float amax = 0.0f;
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * kGroup;
        float s = 0.0f;
        for (int i = 0; i < kGroup; ++i) {
            amax = std::max(amax, std::fabs(v[i]));
            s += v[i];
        }
        sum[g] = s;
    }
    const float d = amax / 127.0f;
    const float inv = d > 0.0f ? 1.0f / d : 0.0f;
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * kGroup;
        int8_t* even = out + evenOffset(g);
        for (int i = 0; i < kGroup; ++i) {
            const float u = v[i] * inv;
            const float q1 = roundNearest(u);
            const std::size_t at = (i % 2) * kOddOffset + i / 2;
            even[at] = static_cast<int8_t>(q1);
            if (planes_ == 2)
                even[at + kLowOffset] = static_cast<int8_t>(std::clamp(roundNearest((u - q1) * 256.0f), -127.0f, 127.0f));
        }
    }
    scales_[r] = planes_ == 2 ? d * (1.0f / 256.0f) : d;
}

}  // namespace llm
