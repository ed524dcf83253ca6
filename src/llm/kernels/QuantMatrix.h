#pragma once

#include <cstddef>
#include <cstdint>

namespace llm {

// Type of the per-group scales and biases of a quantised matrix (as stored).
enum class ScaleType : uint8_t { BF16, F16 };

// A 4-bit affine-quantised matrix [rows, cols] in the MLX layout, viewed in place (the
// memory belongs to the weight file's copy or mapping). Each group of 64 consecutive values
// of a row shares one scale and one bias: w = scale * q + bias, q in 0..15.
struct QuantMatrix {
    static constexpr int kGroup = 64;

    // Row 0 of each part; row r of each lies rowStep() (values) or scaleStep() (scales and
    // biases) bytes after row r - 1.
    const uint32_t* weights = nullptr;  // (rows, cols / 8): value k of a word in bits 4k..4k+3
    const uint16_t* scales = nullptr;  // (rows, cols / 64)
    const uint16_t* biases = nullptr;  // (rows, cols / 64)
    ScaleType scaleType = ScaleType::BF16;
    int rows = 0;
    int cols = 0;
    // 0: each part is stored whole, its rows one after another. Otherwise the rows of the
    // three parts are interleaved (SafetensorsFile's copy), row r's values, scales and
    // biases side by side and rowStride bytes after row r - 1's, so that a product for
    // one token reads one stream instead of three.
    std::size_t rowStride = 0;

    int groups() const { return cols / kGroup; }
    std::size_t rowStep() const { return rowStride ? rowStride : static_cast<std::size_t>(cols / 2); }
    std::size_t scaleStep() const
    {
        return rowStride ? rowStride : sizeof(uint16_t) * static_cast<std::size_t>(groups());
    }

    // How far ahead of the values it reads a product for one token asks for them into L2:
    // whole rows, as many as fit in kFetchAhead bytes, at least one. On the 3B model's
    // interleaved rows (`ondrel-cli bench -p 0`, this and the next row alternating every 16
    // tokens in one run), generated tokens came 5-6% faster than with the next row (8% at a
    // depth of 4,096, 10% with one thread; AVX2 4%, AVX2-VNNI 10%): 5 rows of 1,728 bytes (3,
    // 4 or 7 were slower) and 1 of 4,608 (2 rows, or 2,304 to 6,912 bytes, were 3-6% slower).
    static constexpr std::size_t kFetchAhead = 8704;
    std::size_t fetchAhead() const
    {
        const std::size_t step = rowStep(), rows = kFetchAhead / step;
        return (rows > 0 ? rows : 1) * step;
    }

    // Row r's packed values (cols / 2 bytes, two per byte), scales and biases.
    const uint8_t* rowBytes(int r) const { return at<uint8_t>(weights, static_cast<std::size_t>(r) * rowStep()); }
    const uint16_t* rowScales(int r) const { return at<uint16_t>(scales, static_cast<std::size_t>(r) * scaleStep()); }
    const uint16_t* rowBiases(int r) const { return at<uint16_t>(biases, static_cast<std::size_t>(r) * scaleStep()); }

private:
    template <class T, class From>
    static const T* at(const From* base, std::size_t bytes)
    {
        return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(base) + bytes);
    }
};

}  // namespace llm
