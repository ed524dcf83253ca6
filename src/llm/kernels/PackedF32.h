#pragma once

#include <cstddef>
#include <vector>

namespace llm {

// The right-hand matrix B of a float32 product (KernelTable::productF32), `depth` x `cols`,
// laid out for it: in panels of kPanel columns, each panel's depth x kPanel values row after
// row, so that the product reads one row of a panel per step of the depth as one vector.
// Value (d, c) is at data[((c / kPanel) * depth + d) * kPanel + c % kPanel]; the columns of the
// last panel past `cols` hold zeros.
struct PackedF32 {
    static constexpr int kPanel = 16;

    const float* data = nullptr;
    int cols = 0;
    int depth = 0;

    int panels() const { return (cols + kPanel - 1) / kPanel; }
    const float* panel(int p) const { return data + static_cast<std::size_t>(p) * depth * kPanel; }
};

// A packed matrix with its storage.
class PackedF32Matrix {
public:
    PackedF32Matrix() = default;

    // B = W^T for a matrix W of `cols` rows of `depth` values (row c at w + c * ldw): the layout
    // of a linear layer's weights (out_features, in_features), and of the keys in q . k.
    void packRows(const float* w, std::size_t ldw, int cols, int depth);
    // B itself, `depth` rows of `cols` values (row d at b + d * ldb): the values in p . v.
    void packColumns(const float* b, std::size_t ldb, int depth, int cols);

    PackedF32 view() const { return {storage_.data(), cols_, depth_}; }
    int cols() const { return cols_; }
    int depth() const { return depth_; }

private:
    void resize(int cols, int depth);

    std::vector<float> storage_;
    int cols_ = 0;
    int depth_ = 0;
};

}  // namespace llm
