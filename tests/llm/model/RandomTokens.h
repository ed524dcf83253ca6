#pragma once

#include <cstdint>
#include <random>
#include <vector>

// `count` token ids drawn uniformly from a vocabulary, the same for the same seed.
inline std::vector<int32_t> randomTokens(std::size_t count, int vocab, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> pick(0, vocab - 1);
    std::vector<int32_t> ids(count);
    for (auto& id : ids)
        id = pick(rng);
    return ids;
}
