#include "llm/kernels/QuantizedActivations.h"

#include "llm/kernels/KernelTable.h"

#include <cstring>

namespace llm {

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
        // zeroed: the padding partner of an odd last group stays 0
        values_.reset(static_cast<int8_t*>(::operator new[](need, std::align_val_t{64})));
        std::memset(values_.get(), 0, need);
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
    const float d = kernels().quantizeRow(x, cols_, planes_, pairBytes(), out, sum) / 127.0f;
    scales_[r] = planes_ == 2 ? d * (1.0f / 256.0f) : d;
}

}  // namespace llm
