#include "RandomWeights.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "llm/kernels/Half.h"

namespace makemodel {
namespace {

struct Rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double normal()
    {
        double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
    }
};

uint64_t hashName(const std::string& s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Buffers small writes into large fwrite calls.
class Out {
public:
    explicit Out(std::FILE* f)
        : f_(f)
    {
        buf_.reserve(1 << 20);
    }
    ~Out() { flush(); }
    void put16(uint16_t v) { put(&v, 2); }
    void put32(uint32_t v) { put(&v, 4); }
    void put(const void* p, size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        buf_.insert(buf_.end(), b, b + n);  // the host is little-endian, as the format
        if (buf_.size() >= (1 << 20))
            flush();
    }
    void flush()
    {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            throw std::runtime_error("write failed");
        buf_.clear();
    }

private:
    std::FILE* f_;
    std::vector<unsigned char> buf_;
};

// The spread of a 4-bit value uniform in 0..15 is sqrt(255/12).
constexpr double kNibbleStd = 4.6098;

}  // namespace

RandomWeights::RandomWeights(const ModelShape& shape, uint64_t seed)
    : shape_(shape)
    , seed_(seed)
{ }

void RandomWeights::addQuantised(std::vector<TensorSpec>& out, const std::string& base, int rows, int cols) const
{
    if (!shape_.quantised) {
        out.push_back({base + ".weight", shape_.dtype, {rows, cols}});
        return;
    }
    out.push_back({base + ".weight", "U32", {rows, cols / 8}});
    out.push_back({base + ".scales", shape_.dtype, {rows, cols / shape_.groupSize}});
    out.push_back({base + ".biases", shape_.dtype, {rows, cols / shape_.groupSize}});
}

std::vector<TensorSpec> RandomWeights::tensors() const
{
    const ModelShape& s = shape_;
    std::vector<TensorSpec> t;
    addQuantised(t, "model.embed_tokens", s.vocab, s.hidden);
    for (int i = 0; i < s.layers; ++i) {
        std::string p = "model.layers." + std::to_string(i) + ".";
        addQuantised(t, p + "self_attn.q_proj", s.heads * s.headDim, s.hidden);
        addQuantised(t, p + "self_attn.k_proj", s.kvHeads * s.headDim, s.hidden);
        addQuantised(t, p + "self_attn.v_proj", s.kvHeads * s.headDim, s.hidden);
        addQuantised(t, p + "self_attn.o_proj", s.hidden, s.heads * s.headDim);
        addQuantised(t, p + "mlp.gate_proj", s.ffn, s.hidden);
        addQuantised(t, p + "mlp.up_proj", s.ffn, s.hidden);
        addQuantised(t, p + "mlp.down_proj", s.hidden, s.ffn);
        t.push_back({p + "input_layernorm.weight", s.dtype, {s.hidden}});
        t.push_back({p + "post_attention_layernorm.weight", s.dtype, {s.hidden}});
    }
    t.push_back({"model.norm.weight", s.dtype, {s.hidden}});
    if (!s.tied)
        addQuantised(t, "lm_head", s.vocab, s.hidden);
    return t;
}

double RandomWeights::sigmaOf(const std::string& base, int cols) const
{
    if (endsWith(base, "embed_tokens") || base == "lm_head")
        return 3.0 / std::sqrt(static_cast<double>(cols));  // logits spread about 3
    if (endsWith(base, "o_proj") || endsWith(base, "down_proj"))
        return 0.5 / std::sqrt(static_cast<double>(cols));  // keeps the residual stream growing slowly
    return 1.0 / std::sqrt(static_cast<double>(cols));
}

void RandomWeights::fill(const TensorSpec& t, std::FILE* f) const
{
    Out out(f);
    const bool f16 = t.dtype == "F16";
    auto half = [&](double v) {
        out.put16(f16 ? llm::floatToF16(static_cast<float>(v)) : llm::floatToBf16(static_cast<float>(v)));
    };
    const int64_t count = t.byteSize() / (t.dtype == "U32" ? 4 : 2);

    if (t.dtype == "U32") {
        Rng rng{seed_ ^ hashName(t.name)};
        for (int64_t i = 0; i < count; ++i)
            out.put32(static_cast<uint32_t>(rng.next() >> 17));
        return;
    }
    if (t.shape.size() == 1) {  // a norm weight
        Rng rng{seed_ ^ hashName(t.name)};
        for (int64_t i = 0; i < count; ++i)
            half(1.0 + 0.1 * rng.normal());
        return;
    }
    if (!shape_.quantised) {  // a matrix as trained: normal values of the spread a packed one has
        Rng rng{seed_ ^ hashName(t.name)};
        const double sigma = sigmaOf(t.name.substr(0, t.name.rfind('.')), static_cast<int>(t.shape[1]));
        for (int64_t i = 0; i < count; ++i)
            half(sigma * rng.normal());
        return;
    }
    // scales and biases: group g of a row holds w = scale * q + bias. The bias tensor
    // re-draws the scales from the scales' stream to stay centred around zero.
    const bool isBias = endsWith(t.name, ".biases");
    const std::string base = t.name.substr(0, t.name.rfind('.'));
    const int cols = static_cast<int>(t.shape[1]) * shape_.groupSize;
    const double sigma = sigmaOf(base, cols);
    Rng scaleRng{seed_ ^ hashName(base + ".scales")};
    Rng biasRng{seed_ ^ hashName(base + ".biases")};
    for (int64_t i = 0; i < count; ++i) {
        double scale = sigma / kNibbleStd * (0.75 + 0.5 * scaleRng.uniform());
        if (!isBias) {
            half(scale);
            continue;
        }
        // round the scale as stored so that the centre below matches it
        float stored = f16 ? llm::f16ToFloat(llm::floatToF16(static_cast<float>(scale)))
                           : llm::bf16ToFloat(llm::floatToBf16(static_cast<float>(scale)));
        half(-stored * (7.5 + 2.0 * (biasRng.uniform() - 0.5)));
    }
}

}  // namespace makemodel
