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

    const uint32_t* weights = nullptr;  // (rows, cols / 8): value k of a word in bits 4k..4k+3
    const uint16_t* scales = nullptr;  // (rows, cols / 64)
    const uint16_t* biases = nullptr;  // (rows, cols / 64)
    ScaleType scaleType = ScaleType::BF16;
    int rows = 0;
    int cols = 0;

    int groups() const { return cols / kGroup; }

    // How far ahead of the values it reads a product for one token asks for them: whole rows,
    // as many as fit in kFetchAhead bytes, at least one: 5 rows of the 3B model's 1,536 bytes,
    // 2 of its down projection's 4,096. Asked for into L2, generated tokens came faster than
    // with the next row, and 7 or 8 rows were no faster; as non-temporal (the AVX-512 table),
    // 4,096 or 6,144 bytes were as fast as these (`ondrel-cli bench -p 0`, two alternating every
    // 16 tokens in one run; figures in bench/FIGURES.md).
    static constexpr std::size_t kFetchAhead = 8192;
    std::size_t fetchAhead() const
    {
        const std::size_t row = static_cast<std::size_t>(cols) / 2, rows = kFetchAhead / row;
        return (rows > 0 ? rows : 1) * row;
    }

    // Row r's packed values (cols / 8 words, cols / 2 bytes, two per byte), scales and biases.
    const uint32_t* rowWords(int r) const { return weights + static_cast<std::size_t>(r) * (cols / 8); }
    const uint8_t* rowBytes(int r) const { return reinterpret_cast<const uint8_t*>(rowWords(r)); }
    const uint16_t* rowScales(int r) const { return scales + static_cast<std::size_t>(r) * groups(); }
    const uint16_t* rowBiases(int r) const { return biases + static_cast<std::size_t>(r) * groups(); }
};

}  // namespace llm
