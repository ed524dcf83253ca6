#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace llm {

// Rows of activations (one per token) quantised to int8 for the integer products with
// 4-bit weights. Per group of 64 values: x ≈ scale * q with q in -127..127, plus the sum
// of the original values, so that for weights w = s * qw + b
//   sum(w * x) ≈ s * scale * sum(qw * q) + b * sum(x).
// Within a row, groups are stored in pairs to match the weight bytes: one weight byte
// holds an even-indexed value (low nibble) and the next odd-indexed one (high nibble), so
// for the pair of groups (g, g+1) the 128 bytes are
//   [even values of g | even values of g+1 | odd values of g | odd values of g+1],
// each part 32 bytes; a missing last partner is zero.
class QuantizedActivations {
public:
    static constexpr int kGroup = 64;

    // Sizes the buffers for rows x cols (cols a multiple of 64); keeps capacity.
    void resize(int rows, int cols);
    // Quantises row r from x[0..cols).
    void quantizeRow(int r, const float* x);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int groups() const { return cols_ / kGroup; }
    std::size_t rowBytes() const { return rowBytes_; }

    const int8_t* row(int r) const { return values_.get() + static_cast<std::size_t>(r) * rowBytes_; }
    const float* scales(int r) const { return scales_.get() + static_cast<std::size_t>(r) * groupStride_; }
    const float* sums(int r) const { return sums_.get() + static_cast<std::size_t>(r) * groupStride_; }

    // Byte offset, inside a row, of the even values of group g (the odd ones follow 64 bytes later).
    static std::size_t evenOffset(int g) { return static_cast<std::size_t>(g / 2) * 128 + (g % 2) * 32; }

private:
    int rows_ = 0;
    int cols_ = 0;
    std::size_t rowBytes_ = 0;
    std::size_t groupStride_ = 0;
    std::size_t capacity_ = 0;
    std::size_t groupCapacity_ = 0;
    std::unique_ptr<int8_t[]> values_;
    std::unique_ptr<float[]> scales_;
    std::unique_ptr<float[]> sums_;
};

}  // namespace llm
