#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A plain float64 evaluation of a 4-bit MLX Llama 3 model, written from the format and the
// architecture alone and sharing no code with the runtime: its own safetensors reader, its
// own half-float decoding, dequantisation, RMSNorm, rotary embedding (with llama3
// scaling), grouped-query attention and MLP. Slow and simple on purpose: it is the yardstick
// the runtime's logits are measured against.
namespace reference {

struct Config {
    int hidden = 0, layers = 0, heads = 0, kvHeads = 0, headDim = 0, ffn = 0, vocab = 0;
    double eps = 1e-5, theta = 10000.0;
    bool tied = false;
    bool scaled = false;
    double factor = 1, lowFreq = 1, highFreq = 4, originalContext = 8192;
    int groupSize = 64;
};

// A dense matrix [rows][cols], row-major.
struct Matrix {
    int rows = 0, cols = 0;
    std::vector<double> v;
    const double* row(int r) const { return v.data() + static_cast<std::size_t>(r) * cols; }
};

class Model {
public:
    explicit Model(const std::filesystem::path& dir);

    const Config& config() const { return c_; }
    // Logits of every position, [tokens][vocab].
    std::vector<std::vector<double>> logits(const std::vector<int32_t>& tokens) const;
    // The inverse rotary frequencies used (head_dim / 2 of them).
    const std::vector<double>& inverseFrequencies() const { return invFreq_; }

private:
    struct Layer {
        std::vector<double> attnNorm, ffnNorm;
        Matrix q, k, v, o, gate, up, down;
    };

    Config c_;
    Matrix embed_, output_;
    std::vector<double> finalNorm_;
    std::vector<Layer> layers_;
    std::vector<double> invFreq_;
};

// Decoding of the 16-bit floats of the files.
double bf16(uint16_t bits);
double f16(uint16_t bits);

}  // namespace reference
