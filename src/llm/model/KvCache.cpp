/*
 * Works out the cache's block sizes and adds blocks on demand, leaving size() untouched.
 */
#include "llm/model/KvCache.h"

namespace llm {

KvCache::KvCache(int layers, int kvHeads, int headDim)
    : layers_(layers)
    , kvHeads_(kvHeads)
    , headDim_(headDim)
    , half_(static_cast<std::size_t>(layers) * kvHeads * kBlock * headDim)
    , blockElems_(2 * half_)
{ }

std::size_t KvCache::bytesFor(std::size_t positions) const
{
    // Divides before multiplying, so 257 positions count as two whole blocks and 0 as none.
    return (positions + kBlock - 1) / kBlock * blockElems_ * sizeof(uint16_t);
}

void KvCache::reserve(std::size_t positions)
{
    // Blocks added before a failed allocation stay and count in capacity().
    while (blocks_.size() * kBlock < positions)
        blocks_.emplace_back(blockElems_ * sizeof(uint16_t));
}

}  // namespace llm
