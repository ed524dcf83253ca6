#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace llm {

// Rows of activations (one per token) quantised to int8 for the integer products with
// 4-bit weights, with one or two int8 digits ("planes") per value. With two, x ≈ d * (q1 +
// q2 / 256), d the row's largest magnitude / 127, q1 = round(x / d) and q2 the rounded
// remainder in units of d / 256: the error is below d / 512, small enough for the logits to
// follow a float64 evaluation closely through many layers, at twice the integer work. With
// one, x ≈ d * q1. The row keeps scale = d / 256 (two planes) or d (one), and per group of
// 64 values the sum of the original values, so that for weights w = s * qw + b
//   sum(w * x) ≈ scale * sum over groups of s * (256 * sum(qw * q1) + sum(qw * q2))
//                + sum over groups of b * sum(x).
// One scale per row (not per group) keeps the products' inner loops short: the weight scale
// is the only float factor per group.
// Within a row, groups are stored in pairs to match the weight bytes: one weight byte
// holds an even-indexed value (low nibble) and the next odd-indexed one (high nibble), so
// the 128 bytes per plane of the pair of groups (g, g+1) are, for q1 and then for q2,
//   [even values of g | even values of g+1 | odd values of g | odd values of g+1],
// each part 32 bytes; a missing last partner is zero.
class QuantizedActivations {
public:
    static constexpr int kGroup = 64;

    // Sizes the buffers for rows x cols (cols a multiple of 64) with 1 or 2 planes; keeps
    // capacity.
    void resize(int rows, int cols, int planes = 2);
    // Quantises row r from x[0..cols).
    void quantizeRow(int r, const float* x);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int groups() const { return cols_ / kGroup; }
    int planes() const { return planes_; }
    // Bytes of a pair of groups in a row: 128 per plane.
    std::size_t pairBytes() const { return static_cast<std::size_t>(planes_) * 128; }
    std::size_t rowBytes() const { return rowBytes_; }

    const int8_t* row(int r) const { return values_.get() + static_cast<std::size_t>(r) * rowBytes_; }
    float scale(int r) const { return scales_[static_cast<std::size_t>(r)]; }
    const float* sums(int r) const { return sums_.get() + static_cast<std::size_t>(r) * groupStride_; }

    // Byte offset, inside a row, of the even q1 values of group g; the odd q1 values follow
    // 64 bytes later, the q2 values 128 bytes later.
    std::size_t evenOffset(int g) const { return evenOffset(g, pairBytes()); }
    static std::size_t evenOffset(int g, std::size_t pairBytes)
    {
        return static_cast<std::size_t>(g / 2) * pairBytes + (g % 2) * 32;
    }
    static constexpr std::size_t kOddOffset = 64;
    static constexpr std::size_t kLowOffset = 128;

private:
    int rows_ = 0;
    int cols_ = 0;
    int planes_ = 2;
    std::size_t rowBytes_ = 0;
    std::size_t groupStride_ = 0;
    std::size_t capacity_ = 0;
    std::size_t groupCapacity_ = 0;
    std::size_t rowCapacity_ = 0;
    // 64-byte aligned, so that no vector load of a row crosses a cache line
    struct AlignedFree {
        void operator()(int8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<int8_t[], AlignedFree> values_;
    std::unique_ptr<float[]> scales_;
    std::unique_ptr<float[]> sums_;
};

}  // namespace llm
