#pragma once

#include <cstddef>
#include <cstdint>

namespace llm {
// Internal linkage, as in Half.h: included by the instruction-set files. Include it from .cpp
// files only.
namespace {

// The attention entries of a kernel table built from portable loops (scores) and the
// table's own a·x + y over one head vector (weighted sums).
template <float (*HalfToFloat)(uint16_t)>
void scoresPortable(const float* q, int heads, int headDim, const uint16_t* keys, std::size_t keyStride, int count,
                    float scale, float* out, std::size_t outStride)
{
    for (int h = 0; h < heads; ++h) {
        float* o = out + h * outStride;
        for (int j = 0; j < count; ++j)
            o[j] = 0.0f;
        for (int i = 0; i < headDim; ++i) {
            const float qi = q[h * headDim + i];
            const uint16_t* k = keys + i * keyStride;
            for (int j = 0; j < count; ++j)
                o[j] += qi * HalfToFloat(k[j]);
        }
        for (int j = 0; j < count; ++j)
            o[j] *= scale;
    }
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

}  // namespace
}  // namespace llm
