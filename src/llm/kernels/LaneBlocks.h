#pragma once

// The walk of a product for many tokens over its weights in blocks of 16 groups, shared by
// the instruction sets' lane products (Products256.h, KernelsAvx512Matrix.cpp), each of
// which instantiates its own copy (everything here is local to the including file):
// - 256 rows at a time have their block unpacked once for all the tokens (288 KB of AVX-512
//   blocks, in the L2 cache), so each weight is unpacked once per call;
// - the tokens go in chunks of 128, whose block of activations (256 KB) stays in the L2
//   cache while each 16 of the rows (18 KB, in the L1 cache) meet all of them in tiles.
// Every group of rows reads all the activations again from the L3 cache, which the two
// cores share; larger groups of rows read them fewer times but unpack more than fits in L2.
// The sizes were chosen with the AVX-512 benchmarks named in KernelsAvx512Matrix.cpp.
#include <xmmintrin.h>

#include <cstddef>
#include <vector>

#include "llm/kernels/QuantMatrix.h"
#include "llm/kernels/QuantizedActivations.h"

namespace llm {
namespace {

// unpack(row, block, Block& out) unpacks a block of a row; tiles(const Block* rows, block,
// firstRow, firstToken, tokens, rowCount) multiplies TileRows (or, for the rows left over,
// 1) unpacked rows by up to TileTokens tokens.
template <class Block, int TileRows, int TileTokens, class Unpack, class Tiles>
void walkLaneBlocks(const QuantMatrix& w, const QuantizedActivations& x, int rowBegin, int rowEnd, Unpack&& unpack,
                    Tiles&& tiles)
{
    constexpr int kRowGroup = 256, kTokenChunk = 128, kRowTile = 16, kPrefetchRows = 8;
    constexpr int kBlockGroups = QuantizedActivations::kBlockGroups;
    constexpr std::size_t kBlockWeightBytes = kBlockGroups * QuantMatrix::kGroup / 2, kCacheLine = 64;
    thread_local std::vector<Block> unpacked(kRowGroup);
    const int blocks = (w.groups() + kBlockGroups - 1) / kBlockGroups;
    for (int r0 = rowBegin; r0 < rowEnd; r0 += kRowGroup) {
        const int r1 = r0 + kRowGroup < rowEnd ? r0 + kRowGroup : rowEnd;
        for (int b = 0; b < blocks; ++b) {
            for (int r = r0; r < r1; ++r) {
                // The hardware prefetcher does not follow this many rows' short runs: the
                // block of the row 8 ahead is asked for while this one is unpacked.
                if (r + kPrefetchRows < rowEnd) {
                    const char* ahead =
                        reinterpret_cast<const char*>(w.rowBytes(r + kPrefetchRows) + kBlockWeightBytes * b);
                    for (std::size_t line = 0; line < kBlockWeightBytes; line += kCacheLine)
                        _mm_prefetch(ahead + line, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(w.rowScales(r + kPrefetchRows) + kBlockGroups * b),
                                 _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(w.rowBiases(r + kPrefetchRows) + kBlockGroups * b),
                                 _MM_HINT_T0);
                }
                unpack(r, b, unpacked[r - r0]);
            }
            for (int c0 = 0; c0 < x.rows(); c0 += kTokenChunk) {
                const int c1 = c0 + kTokenChunk < x.rows() ? c0 + kTokenChunk : x.rows();
                for (int s0 = r0; s0 < r1; s0 += kRowTile) {
                    const int s1 = s0 + kRowTile < r1 ? s0 + kRowTile : r1;
                    const int full = s0 + (s1 - s0) / TileRows * TileRows;
                    for (int t = c0; t < c1; t += TileTokens) {
                        const int n = c1 - t < TileTokens ? c1 - t : TileTokens;
                        for (int r = s0; r < full; r += TileRows)
                            tiles(&unpacked[r - r0], b, r, t, n, TileRows);
                        for (int r = full; r < s1; ++r)
                            tiles(&unpacked[r - r0], b, r, t, n, 1);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace llm
