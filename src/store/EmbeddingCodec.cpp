#include "store/EmbeddingCodec.h"

#include <QtEndian>

static_assert(sizeof(double) == sizeof(quint64));

// Values are moved as their 64-bit patterns, never as floating-point numbers, so no value is
// canonicalised on the way. On little-endian machines both directions are a plain copy.

QByteArray encodeEmbedding(std::span<const double> values)
{
    QByteArray bytes(qsizetype(values.size() * 8), Qt::Uninitialized);
    if (!values.empty())
        qToLittleEndian<quint64>(values.data(), qsizetype(values.size()), bytes.data());
    return bytes;
}

std::vector<double> decodeEmbedding(const QByteArray& bytes)
{
    std::vector<double> values(size_t(bytes.size()) / 8);
    if (!values.empty())
        qFromLittleEndian<quint64>(bytes.constData(), qsizetype(values.size()), values.data());
    return values;
}
