#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace llm {

// How the digits of a row are laid out for the products that read them.
enum class ActivationLayout : uint8_t {
    // Pairs of groups, matching the weight bytes as stored: what the products for one token
    // and the portable product read.
    Pairs,
    // Blocks of 16 groups with one group per 32-bit lane: what the AVX2 and AVX-512 products
    // for many tokens read, so that one float multiply-add applies the weight scales of 8
    // groups (AVX2, a half of the block) or 16 (AVX-512) at once.
    Lanes,
};

// Rows of activations (one per token) quantised to two int8 digits per value for the integer
// products with 4-bit weights. Each group of 64 has its own d_g = its largest magnitude / 127,
// so that a large value costs only its own group precision: x ≈ d_g * (q1 + q2 / 256), with
// q1 = round(x / d_g) and q2 the rounded remainder in units of d_g / 256 (an error of at most
// d_g / 512). The group keeps the unit of its low digit u_g = d_g / 256 and the sum of the
// values its digits stand for, S_g = u_g * sum(256 * q1 + q2): the weights' bias then
// multiplies exactly the values the integer part sees, and the error of a product is
// sum(w * error) with the group's weights w = s * qw + b centred by their bias. For weights
// w = s * qw + b:
//   sum(w * x) ≈ sum over groups of s * u_g * (256 * sum(qw * q1) + sum(qw * q2)) + b * S_g
// One digit alone (half the integer work) moved a prompt's logits on real weights well away
// from a float64 evaluation (LlamaModel::step).
// One weight byte holds an even-indexed value (low nibble) and the next odd-indexed one
// (high nibble), so both layouts keep a group's even and odd values apart; each holds all
// the high digits q1 of a pair or block of groups (a "plane") and then their low digits q2:
// - Pairs: groups in pairs; the 128 bytes of a plane of the pair (g, g+1) are [even values
//   of g | even values of g+1 | odd values of g | odd values of g+1], each part 32 bytes; a
//   missing last partner is zero.
// - Lanes: groups in blocks of 16; per block, 1024 bytes of q1 and then 1024 of q2, as 16
//   vectors of 64 bytes. Bytes 4j .. 4j + 3 of vector k are the values of group 16b + j
//   that sit in bytes 4k' .. 4k' + 3 of its weights, k' = k % 8: their low nibbles (values
//   8k', 8k' + 2, 8k' + 4, 8k' + 6) for k < 8, their high nibbles (8k' + 1, 8k' + 3, ..)
//   for k >= 8. The lanes of a missing group at the end of the last block are zero.
class QuantizedActivations {
public:
    static constexpr int kGroup = 64;

    static constexpr int kBlockGroups = 16;

    // Sizes the buffers for rows x cols (cols a multiple of 64) in the given layout; keeps
    // capacity.
    void resize(int rows, int cols, ActivationLayout layout = ActivationLayout::Pairs);
    // Quantises row r from x[0..cols).
    void quantizeRow(int r, const float* x);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int groups() const { return cols_ / kGroup; }
    ActivationLayout layout() const { return layout_; }
    // Bytes of one plane of a pair of groups, of the pair's two planes, of one plane of a
    // block of 16 groups and of the block's two.
    static constexpr std::size_t kPairPlaneBytes = 2 * kGroup;
    static constexpr std::size_t kPairBytes = 2 * kPairPlaneBytes;
    static constexpr std::size_t kLanePlaneBytes = 1024;
    static constexpr std::size_t kBlockBytes = 2 * kLanePlaneBytes;
    std::size_t rowBytes() const { return rowBytes_; }

    const int8_t* row(int r) const { return values_.get() + static_cast<std::size_t>(r) * rowBytes_; }
    // Per group: the unit of the low digit and the sum the weights' bias multiplies.
    const float* groupScales(int r) const { return groupScales_.get() + static_cast<std::size_t>(r) * groupStride_; }
    const float* sums(int r) const { return sums_.get() + static_cast<std::size_t>(r) * groupStride_; }

    // Byte offset, inside a row in the pair layout, of the even q1 values of group g; the odd
    // q1 values follow 64 bytes later, the q2 values 128 bytes later.
    static std::size_t evenOffset(int g) { return static_cast<std::size_t>(g / 2) * kPairBytes + (g % 2) * 32; }
    static constexpr std::size_t kOddOffset = 64;
    static constexpr std::size_t kLowOffset = kPairPlaneBytes;

    // Byte offset, inside a row of either layout, of digit `digit` (0: q1, 1: q2) of value
    // `col`.
    static std::size_t digitOffset(ActivationLayout layout, int col, int digit);

private:
    int rows_ = 0;
    int cols_ = 0;
    ActivationLayout layout_ = ActivationLayout::Pairs;
    std::size_t rowBytes_ = 0;
    std::size_t groupStride_ = 0;
    std::size_t capacity_ = 0;
    std::size_t groupCapacity_ = 0;
    // 64-byte aligned, so that no vector load of a row crosses a cache line
    struct AlignedFree {
        void operator()(int8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<int8_t[], AlignedFree> values_;
    std::unique_ptr<float[]> groupScales_;
    std::unique_ptr<float[]> sums_;
};

}  // namespace llm
