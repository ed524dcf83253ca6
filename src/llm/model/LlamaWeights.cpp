/*
 * Binds the named tensors of a model's safetensors files to the matrices and norms of the forward
 * pass. bind goes through the configuration layer by layer and builds each tensor name; quantised
 * and norm look it up through require, which refuses a missing tensor or an unexpected shape
 * before its data is used. Matrices keep pointers into the files' data, so that data must outlive
 * them, while norms are converted into vectors of their own. A failed check throws, so a partly
 * bound set is never returned.
 */
#include "llm/model/LlamaWeights.h"

#include <string>

#include "llm/Error.h"
#include "llm/kernels/Half.h"
#include "llm/model/SafetensorsFile.h"
#include "llm/model/WeightFiles.h"

namespace llm {
namespace {

std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The shape must match in full, number of dimensions included, so callers can rely on rows and
// cols afterwards.
const TensorView& require(const WeightFiles& files, const std::string& name, const std::vector<int64_t>& shape)
{
    const TensorView* t = files.find(name);
    if (!t)
        throw Error("tensor " + name + " is missing");
    if (t->shape != shape)
        throw Error("tensor " + name + " has shape " + shapeText(t->shape) + ", expected " + shapeText(shape));
    return *t;
}

QuantMatrix quantised(const WeightFiles& files, const std::string& base, int rows, int cols)
{
    // Eight 4-bit values share one 32-bit word, so a row of 4096 columns is stored as 512 words.
    // Scales and biases have one entry for each group of kGroup columns.
    const TensorView& w = require(files, base + ".weight", {rows, cols / 8});
    const TensorView& s = require(files, base + ".scales", {rows, cols / QuantMatrix::kGroup});
    const TensorView& b = require(files, base + ".biases", {rows, cols / QuantMatrix::kGroup});
    if (w.dtype != DType::U32)
        throw Error("tensor " + base + ".weight has type " + dtypeName(w.dtype) + ", expected U32 (4-bit packed)");
    // A QuantMatrix has a single scaleType for both arrays, so mixed types could not be
    // represented.
    if (s.dtype != b.dtype || (s.dtype != DType::BF16 && s.dtype != DType::F16))
        throw Error("tensor " + base + " has scales and biases of types " + dtypeName(s.dtype) + " and " +
                    dtypeName(b.dtype) + ", expected both BF16 or both F16");
    QuantMatrix m;
    m.weights = reinterpret_cast<const uint32_t*>(w.data);
    m.scales = reinterpret_cast<const uint16_t*>(s.data);
    m.biases = reinterpret_cast<const uint16_t*>(b.data);
    m.scaleType = s.dtype == DType::BF16 ? ScaleType::BF16 : ScaleType::F16;
    m.rows = rows;
    m.cols = cols;
    return m;
}

NormWeight norm(const WeightFiles& files, const std::string& name, int size)
{
    const TensorView& t = require(files, name, {size});
    if (t.dtype == DType::U32 || t.dtype == DType::I64)
        throw Error("tensor " + name + " has type " + dtypeName(t.dtype) + ", expected a float type");
    // Two readings of the same bytes; the switch below dereferences only the one that fits the
    // stored type.
    const auto* halves = reinterpret_cast<const uint16_t*>(t.data);
    const auto* floats = reinterpret_cast<const float*>(t.data);
    NormWeight weight;
    weight.values.resize(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        switch (t.dtype) {
        case DType::BF16: weight.values[i] = bf16ToFloat(halves[i]); break;
        case DType::F16: weight.values[i] = f16ToFloat(halves[i]); break;
        case DType::F32: weight.values[i] = floats[i]; break;
        case DType::U32:
        case DType::I64: break;  // refused above
        }
    }
    return weight;
}

}  // namespace

LlamaWeights LlamaWeights::bind(const WeightFiles& files, const ModelConfig& c)
{
    const int dim = c.hiddenSize;
    // With 32 query heads, 8 key/value heads and a head width of 128, qDim is 4096 and kvDim is
    // 1024.
    const int qDim = c.numHeads * c.headDim;
    const int kvDim = c.numKvHeads * c.headDim;
    LlamaWeights w;
    w.embedding = quantised(files, "model.embed_tokens", c.vocabSize, dim);
    for (int i = 0; i < c.numLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        LayerWeights l;
        l.attnNorm = norm(files, p + "input_layernorm.weight", dim);
        l.wq = quantised(files, p + "self_attn.q_proj", qDim, dim);
        l.wk = quantised(files, p + "self_attn.k_proj", kvDim, dim);
        l.wv = quantised(files, p + "self_attn.v_proj", kvDim, dim);
        // Shapes are (output, input), so this projection back to the model width has the two sizes
        // of wq swapped.
        l.wo = quantised(files, p + "self_attn.o_proj", dim, qDim);
        l.ffnNorm = norm(files, p + "post_attention_layernorm.weight", dim);
        l.wGate = quantised(files, p + "mlp.gate_proj", c.intermediateSize, dim);
        l.wUp = quantised(files, p + "mlp.up_proj", c.intermediateSize, dim);
        l.wDown = quantised(files, p + "mlp.down_proj", dim, c.intermediateSize);
        w.layers.push_back(l);
    }
    w.finalNorm = norm(files, "model.norm.weight", dim);
    // A tied model reuses the embedding's data and lm_head is not looked up, so its files may
    // leave that tensor out.
    if (c.tieWordEmbeddings) {
        w.output = w.embedding;
    } else {
        w.output = quantised(files, "lm_head", c.vocabSize, dim);
    }
    return w;
}

}  // namespace llm
