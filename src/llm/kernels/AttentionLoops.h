#pragma once

#include <cstddef>
#include <cstdint>

namespace llm {

// The attention entries of a kernel table built from a table's own dot product and
// a·x + y over one head vector: one call per head and position.
template <float (*Dot)(const float*, const uint16_t*, int)>
void scoresByDot(const float* q, int heads, int headDim, const uint16_t* keys, int count, float scale, float* out,
                 std::size_t outStride)
{
    for (int j = 0; j < count; ++j)
        for (int h = 0; h < heads; ++h)
            out[h * outStride + j] = Dot(q + h * headDim, keys + static_cast<std::size_t>(j) * headDim, headDim) * scale;
}

template <void (*Axpy)(float, const uint16_t*, float*, int)>
void mixByAxpy(const float* weights, std::size_t weightStride, int heads, int headDim, const uint16_t* values,
               int count, float* out)
{
    for (int j = 0; j < count; ++j)
        for (int h = 0; h < heads; ++h)
            Axpy(weights[h * weightStride + j], values + static_cast<std::size_t>(j) * headDim, out + h * headDim,
                 headDim);
}

}  // namespace llm
