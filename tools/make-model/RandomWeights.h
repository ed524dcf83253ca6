#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ModelShape.h"
#include "llm/model/SafetensorsWriter.h"

namespace makemodel {

using llm::TensorSpec;
using llm::writeSafetensors;

// Random weights in the MLX 4-bit layout for a Llama 3 shape (or, for a shape that is not
// quantised, as plain BF16 or F16 matrices). Each tensor's values come
// from its own stream (seed and name), so tensors can be written one at a time, in any
// order or file, and are the same for the same seed. The scales are chosen so that the
// activations keep a sensible size through the layers (rows of unit-variance inputs map to
// unit-variance outputs), which keeps the logits of a random model well spread.
class RandomWeights {
public:
    RandomWeights(const ModelShape& shape, uint64_t seed);

    std::vector<TensorSpec> tensors() const;
    void fill(const TensorSpec& tensor, std::FILE* out) const;

private:
    void addQuantised(std::vector<TensorSpec>& out, const std::string& base, int rows, int cols) const;
    double sigmaOf(const std::string& base, int cols) const;

    ModelShape shape_;
    uint64_t seed_;
};

}  // namespace makemodel
