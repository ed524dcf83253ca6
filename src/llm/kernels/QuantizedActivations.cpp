#include "llm/kernels/QuantizedActivations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace llm {

void QuantizedActivations::resize(int rows, int cols)
{
    rows_ = rows;
    cols_ = cols;
    const int pairs = (cols / kGroup + 1) / 2;
    rowBytes_ = static_cast<std::size_t>(pairs) * 128;
    groupStride_ = static_cast<std::size_t>(pairs) * 2;
    const std::size_t need = rowBytes_ * rows;
    if (need > capacity_) {
        values_ = std::make_unique<int8_t[]>(need);  // zeroed: the padding partner stays 0
        capacity_ = need;
    }
    const std::size_t groupNeed = groupStride_ * rows;
    if (groupNeed > groupCapacity_) {
        scales_ = std::make_unique<float[]>(groupNeed);
        sums_ = std::make_unique<float[]>(groupNeed);
        groupCapacity_ = groupNeed;
    }
}

void QuantizedActivations::quantizeRow(int r, const float* x)
{
    int8_t* out = values_.get() + static_cast<std::size_t>(r) * rowBytes_;
    float* scale = scales_.get() + static_cast<std::size_t>(r) * groupStride_;
    float* sum = sums_.get() + static_cast<std::size_t>(r) * groupStride_;
    const int groups = cols_ / kGroup;
    if (groups % 2)  // the zero partner of the last group
        std::memset(out + evenOffset(groups), 0, 32), std::memset(out + evenOffset(groups) + 64, 0, 32);
    for (int g = 0; g < groups; ++g) {
        const float* v = x + g * kGroup;
        float amax = 0.0f, s = 0.0f;
        for (int i = 0; i < kGroup; ++i) {
            amax = std::max(amax, std::fabs(v[i]));
            s += v[i];
        }
        const float d = amax / 127.0f;
        const float inv = d > 0.0f ? 1.0f / d : 0.0f;
        int8_t* even = out + evenOffset(g);
        for (int i = 0; i < kGroup / 2; ++i) {
            even[i] = static_cast<int8_t>(std::lrintf(v[2 * i] * inv));
            even[i + 64] = static_cast<int8_t>(std::lrintf(v[2 * i + 1] * inv));
        }
        scale[g] = d;
        sum[g] = s;
    }
}

}  // namespace llm
