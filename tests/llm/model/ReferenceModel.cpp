/*
 * Evaluates a Llama-style model in double precision, straight from its config.json and safetensors
 * files. The constructor does all the reading: it takes the settings, derives the rotary
 * frequencies and expands each 4-bit matrix into dense doubles, so nothing points into the file
 * bytes once it returns. The const logits call then works on those members alone, and one model
 * can evaluate many sequences. Each call starts at position 0 and takes the whole sequence through
 * one layer before the next, with no cache between calls. Missing files, settings or tensors end
 * in an exception.
 */
#include "model/ReferenceModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace reference {
namespace {

using nlohmann::json;

std::vector<uint8_t> readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    // The braces pick the iterator-range constructor, as stream iterators don't convert to
    // uint8_t. Each char becomes a value from 0 to 255, which the shifts in the loaders rely on.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view of one tensor: `data` is not owned and points into a buffer of `files`, so it is valid
// only as long as that buffer.
struct Tensor {
    std::string dtype;
    std::vector<int64_t> shape;
    const uint8_t* data = nullptr;
};

// Every tensor of the model's safetensors files, by name; the files' bytes stay in `files`.
std::map<std::string, Tensor> readTensors(const std::filesystem::path& dir, std::vector<std::vector<uint8_t>>& files)
{
    std::vector<std::string> names;
    if (std::filesystem::exists(dir / "model.safetensors")) {
        names.push_back("model.safetensors");
    } else {
        const auto indexBytes = readAll(dir / "model.safetensors.index.json");
        const json index = json::parse(indexBytes.begin(), indexBytes.end());
        // Many tensors map to the same shard, so a file name is added only the first time it
        // appears; otherwise a shard would be read once per tensor.
        for (const auto& [tensor, file] : index.at("weight_map").items())
            if (std::find(names.begin(), names.end(), file.get<std::string>()) == names.end())
                names.push_back(file.get<std::string>());
    }
    std::map<std::string, Tensor> out;
    files.reserve(names.size());
    for (const std::string& name : names) {
        files.push_back(readAll(dir / name));
        const std::vector<uint8_t>& f = files.back();
        // The file opens with the JSON header's length as 8 little-endian bytes. Going from byte 7
        // down puts the most significant first: 10 01 00 00 00 00 00 00 (hex) gives 0x110 = 272. A
        // file shorter than 8 bytes throws from at().
        uint64_t headerLength = 0;
        for (int i = 7; i >= 0; --i)
            headerLength = headerLength << 8 | f.at(i);
        const json header = json::parse(f.begin() + 8, f.begin() + 8 + static_cast<std::ptrdiff_t>(headerLength));
        for (const auto& [tensor, entry] : header.items()) {
            // This entry holds free-form text about the file and has no dtype, shape or offsets to
            // read.
            if (tensor == "__metadata__")
                continue;
            Tensor t;
            t.dtype = entry.at("dtype").get<std::string>();
            t.shape = entry.at("shape").get<std::vector<int64_t>>();
            // Offsets count from the end of the header, not from the start of the file: with a
            // 272-byte header, offset 64 is byte 8 + 272 + 64 = 344.
            t.data = f.data() + 8 + headerLength + entry.at("data_offsets").at(0).get<uint64_t>();
            out[tensor] = t;
        }
    }
    return out;
}

// `i` counts elements, not bytes. Building the value byte by byte makes it independent of the
// host's byte order and of the alignment of `p`, which a header of arbitrary length doesn't
// guarantee.
uint16_t load16(const uint8_t* p, std::size_t i)
{
    return static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
}

uint32_t load32(const uint8_t* p, std::size_t i)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
        static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
}

// Element `i` in flat row-major order, widened to double without loss. Packed U32 weights don't
// come through here; dequantise reads their words itself.
double scalar(const Tensor& t, std::size_t i)
{
    if (t.dtype == "BF16")
        return bf16(load16(t.data, i));
    if (t.dtype == "F16")
        return f16(load16(t.data, i));
    if (t.dtype == "F32") {
        uint32_t bits = load32(t.data, i);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    throw std::runtime_error("unexpected dtype " + t.dtype);
}

const Tensor& get(const std::map<std::string, Tensor>& all, const std::string& name)
{
    auto it = all.find(name);
    if (it == all.end())
        throw std::runtime_error("reference: no tensor " + name);
    return it->second;
}

std::vector<double> vectorOf(const std::map<std::string, Tensor>& all, const std::string& name)
{
    const Tensor& t = get(all, name);
    std::vector<double> v(static_cast<std::size_t>(t.shape.at(0)));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = scalar(t, i);
    return v;
}

// w[r][j] = scale[r][j / group] * q[r][j] + bias[r][j / group], q the j-th nibble of the
// row, nibble k of each 32-bit word being bits 4k..4k+3.
Matrix dequantise(const std::map<std::string, Tensor>& all, const std::string& base, int group)
{
    const Tensor& w = get(all, base + ".weight");
    const Tensor& s = get(all, base + ".scales");
    const Tensor& b = get(all, base + ".biases");
    Matrix m;
    m.rows = static_cast<int>(w.shape.at(0));
    // The stored shape counts 32-bit words, each packing eight 4-bit values, so a row of 16 words
    // is 128 columns.
    m.cols = static_cast<int>(w.shape.at(1) * 8);
    const int groups = m.cols / group;
    m.v.resize(static_cast<std::size_t>(m.rows) * m.cols);
    for (int r = 0; r < m.rows; ++r)
        for (int j = 0; j < m.cols; ++j) {
            // With 128 columns and groups of 64, r = 2 and j = 70 read word 2 * 16 + 8 = 40,
            // shifted right by 4 * 6 = 24 bits, and use scale and bias 2 * 2 + 1 = 5.
            const uint32_t word = load32(w.data, static_cast<std::size_t>(r) * (m.cols / 8) + j / 8);
            const double q = (word >> (4 * (j % 8))) & 0xf;
            const std::size_t g = static_cast<std::size_t>(r) * groups + j / group;
            m.v[static_cast<std::size_t>(r) * m.cols + j] = scalar(s, g) * q + scalar(b, g);
        }
    return m;
}

// Matrix times column vector; `x` must hold at least m.cols values, as its length is not checked.
std::vector<double> product(const Matrix& m, const std::vector<double>& x)
{
    std::vector<double> y(m.rows);
    for (int r = 0; r < m.rows; ++r) {
        const double* w = m.row(r);
        double s = 0;
        for (int j = 0; j < m.cols; ++j)
            s += w[j] * x[j];
        y[r] = s;
    }
    return y;
}

std::vector<double> rmsNorm(const std::vector<double>& x, const std::vector<double>& w, double eps)
{
    double ss = 0;
    for (double v : x)
        ss += v * v;
    // eps sits inside the root, so an all-zero vector gives zeros instead of a division by zero.
    // For x = {3, 4} the mean square is 12.5 and k is about 0.283.
    const double k = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] * k * w[i];
    return y;
}

// Rotates one head in the "rotate half" form: element i pairs with element i + d/2.
void rope(double* x, int d, double position, const std::vector<double>& invFreq)
{
    for (int i = 0; i < d / 2; ++i) {
        // Both values are copied first because each result needs both old ones. With d = 4 the
        // pairs are (0, 2) and (1, 3); position 0 leaves them unchanged.
        const double a = x[i], b = x[i + d / 2];
        const double c = std::cos(position * invFreq[i]), s = std::sin(position * invFreq[i]);
        x[i] = a * c - b * s;
        x[i + d / 2] = b * c + a * s;
    }
}

}  // namespace

// A BF16 value is the upper half of a float32, so 0x3F80 becomes 0x3F800000, which is 1.0.
double bf16(uint16_t bits)
{
    const uint32_t u = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

double f16(uint16_t bits)
{
    const int sign = bits >> 15 ? -1 : 1;
    const int e = (bits >> 10) & 0x1f;
    const int m = bits & 0x3ff;
    // Zero and subnormals have no implicit leading 1: the value is m * 2^-24.
    if (e == 0)
        return sign * std::ldexp(static_cast<double>(m), -24);
    if (e == 31)
        return m ? std::nan("") : sign * INFINITY;
    // Normal numbers: 0xC100 has the sign set, e = 16 and m = 256, giving -(1 + 0.25) * 2 = -2.5.
    return sign * std::ldexp(1.0 + m / 1024.0, e - 15);
}

Model::Model(const std::filesystem::path& dir)
{
    const auto configBytes = readAll(dir / "config.json");
    const json j = json::parse(configBytes.begin(), configBytes.end());
    c_.hidden = j.at("hidden_size");
    c_.layers = j.at("num_hidden_layers");
    c_.heads = j.at("num_attention_heads");
    c_.kvHeads = j.at("num_key_value_heads");
    c_.headDim = j.contains("head_dim") ? j.at("head_dim").get<int>() : c_.hidden / c_.heads;
    c_.ffn = j.at("intermediate_size");
    c_.vocab = j.at("vocab_size");
    c_.eps = j.at("rms_norm_eps");
    c_.theta = j.at("rope_theta");
    c_.tied = j.value("tie_word_embeddings", false);
    c_.groupSize = j.at("quantization").at("group_size");
    // The key may be absent or present as null; both mean plain frequencies.
    if (j.contains("rope_scaling") && !j["rope_scaling"].is_null()) {
        const json& r = j["rope_scaling"];
        c_.scaled = true;
        c_.factor = r.at("factor");
        c_.lowFreq = r.at("low_freq_factor");
        c_.highFreq = r.at("high_freq_factor");
        c_.originalContext = r.at("original_max_position_embeddings");
    }

    // Inverse frequencies theta^(-2i/d); llama3 scaling divides those of wavelengths longer
    // than original/lowFreq by the factor, keeps those shorter than original/highFreq, and
    // interpolates between the two in 1/frequency-space weights in between.
    for (int i = 0; i < c_.headDim / 2; ++i) {
        double f = 1.0 / std::pow(c_.theta, 2.0 * i / c_.headDim);
        if (c_.scaled) {
            const double wavelength = 2 * std::numbers::pi / f;
            if (wavelength > c_.originalContext / c_.lowFreq) {
                f = f / c_.factor;
            } else if (wavelength >= c_.originalContext / c_.highFreq) {
                // The weight runs from 0 at the long end of the band to 1 at the short end, so the
                // curve has no jump. With original 8192, lowFreq 1 and highFreq 4, the band is
                // 2048 to 8192; wavelength 4096 gives (2 - 1) / 3 = 1/3, and with factor 8 f
                // becomes 2/3 * f / 8 + f / 3, about 0.417 f.
                const double smooth = (c_.originalContext / wavelength - c_.lowFreq) / (c_.highFreq - c_.lowFreq);
                f = (1 - smooth) * f / c_.factor + smooth * f;
            }
        }
        invFreq_.push_back(f);
    }

    // Must outlive `t`, whose tensors point into these buffers; dequantise and vectorOf copy what
    // is kept.
    std::vector<std::vector<uint8_t>> files;
    const auto t = readTensors(dir, files);
    embed_ = dequantise(t, "model.embed_tokens", c_.groupSize);
    output_ = c_.tied ? embed_ : dequantise(t, "lm_head", c_.groupSize);
    finalNorm_ = vectorOf(t, "model.norm.weight");
    for (int l = 0; l < c_.layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        Layer L;
        L.attnNorm = vectorOf(t, p + "input_layernorm.weight");
        // Despite the tensor's name, this norm is applied to the input of the MLP.
        L.ffnNorm = vectorOf(t, p + "post_attention_layernorm.weight");
        L.q = dequantise(t, p + "self_attn.q_proj", c_.groupSize);
        L.k = dequantise(t, p + "self_attn.k_proj", c_.groupSize);
        L.v = dequantise(t, p + "self_attn.v_proj", c_.groupSize);
        L.o = dequantise(t, p + "self_attn.o_proj", c_.groupSize);
        L.gate = dequantise(t, p + "mlp.gate_proj", c_.groupSize);
        L.up = dequantise(t, p + "mlp.up_proj", c_.groupSize);
        L.down = dequantise(t, p + "mlp.down_proj", c_.groupSize);
        layers_.push_back(std::move(L));
    }
}

std::vector<std::vector<double>> Model::logits(const std::vector<int32_t>& tokens) const
{
    const int n = static_cast<int>(tokens.size());
    const int hd = c_.headDim;
    // Query heads per key/value head: with 8 heads and 2 key/value heads it is 4, so head 5 uses
    // key/value head 1.
    const int perKv = c_.heads / c_.kvHeads;
    std::vector<std::vector<double>> x(n);
    for (int t = 0; t < n; ++t)
        x[t].assign(embed_.row(tokens[t]), embed_.row(tokens[t]) + c_.hidden);

    for (const Layer& L : layers_) {
        // Queries, keys and values of all positions are taken from the layer's input first, so the
        // attention loop below can add to x[t] in place.
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (int t = 0; t < n; ++t) {
            const auto h = rmsNorm(x[t], L.attnNorm, c_.eps);
            q[t] = product(L.q, h);
            k[t] = product(L.k, h);
            v[t] = product(L.v, h);
            // Only queries and keys are rotated, by their index in the sequence; values carry no
            // position.
            for (int head = 0; head < c_.heads; ++head)
                rope(q[t].data() + head * hd, hd, t, invFreq_);
            for (int head = 0; head < c_.kvHeads; ++head)
                rope(k[t].data() + head * hd, hd, t, invFreq_);
        }
        for (int t = 0; t < n; ++t) {
            std::vector<double> att(static_cast<std::size_t>(c_.heads) * hd, 0.0);
            for (int head = 0; head < c_.heads; ++head) {
                const int kv = head / perKv;
                // Scores cover positions 0 to t only, which keeps a position from seeing later
                // tokens.
                std::vector<double> score(t + 1);
                double best = -INFINITY;
                for (int s = 0; s <= t; ++s) {
                    double d = 0;
                    for (int i = 0; i < hd; ++i)
                        d += q[t][head * hd + i] * k[s][kv * hd + i];
                    score[s] = d / std::sqrt(static_cast<double>(hd));
                    best = std::max(best, score[s]);
                }
                // Softmax: subtracting the best score makes the largest exponent 0, so exp cannot
                // overflow, and the common factor cancels in the division by total. Scores 1000
                // and 1001 become e^-1 and 1, then about 0.27 and 0.73. The loop also overwrites
                // each score with its unnormalised weight.
                double total = 0;
                for (double& e : score)
                    total += (e = std::exp(e - best));
                for (int s = 0; s <= t; ++s)
                    for (int i = 0; i < hd; ++i)
                        att[head * hd + i] += score[s] / total * v[s][kv * hd + i];
            }
            const auto o = product(L.o, att);
            for (int i = 0; i < c_.hidden; ++i)
                x[t][i] += o[i];
        }
        // The MLP reads x after attention's output was added, and its own output is added on top
        // in turn.
        for (int t = 0; t < n; ++t) {
            const auto h = rmsNorm(x[t], L.ffnNorm, c_.eps);
            auto g = product(L.gate, h);
            const auto u = product(L.up, h);
            // The gate goes through SiLU, g / (1 + e^-g), then scales `up` element by element; g =
            // 0 passes nothing.
            for (int i = 0; i < c_.ffn; ++i)
                g[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
            const auto d = product(L.down, g);
            for (int i = 0; i < c_.hidden; ++i)
                x[t][i] += d[i];
        }
    }
    // One row of vocabulary scores per position, unnormalised; an empty token list gives an empty
    // result.
    std::vector<std::vector<double>> out(n);
    for (int t = 0; t < n; ++t)
        out[t] = product(output_, rmsNorm(x[t], finalNorm_, c_.eps));
    return out;
}

}  // namespace reference
