// The stored form of an embedding: decoding any bytes and encoding the values again gives the
// same bytes back, less the 1 to 7 trailing bytes that form no value.
#include "store/EmbeddingCodec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto values = decodeEmbedding(bytes);
    if (values.size() != size / 8 || encodeEmbedding(values) != bytes.left(static_cast<qsizetype>(size / 8 * 8)))
        std::abort();
    return 0;
}
