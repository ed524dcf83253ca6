/*
 * Sizes the buffers for quantised activation rows and fills them one row at a time. resize fixes
 * the layout and the two strides by which quantizeRow finds its slices, so it has to come first.
 * quantizeRow clears the padding itself and leaves digits, scales and sums to the kernel table's
 * function.
 */
#include "llm/kernels/QuantizedActivations.h"

#include "llm/kernels/KernelTable.h"

#include <cstring>

namespace llm {

void QuantizedActivations::resize(int rows, int cols, ActivationLayout layout)
{
    rows_ = rows;
    cols_ = cols;
    layout_ = layout;
    // Both counts round up: 1,536 columns are 24 groups, so 12 pairs (3,072 bytes) or 2 blocks
    // (4,096 bytes, group stride 32).
    const int pairs = (cols / kGroup + 1) / 2;
    const int blocks = (cols / kGroup + kBlockGroups - 1) / kBlockGroups;
    rowBytes_ = layout == ActivationLayout::Pairs ? static_cast<std::size_t>(pairs) * kPairBytes
                                                  : static_cast<std::size_t>(blocks) * kBlockBytes;
    groupStride_ = layout == ActivationLayout::Pairs ? static_cast<std::size_t>(pairs) * 2
                                                     : static_cast<std::size_t>(blocks) * kBlockGroups;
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
        groupScales_ = std::make_unique<float[]>(groupNeed);
        groupCapacity_ = groupNeed;
    }
}

std::size_t QuantizedActivations::digitOffset(ActivationLayout layout, int col, int digit)
{
    const int g = col / kGroup, v = col % kGroup;
    if (layout == ActivationLayout::Pairs)
        return evenOffset(g) + (v % 2) * kOddOffset + v / 2 + digit * kLowOffset;
    // Column 1100, digit 1: g = 17, v = 12, vector 1, so 2048 + 1024 + 64 + 4 + 2 = 3142.
    const int vector = (v % 2) * 8 + v / 8;
    return static_cast<std::size_t>(g / kBlockGroups) * kBlockBytes + digit * kLanePlaneBytes + vector * 64 +
        (g % kBlockGroups) * 4 + (v % 8) / 2;
}

void QuantizedActivations::quantizeRow(int r, const float* x)
{
    int8_t* out = values_.get() + static_cast<std::size_t>(r) * rowBytes_;
    float* sum = sums_.get() + static_cast<std::size_t>(r) * groupStride_;
    float* groupScale = groupScales_.get() + static_cast<std::size_t>(r) * groupStride_;
    const int groups = cols_ / kGroup;
    // Cleared for every row, since a buffer that resize kept may still hold digits of an earlier
    // shape or layout here. An odd count makes evenOffset(groups) the partner's own 32 bytes of
    // each 64.
    if (layout_ == ActivationLayout::Pairs && groups % 2)  // the zero partner of the last group
        for (std::size_t part = 0; part < kPairBytes; part += 64)
            std::memset(out + evenOffset(groups) + part, 0, 32);
    if (layout_ == ActivationLayout::Lanes && groups % kBlockGroups) {  // the missing groups' lanes
        const int present = groups % kBlockGroups;
        int8_t* last = out + static_cast<std::size_t>(groups / kBlockGroups) * kBlockBytes;
        // With 24 groups, present is 8, and bytes 32 to 63 of each of the last block's 32 vectors
        // are cleared.
        for (std::size_t vector = 0; vector < kBlockBytes; vector += 64)
            std::memset(last + vector + present * 4, 0, (kBlockGroups - present) * 4);
    }
    kernels().quantizeRow(x, cols_, layout_, out, groupScale, sum);
}

}  // namespace llm
