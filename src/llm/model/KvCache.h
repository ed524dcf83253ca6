#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "llm/model/HugePageMemory.h"

namespace llm {

// Keys and values of every layer for the tokens seen so far, in IEEE half precision.
// Memory grows in blocks of kBlock positions as the context grows (never reserved for the
// model's whole context); blocks are allocated untouched, so the resident memory follows
// the tokens actually stored, and backed by huge pages where the kernel offers them (every
// generated token reads the whole cache). Within a block, keys are stored transposed,
// (layer, kv head, head dim, position), so that the scores of many positions are products
// with contiguous vectors; values are (layer, kv head, position, head dim).
class KvCache {
public:
    static constexpr int kBlock = 256;

    KvCache(int layers, int kvHeads, int headDim);

    std::size_t size() const { return size_; }
    // Positions the allocated blocks can hold.
    std::size_t capacity() const { return blocks_.size() * kBlock; }
    // Bytes held for `positions` tokens (whole blocks).
    std::size_t bytesFor(std::size_t positions) const;
    std::size_t allocatedBytes() const { return blocks_.size() * blockElems_ * sizeof(uint16_t); }

    // Makes room for positions [0, positions). Throws std::bad_alloc.
    void reserve(std::size_t positions);
    // Positions from `positions` on are left as they are in their blocks: a later token
    // overwrites them, and nothing reads past size().
    void setSize(std::size_t positions) { size_ = positions; }

    // Hands the keys and values of positions [0, positions) (within capacity()) to `f` as
    // runs of halves, f(halves, count), block by block: a full block as one run; the last,
    // partial one as its key rows and then its value rows, each cut to the positions held.
    // The order is fixed, so the same walk serves to write the cache out and to read it back.
    template <class F>
    void forEachRun(std::size_t positions, F&& f) const
    {
        for (std::size_t b = 0; b * kBlock < positions; ++b) {
            uint16_t* block = blockData(b);
            const std::size_t held = std::min<std::size_t>(kBlock, positions - b * kBlock);
            if (held == kBlock) {
                f(block, blockElems_);
                continue;
            }
            const std::size_t rows = static_cast<std::size_t>(layers_) * kvHeads_;
            for (std::size_t row = 0; row < rows * headDim_; ++row)
                f(block + row * kBlock, held);
            for (std::size_t row = 0; row < rows; ++row)
                f(block + half_ + row * kBlock * headDim_, held * headDim_);
        }
    }
    // Halves forEachRun hands over for `positions` positions.
    std::size_t halvesFor(std::size_t positions) const { return positions * 2 * (half_ / kBlock); }

    // The keys of `pos` and the positions after it in its block: value d of the key of
    // position pos + j at [d * kBlock + j].
    const uint16_t* keysFrom(int layer, int kvHead, std::size_t pos) const { return keys(layer, kvHead, pos); }
    // Stores the key (headDim halves) of a position.
    void setKey(int layer, int kvHead, std::size_t pos, const uint16_t* key)
    {
        uint16_t* at = keys(layer, kvHead, pos);
        for (int d = 0; d < headDim_; ++d)
            at[static_cast<std::size_t>(d) * kBlock] = key[d];
    }
    uint16_t* value(int layer, int kvHead, std::size_t pos) { return values(layer, kvHead, pos); }
    const uint16_t* value(int layer, int kvHead, std::size_t pos) const { return values(layer, kvHead, pos); }

private:
    // Where the key and the value of `pos` start.
    uint16_t* keys(int layer, int kvHead, std::size_t pos) const
    {
        return blockData(pos / kBlock) + (static_cast<std::size_t>(layer) * kvHeads_ + kvHead) * kBlock * headDim_ +
            pos % kBlock;
    }
    uint16_t* values(int layer, int kvHead, std::size_t pos) const
    {
        return blockData(pos / kBlock) + half_ +
            ((static_cast<std::size_t>(layer) * kvHeads_ + kvHead) * kBlock + pos % kBlock) * headDim_;
    }

    uint16_t* blockData(std::size_t b) const { return static_cast<uint16_t*>(blocks_[b].data()); }

    int layers_, kvHeads_, headDim_;
    std::size_t half_;  // elements of the keys of one block
    std::size_t blockElems_;  // keys and values of one block
    std::size_t size_ = 0;
    std::vector<HugePageMemory> blocks_;
};

}  // namespace llm
