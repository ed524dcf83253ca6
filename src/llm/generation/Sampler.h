#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace llm {

// Draws the next token from logits: categorical sampling over the whole
// vocabulary from logits / temperature, with an optional nucleus (top-p)
// cut when topP < 1. Temperature 0 picks the most likely token. One sampler
// per reply, seeded once; it knows nothing of the model.
class Sampler {
public:
    Sampler(float temperature, float topP, uint64_t seed);

    int32_t sample(std::span<const float> logits);

private:
    double uniform();  // in [0, 1)

    float temperature_;
    float topP_;
    std::mt19937_64 random_;
    std::vector<double> weights_;
    std::vector<int32_t> order_;
};

}  // namespace llm
