#pragma once

#include <cstdint>
#include <vector>

#include "llm/Error.h"
#include "llm/kernels/QuantMatrix.h"
#include "llm/model/SafetensorsFile.h"

namespace llm {

class ThreadPool;

// A matrix quantised to 4 bits in the MLX affine layout (see QuantMatrix): the packed values
// (rows, cols / 8) and one scale and one bias a group of 64 values (rows, cols / 64), the
// scales and biases as 16-bit floats of `scaleType`.
struct AffineQuantized {
    std::vector<uint32_t> weights;
    std::vector<uint16_t> scales;
    std::vector<uint16_t> biases;
};

// Quantises a float matrix (BF16, F16 or F32, rows x cols, cols a multiple of 64) group by
// group, exactly as MLX's affine quantisation does, so that a converted model holds the same
// bits as one the hub's MLX tools made from the same weights:
//   the group's edge is its value of largest magnitude (the minimum on a tie goes to the
//   maximum); scale = (max - min) / 15 (at least 1e-7), signed so that the edge sits at a
//   whole step; then scale = edge / round(edge / scale) and bias = edge, unless that step is
//   0 (bias 0); q = round((w - bias) / scale) clamped to 0..15, computed in float with the
//   unrounded scale and bias, which are then stored rounded to nearest even.
// Throws llm::Error when the view is not a float matrix of such a width.
AffineQuantized quantizeAffine4(const TensorView& matrix, ScaleType scaleType, ThreadPool& pool);

}  // namespace llm
