/*
 * Packs a dense matrix, or the transpose of one, into zero-padded panels; each packing may
 * reallocate the storage, so views taken before it must be taken again.
 */
#include "llm/kernels/PackedF32.h"

#include <algorithm>

namespace llm {

void PackedF32Matrix::resize(int cols, int depth)
{
    cols_ = cols;
    depth_ = depth;
    // view() reads the two members set above; 17 columns at depth 4 need 2 * 4 * 16 = 128 floats.
    const std::size_t size = static_cast<std::size_t>(view().panels()) * depth * PackedF32::kPanel;
    // Clears reused storage too, since packing never writes the padding.
    storage_.assign(size, 0.0f);
}

void PackedF32Matrix::packRows(const float* w, std::size_t ldw, int cols, int depth)
{
    resize(cols, depth);
    constexpr int P = PackedF32::kPanel;
    for (int c = 0; c < cols; ++c) {
        // Column 17 at depth 4 starts at 64 + 1.
        float* out = storage_.data() + static_cast<std::size_t>(c / P) * depth * P + c % P;
        const float* row = w + c * ldw;
        for (int d = 0; d < depth; ++d)
            out[static_cast<std::size_t>(d) * P] = row[d];
    }
}

void PackedF32Matrix::packColumns(const float* b, std::size_t ldb, int depth, int cols)
{
    resize(cols, depth);
    constexpr int P = PackedF32::kPanel;
    for (int p = 0; p * P < cols; ++p) {
        // Of 20 columns, the second panel takes 4.
        const int width = std::min(P, cols - p * P);
        float* out = storage_.data() + static_cast<std::size_t>(p) * depth * P;
        for (int d = 0; d < depth; ++d)
            std::copy_n(b + d * ldb + p * P, width, out + static_cast<std::size_t>(d) * P);
    }
}

}  // namespace llm
