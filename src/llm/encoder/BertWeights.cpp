/*
 * Turns the tensors of a BERT weight file into the matrices, vectors and tables the forward pass
 * uses. BertWeights::read walks the model in a fixed order through one Reader, which looks a
 * tensor up, checks it, gives its values as floats and then copies, keeps or packs them. One hash
 * runs through all these reads, so another order gives another fingerprint for the same weights.
 * Float32 embedding tables stay pointers into the file's data, so the WeightFiles must outlive the
 * result.
 */
#include "llm/encoder/BertWeights.h"

#include "llm/Error.h"
#include "llm/kernels/Half.h"
#include "llm/model/WeightFiles.h"

#include <cstring>

namespace llm {

namespace {

std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

class Reader {
public:
    Reader(const WeightFiles& files, uint64_t& fingerprint)
        : files_(files)
        , hash_(fingerprint)
    {
        // Decided once, from one tensor, and then put before every name asked for, so a file that
        // mixes both spellings fails in tensor().
        prefix_ = files.find("bert.embeddings.word_embeddings.weight") ? "bert." : "";
    }

    const TensorView& tensor(const std::string& name, std::initializer_list<int64_t> shape) const
    {
        const TensorView* t = files_.find(prefix_ + name);
        if (!t)
            throw Error("the weights have no tensor " + prefix_ + name);
        // The match must be exact, since callers take their element counts from the config and
        // read that many values.
        if (t->shape != std::vector<int64_t>(shape))
            throw Error("tensor " + prefix_ + name + " has the shape " + shapeText(t->shape) + ", expected " +
                        shapeText(std::vector<int64_t>(shape)));
        // floats() takes whatever is neither float32 nor bfloat16 for float16, so other types have
        // to stop here.
        if (t->dtype != DType::F32 && t->dtype != DType::F16 && t->dtype != DType::BF16)
            throw Error("tensor " + prefix_ + name + " has the type " + dtypeName(t->dtype) + ", expected a float type");
        return *t;
    }

    // The values as floats: in place when they are float32, else converted into `owned`.
    const float* floats(const TensorView& t, std::vector<float>& owned)
    {
        const std::size_t n = t.bytes / dtypeSize(t.dtype);
        const float* values;
        if (t.dtype == DType::F32) {
            values = reinterpret_cast<const float*>(t.data);
        } else {
            // The result then points into `owned`, which the caller has to keep for as long as it
            // uses the pointer.
            owned.resize(n);
            const auto* halves = reinterpret_cast<const uint16_t*>(t.data);
            for (std::size_t i = 0; i < n; ++i)
                owned[i] = t.dtype == DType::BF16 ? bf16ToFloat(halves[i]) : f16ToFloat(halves[i]);
            values = owned.data();
        }
        // One multiply per value: the 22 million of a small encoder take some 20 ms.
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t bits;
            // The bits hashed are those of the float after conversion, so a half-precision file
            // and its float32 copy give the same fingerprint.
            std::memcpy(&bits, values + i, sizeof bits);
            hash_ = (hash_ ^ bits) * 0x100000001b3ull;
        }
        return values;
    }

    std::vector<float> vector(const std::string& name, int size)
    {
        std::vector<float> owned;
        const float* values = floats(tensor(name, {size}), owned);
        return std::vector<float>(values, values + size);
    }

    // `values` may point into the table's own `owned`. Moving a table keeps that buffer and the
    // pointer valid; a copy would still point into the buffer of the table it came from.
    FloatTable table(const std::string& name, int rows, int cols)
    {
        FloatTable t;
        t.values = floats(tensor(name, {rows, cols}), t.owned);
        t.rows = rows;
        t.cols = cols;
        return t;
    }

    // A linear layer's weight (out, in) packed as the right-hand side of x . W^T.
    void linear(const std::string& name, int out, int in, PackedF32Matrix& into)
    {
        std::vector<float> owned;
        into.packRows(floats(tensor(name, {out, in}), owned), in, out, in);
    }

private:
    const WeightFiles& files_;
    uint64_t& hash_;
    std::string prefix_;
};

}  // namespace

BertWeights BertWeights::read(const WeightFiles& files, const BertConfig& c, uint64_t& fingerprint)
{
    // Set before the first read, so nothing the caller left in it counts and the same weights give
    // the same value at every load.
    fingerprint = 0xcbf29ce484222325ull;
    Reader r(files, fingerprint);
    const int h = c.hiddenSize;
    BertWeights w;
    w.words = r.table("embeddings.word_embeddings.weight", c.vocabSize, h);
    w.positions = r.table("embeddings.position_embeddings.weight", c.maxPositions, h);
    w.types = r.table("embeddings.token_type_embeddings.weight", c.typeVocabSize, h);
    w.embeddingNorm = r.vector("embeddings.LayerNorm.weight", h);
    w.embeddingNormBias = r.vector("embeddings.LayerNorm.bias", h);
    w.layers.resize(static_cast<std::size_t>(c.numLayers));
    for (int l = 0; l < c.numLayers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        BertLayerWeights& layer = w.layers[static_cast<std::size_t>(l)];
        // The three projections of the attention as one matrix of 3 hidden rows.
        std::vector<float> qkv(static_cast<std::size_t>(3) * h * h);
        // Weights and biases are stacked in the same order, so row i of the matrix belongs to bias
        // i. With hidden 384 the key's rows start at float 1 * 384 * 384 = 147456 and its biases
        // at 384.
        for (int part = 0; part < 3; ++part) {
            static constexpr const char* kParts[] = {"query", "key", "value"};
            const std::string name = p + "attention.self." + kParts[part];
            std::vector<float> owned;
            const float* values = r.floats(r.tensor(name + ".weight", {h, h}), owned);
            std::memcpy(qkv.data() + static_cast<std::size_t>(part) * h * h, values, sizeof(float) * h * h);
            const std::vector<float> bias = r.vector(name + ".bias", h);
            layer.qkvBias.insert(layer.qkvBias.end(), bias.begin(), bias.end());
        }
        layer.qkv.packRows(qkv.data(), h, 3 * h, h);
        r.linear(p + "attention.output.dense.weight", h, h, layer.attentionOut);
        layer.attentionOutBias = r.vector(p + "attention.output.dense.bias", h);
        layer.attentionNorm = r.vector(p + "attention.output.LayerNorm.weight", h);
        layer.attentionNormBias = r.vector(p + "attention.output.LayerNorm.bias", h);
        // Shapes are given as (out, in): this layer has intermediateSize rows, the one leading
        // back below has hiddenSize rows.
        r.linear(p + "intermediate.dense.weight", c.intermediateSize, h, layer.intermediate);
        layer.intermediateBias = r.vector(p + "intermediate.dense.bias", c.intermediateSize);
        r.linear(p + "output.dense.weight", h, c.intermediateSize, layer.output);
        layer.outputBias = r.vector(p + "output.dense.bias", h);
        layer.outputNorm = r.vector(p + "output.LayerNorm.weight", h);
        layer.outputNormBias = r.vector(p + "output.LayerNorm.bias", h);
    }
    return w;
}

}  // namespace llm
