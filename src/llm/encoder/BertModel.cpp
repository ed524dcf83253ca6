/*
 * Runs a BERT encoder on the CPU, from token ids to one hidden vector for each token. load reads
 * the config and the weights; forward then checks the ids, leases the shared threads, sums the
 * embeddings and passes one buffer, x, through the layers. In each layer product does the matrix
 * multiplications, attention mixes the tokens, and addAndNormalize adds the result back into x and
 * normalises it. The scratch buffers belong to the call, and the model's weights are only read.
 */
#include "llm/encoder/BertModel.h"

#include "llm/Error.h"
#include "llm/encoder/BertWeights.h"
#include "llm/kernels/KernelTable.h"
#include "llm/kernels/SharedThreadPool.h"
#include "llm/kernels/ThreadPool.h"
#include "llm/model/WeightFiles.h"

#include <algorithm>
#include <cmath>

namespace llm {

namespace {

// Columns of one product task: two panels, the AVX-512 tile's width.
constexpr int kTaskColumns = 2 * PackedF32::kPanel;

// x = layer norm of (x + add) over each row of `width` values, in double precision.
void addAndNormalize(float* x, const float* add, int rows, int width, const std::vector<float>& weight,
                     const std::vector<float>& bias, float eps)
{
    for (int t = 0; t < rows; ++t) {
        float* row = x + static_cast<std::size_t>(t) * width;
        // A null add means normalising alone, as forward does for the embeddings.
        if (add) {
            const float* a = add + static_cast<std::size_t>(t) * width;
            for (int i = 0; i < width; ++i)
                row[i] += a[i];
        }
        double mean = 0.0;
        for (int i = 0; i < width; ++i)
            mean += row[i];
        mean /= width;
        double variance = 0.0;
        for (int i = 0; i < width; ++i)
            variance += (row[i] - mean) * (row[i] - mean);
        variance /= width;
        // With eps inside the root the scale stays finite for a row of equal values: its variance
        // is 0, each difference from the mean is 0, and the output is simply the bias.
        const double scale = 1.0 / std::sqrt(variance + eps);
        for (int i = 0; i < width; ++i)
            row[i] = static_cast<float>((row[i] - mean) * scale) * weight[i] + bias[i];
    }
}

}  // namespace

BertModel::BertModel(const BertConfig& config, SharedThreadPool& threads)
    : config_(config)
    , threads_(threads)
{ }

// Defined here, where BertWeights is a complete type, which a unique_ptr needs in order to delete
// it.
BertModel::~BertModel() = default;

std::unique_ptr<BertModel> BertModel::load(const std::filesystem::path& modelDir, SharedThreadPool& threads)
{
    const BertConfig config = BertConfig::fromFile(modelDir / "config.json");
    std::unique_ptr<BertModel> model(new BertModel(config, threads));
    // Mapped: the packed copies of the matrices are what the products read, and of the
    // embedding tables only the rows of the tokens seen are ever touched.
    model->files_ = WeightFiles::open(modelDir, SafetensorsFile::Residence::Mapped);
    try {
        model->weights_ = std::make_unique<BertWeights>(BertWeights::read(*model->files_, config, model->fingerprint_));
    } catch (const Error&) {
        rethrowWithContext("error loading the encoder's weights from " + modelDir.string());
    }
    return model;
}

std::size_t BertModel::weightBytes() const
{
    const BertConfig& c = config_;
    const std::size_t h = c.hiddenSize;
    // The joint query, key and value matrix has 3 * h * h values and the attention output h * h;
    // the two feed-forward matrices have h * intermediateSize each. For h = 384 and an inner size
    // of 1536 that is 589,824 + 1,179,648 = 1,769,472 floats a layer. Norms and biases are left
    // out of the count.
    const std::size_t perLayer = 4 * h * h + 2 * h * c.intermediateSize;
    return sizeof(float) * (perLayer * c.numLayers + (c.vocabSize + c.maxPositions + c.typeVocabSize) * h);
}

// Computes out = a * b + bias, with the rows of a and out stored without gaps. The work is split
// by columns of b: each task fills its own band of columns in every row of out, so the tasks never
// write the same value.
void BertModel::product(ThreadPool& pool, const float* a, int rows, const PackedF32Matrix& b, const float* bias,
                        float* out) const
{
    const KernelTable& k = kernels();
    const PackedF32 view = b.view();
    const int cols = b.cols();
    pool.parallelFor((cols + kTaskColumns - 1) / kTaskColumns, 1, [&](int64_t begin, int64_t end) {
        const int from = static_cast<int>(begin) * kTaskColumns;
        // The task count is rounded up, so the last band may be narrower and must stop at cols.
        const int to = std::min(cols, static_cast<int>(end) * kTaskColumns);
        k.productF32(a, view.depth, rows, view, from, to, bias, out, static_cast<std::size_t>(cols));
    });
}

void BertModel::attention(ThreadPool& pool, const float* qkv, int tokens, float* context) const
{
    const KernelTable& k = kernels();
    const int h = config_.hiddenSize, dh = config_.headDim();
    // Each row of qkv holds a token's query, key and value side by side, h values each. With h =
    // 384 and heads of 32, head 2 finds its query at 64, its key at 448 and its value at 832.
    const std::size_t rowStride = static_cast<std::size_t>(3) * h;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    struct Scratch {
        PackedF32Matrix keys, values;
        std::vector<float> scores;
    };
    // One scratch for each thread, picked by the thread's index, so heads running at once share
    // nothing, and the buffers are reused from head to head.
    std::vector<Scratch> scratch(static_cast<std::size_t>(pool.size()));
    pool.parallelFor(config_.numHeads, 1, [&](int64_t begin, int64_t end, int thread) {
        Scratch& s = scratch[static_cast<std::size_t>(thread)];
        s.scores.resize(static_cast<std::size_t>(tokens) * tokens);
        for (int64_t head = begin; head < end; ++head) {
            const float* q = qkv + head * dh;
            // Packing the keys by rows makes each token's key a column of the product, which
            // yields q . k^T without a separate transpose; the values are packed by columns for a
            // plain product.
            s.keys.packRows(q + h, rowStride, tokens, dh);
            s.values.packColumns(q + 2 * h, rowStride, tokens, dh);
            // scores (tokens, tokens) = q . k^T, scaled, each row a softmax
            k.productF32(q, rowStride, tokens, s.keys.view(), 0, tokens, nullptr, s.scores.data(), tokens);
            for (int t = 0; t < tokens; ++t) {
                float* row = s.scores.data() + static_cast<std::size_t>(t) * tokens;
                for (int j = 0; j < tokens; ++j)
                    row[j] *= scale;
                // No mask is applied before the softmax, so each token attends to all tokens,
                // itself and later ones included.
                k.softmax(row, tokens);
            }
            // the head's context (tokens, dh) = scores . v
            k.productF32(s.scores.data(), tokens, tokens, s.values.view(), 0, dh, nullptr, context + head * dh, h);
        }
    });
}

std::vector<float> BertModel::forward(std::span<const int32_t> tokens) const
{
    const BertConfig& c = config_;
    const int n = static_cast<int>(tokens.size()), h = c.hiddenSize, inner = c.intermediateSize;
    if (tokens.empty())
        throw Error("the encoder was given no tokens");
    // Positions index the position table by row, so the length is bounded by that table, just as
    // the ids below are bounded by the word table. All of these checks run before the threads are
    // leased.
    if (tokens.size() > static_cast<std::size_t>(c.maxPositions))
        throw Error("the encoder reads at most " + std::to_string(c.maxPositions) + " tokens, not " +
                    std::to_string(tokens.size()));
    for (int32_t id : tokens)
        if (id < 0 || id >= c.vocabSize)
            throw Error("token id " + std::to_string(id) + " is outside the encoder's vocabulary of " +
                        std::to_string(c.vocabSize));

    // The shared threads are this forward's alone until it ends (the language model takes turns).
    const SharedThreadPool::Lease lease = threads_.lease();
    ThreadPool& pool = lease.pool();
    const BertWeights& w = *weights_;
    const std::size_t cells = static_cast<std::size_t>(n) * h;
    std::vector<float> x(cells);  // (tokens, hidden)
    for (int t = 0; t < n; ++t) {
        // Row 0 of the type table is used throughout: the whole input counts as a single segment.
        const float *word = w.words.row(tokens[t]), *position = w.positions.row(t), *type = w.types.row(0);
        float* row = x.data() + static_cast<std::size_t>(t) * h;
        for (int i = 0; i < h; ++i)
            row[i] = word[i] + position[i] + type[i];
    }
    addAndNormalize(x.data(), nullptr, n, h, w.embeddingNorm, w.embeddingNormBias, c.layerNormEps);

    // Sized once and overwritten by each layer, so the depth of the model adds no memory here.
    std::vector<float> qkv(3 * cells), context(cells), projected(cells);
    std::vector<float> intermediate(static_cast<std::size_t>(n) * inner);
    const KernelTable& k = kernels();
    for (const BertLayerWeights& layer : w.layers) {
        product(pool, x.data(), n, layer.qkv, layer.qkvBias.data(), qkv.data());
        attention(pool, qkv.data(), n, context.data());
        product(pool, context.data(), n, layer.attentionOut, layer.attentionOutBias.data(), projected.data());
        // x still holds the layer's input at this point, since the products wrote to other
        // buffers; that is what makes the addition a residual one. The norm follows the addition,
        // and the feed-forward half below reads the normalised x.
        addAndNormalize(x.data(), projected.data(), n, h, layer.attentionNorm, layer.attentionNormBias,
                        c.layerNormEps);
        product(pool, x.data(), n, layer.intermediate, layer.intermediateBias.data(), intermediate.data());
        // GELU works on each value alone, so the rows can be divided among the threads in any way.
        pool.parallelFor(n, 16, [&](int64_t begin, int64_t end) {
            k.gelu(intermediate.data() + begin * inner, static_cast<std::size_t>(end - begin) * inner);
        });
        product(pool, intermediate.data(), n, layer.output, layer.outputBias.data(), projected.data());
        addAndNormalize(x.data(), projected.data(), n, h, layer.outputNorm, layer.outputNormBias, c.layerNormEps);
    }
    // The last layer's states for all tokens, n * h values row by row, without pooling.
    return x;
}

}  // namespace llm
