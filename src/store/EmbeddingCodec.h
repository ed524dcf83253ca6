#pragma once

#include <QByteArray>

#include <span>
#include <vector>

// The stored form of an embedding vector (DocumentChunk::embeddingData): n values take exactly
// 8 x n bytes, value k at bytes 8k..8k+7 as an IEEE-754 binary64 in little-endian order. No header,
// count or tag; the length alone gives the number of values. Both directions are bit-exact
// (negative zero, subnormals, infinities and NaN payloads survive).

QByteArray encodeEmbedding(std::span<const double> values);

// floor(bytes / 8) values; 1 to 7 trailing bytes are ignored.
std::vector<double> decodeEmbedding(const QByteArray& bytes);
