#include "llm/model/LlamaModel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/Error.h"
#include "llm/kernels/Half.h"
#include "llm/kernels/KernelTable.h"
#include "llm/kernels/SharedThreadPool.h"
#include "llm/kernels/ThreadPool.h"
#include "llm/model/KvCache.h"
#include "llm/model/LlamaWeights.h"
#include "llm/model/Scratch.h"
#include "llm/model/WeightFiles.h"

namespace llm {
namespace {

// MemAvailable of /proc/meminfo in bytes; 0 when unknown.
std::size_t availableMemory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::size_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:")
            return kb * 1024;
    return 0;
}

// Memory left to the rest of the system when the cache grows.
constexpr std::size_t kMemoryReserve = std::size_t(256) << 20;

// Inverse rotary frequencies theta^(-2i/d), with Llama 3's scaling: long wavelengths are
// slowed down by `factor`, short ones kept, and the band between blended smoothly.
std::vector<double> ropeFrequencies(const ModelConfig& c)
{
    std::vector<double> f(c.headDim / 2);
    for (int i = 0; i < c.headDim / 2; ++i) {
        double freq = std::pow(static_cast<double>(c.ropeTheta), -2.0 * i / c.headDim);
        if (c.hasRopeScaling) {
            const double oldContext = c.ropeOriginalMaxPositions;
            const double lowWavelen = oldContext / c.ropeLowFreqFactor;
            const double highWavelen = oldContext / c.ropeHighFreqFactor;
            const double wavelen = 2.0 * M_PI / freq;
            if (wavelen > lowWavelen) {
                freq /= c.ropeFactor;
            } else if (wavelen >= highWavelen) {
                const double smooth =
                    (oldContext / wavelen - c.ropeLowFreqFactor) / (c.ropeHighFreqFactor - c.ropeLowFreqFactor);
                freq = (1.0 - smooth) * freq / c.ropeFactor + smooth * freq;
            }
        }
        f[i] = freq;
    }
    return f;
}

// One row of a quantised matrix, dequantised: w = scale * q + bias.
void dequantizeRow(const QuantMatrix& m, int row, float* out)
{
    const int groups = m.groups();
    const uint32_t* words = m.rowWords(row);
    const uint16_t* scales = m.rowScales(row);
    const uint16_t* biases = m.rowBiases(row);
    for (int g = 0; g < groups; ++g) {
        const uint16_t s16 = scales[g];
        const uint16_t b16 = biases[g];
        const float s = m.scaleType == ScaleType::BF16 ? bf16ToFloat(s16) : f16ToFloat(s16);
        const float b = m.scaleType == ScaleType::BF16 ? bf16ToFloat(b16) : f16ToFloat(b16);
        for (int w = 0; w < QuantMatrix::kGroup / 8; ++w) {
            const uint32_t word = words[g * 8 + w];
            for (int k = 0; k < 8; ++k)
                out[g * QuantMatrix::kGroup + w * 8 + k] = s * static_cast<float>((word >> (4 * k)) & 0xf) + b;
        }
    }
}

// out = x / sqrt(mean(x^2) + eps) * weight
void rmsNorm(const float* x, const NormWeight& weight, float eps, int n, float* out)
{
    // Eight sums side by side: a single sum waits out an add's latency at every value (a row
    // of 3,072 took 3.6 us, as long as quantising it; now about half).
    constexpr int kSums = 8;
    double part[kSums] = {};
    int i = 0;
    for (; i + kSums <= n; i += kSums)
        for (int k = 0; k < kSums; ++k)
            part[k] += static_cast<double>(x[i + k]) * x[i + k];
    double ss = 0.0;
    for (double p : part)
        ss += p;
    for (; i < n; ++i)
        ss += static_cast<double>(x[i]) * x[i];
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / n + eps));
    for (int i = 0; i < n; ++i)
        out[i] = x[i] * inv * weight.values[i];
}

// Rotates the two halves of each head: (a, b) -> (a cos - b sin, a sin + b cos).
void rotateHalf(float* head, const float* cosines, const float* sines, int headDim)
{
    const int half = headDim / 2;
    for (int i = 0; i < half; ++i) {
        const float a = head[i], b = head[i + half];
        head[i] = a * cosines[i] - b * sines[i];
        head[i + half] = a * sines[i] + b * cosines[i];
    }
}

}  // namespace

LlamaModel::LlamaModel() = default;
LlamaModel::~LlamaModel() = default;

std::unique_ptr<LlamaModel> LlamaModel::load(const std::filesystem::path& modelDir, int threads)
{
    return load(modelDir, std::make_shared<SharedThreadPool>(threads));
}

std::unique_ptr<LlamaModel> LlamaModel::load(const std::filesystem::path& modelDir,
                                             std::shared_ptr<SharedThreadPool> threads)
{
    kernels();  // a bad ONDREL_KERNELS fails the load with its reason, before any work
    std::unique_ptr<LlamaModel> m(new LlamaModel);
    try {
        m->config_ = ModelConfig::fromFile(modelDir / "config.json");
    } catch (...) {
        rethrowWithContext("error loading the model configuration");
    }
    try {
        m->files_ = WeightFiles::open(modelDir);
        m->weights_ = std::make_unique<LlamaWeights>(LlamaWeights::bind(*m->files_, m->config_));
    } catch (...) {
        rethrowWithContext("error loading the model weights");
    }
    m->files_->prefetch();
    m->ropeFrequencies_ = ropeFrequencies(m->config_);
    m->threads_ = std::move(threads);
    m->scratch_ = std::make_unique<Scratch>();
    return m;
}

const ModelConfig& LlamaModel::config() const
{
    return config_;
}

int LlamaModel::threadCount() const
{
    return threads_->size();
}

std::size_t LlamaModel::weightBytes() const
{
    return files_->totalBytes();
}

namespace {

std::size_t matrixBytes(const QuantMatrix& m)
{
    // 4 bits per value, a scale and a bias of 16 bits per group
    return static_cast<std::size_t>(m.rows) * (m.cols / 2 + 2 * sizeof(uint16_t) * m.groups());
}

}  // namespace

std::size_t LlamaModel::bytesReadPerToken(std::size_t cachedPositions) const
{
    const LlamaWeights& w = *weights_;
    std::size_t bytes = matrixBytes(w.output) + matrixBytes(w.embedding) / static_cast<std::size_t>(w.embedding.rows);
    for (const LayerWeights& L : w.layers)
        bytes += matrixBytes(L.wq) + matrixBytes(L.wk) + matrixBytes(L.wv) + matrixBytes(L.wo) + matrixBytes(L.wGate) +
            matrixBytes(L.wUp) + matrixBytes(L.wDown);
    const std::size_t cachePerPosition =
        static_cast<std::size_t>(config_.numLayers) * config_.numKvHeads * config_.headDim * 2 * sizeof(uint16_t);
    return bytes + cachedPositions * cachePerPosition;
}

std::unique_ptr<InferenceState> LlamaModel::newState() const
{
    return std::unique_ptr<InferenceState>(
        new InferenceState(std::make_unique<KvCache>(config_.numLayers, config_.numKvHeads, config_.headDim)));
}

void LlamaModel::prepare(InferenceState& state, std::span<const int32_t> tokens, Pass pass) const
{
    if (tokens.empty())
        throw Error("there are no tokens to process");
    for (int32_t id : tokens)
        if (id < 0 || id >= config_.vocabSize)
            throw Error("token id " + std::to_string(id) + " is outside the vocabulary of " +
                        std::to_string(config_.vocabSize) + " tokens");
    const std::size_t total = state.position() + tokens.size();
    if (total > static_cast<std::size_t>(config_.maxPositionEmbeddings))
        throw Error("the conversation is too long for this model: it needs " + std::to_string(total) +
                    " tokens, but the model's context length is " + std::to_string(config_.maxPositionEmbeddings) +
                    " tokens");
    KvCache& cache = *state.cache_;
    const std::size_t more =
        cache.bytesFor(total) > cache.allocatedBytes() ? cache.bytesFor(total) - cache.allocatedBytes() : 0;
    const std::size_t available = more > 0 ? availableMemory() : 0;  // read only when the cache grows
    if (available > 0 && more + kMemoryReserve > available)
        throw Error("the conversation is too long for this computer's memory: " + std::to_string(total) +
                    " tokens need " + std::to_string((more >> 20) + 1) + " MB more for the model's cache, but only " +
                    std::to_string(available >> 20) + " MB are available");
    try {
        cache.reserve(total);
        const int n = static_cast<int>(std::min<std::size_t>(tokens.size(), kStepTokens));
        scratch_->ensure(config_, n, threads_->size(), cache.capacity(), KvCache::kBlock,
                         pass == Pass::generated && n <= kAttentionTogether ? n : 1);
    } catch (const std::bad_alloc&) {
        throw Error("the conversation is too long for this computer's memory: out of memory at " +
                    std::to_string(total) + " tokens");
    }
}

std::span<const float> LlamaModel::forward(InferenceState& state, std::span<const int32_t> tokens) const
{
    prepare(state, tokens);
    state.logits_.resize(config_.vocabSize);
    for (std::size_t i = 0; i < tokens.size(); i += kStepTokens) {
        const auto part = tokens.subspan(i, std::min<std::size_t>(kStepTokens, tokens.size() - i));
        const bool last = i + part.size() == tokens.size();
        step(state, part, Pass::prompt, last ? static_cast<int>(part.size()) - 1 : static_cast<int>(part.size()),
             state.logits_.data());
    }
    return state.logits_;
}

std::span<const float> LlamaModel::forwardAtLowestPriority(InferenceState& state,
                                                          std::span<const int32_t> tokens) const
{
    std::span<const float> logits;
    std::exception_ptr failure;
    std::thread caller([&] {
        ThreadPool::lowerThisThreadsPriority();
        try {
            logits = forward(state, tokens);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    caller.join();
    if (failure)
        std::rethrow_exception(failure);
    return logits;
}

std::vector<float> LlamaModel::forwardAll(InferenceState& state, std::span<const int32_t> tokens) const
{
    prepare(state, tokens);
    std::vector<float> logits(tokens.size() * static_cast<std::size_t>(config_.vocabSize));
    for (std::size_t i = 0; i < tokens.size(); i += kStepTokens) {
        const auto part = tokens.subspan(i, std::min<std::size_t>(kStepTokens, tokens.size() - i));
        step(state, part, Pass::prompt, 0, logits.data() + i * config_.vocabSize);
    }
    return logits;
}

double LlamaModel::extraTokenCost() const
{
    return &kernels() == avx512Kernels() ? 0.5 : 1.0;
}

std::span<const float> LlamaModel::forwardOne(InferenceState& state, int32_t token) const
{
    return forwardGenerated(state, std::span<const int32_t>(&token, 1));
}

std::span<const float> LlamaModel::forwardGenerated(InferenceState& state, std::span<const int32_t> tokens) const
{
    if (tokens.size() > static_cast<std::size_t>(kStepTokens))
        throw Error("at most " + std::to_string(kStepTokens) + " generated tokens go in one pass");
    prepare(state, tokens, Pass::generated);
    state.logits_.resize(tokens.size() * static_cast<std::size_t>(config_.vocabSize));
    step(state, tokens, Pass::generated, 0, state.logits_.data());
    return state.logits_;
}

void LlamaModel::matmul(std::initializer_list<MatJob> jobs) const
{
    const KernelTable& k = kernels();
    // The products' rows, matrix after matrix, in tiles of 16. Each thread walks a range of
    // its own front to back (ThreadPool::parallelRanges), so that its weights come in as one
    // stream, and the pieces it takes shrink as its range runs out, so that the threads
    // finish together. Pieces taken in turn from one list made each thread jump between
    // places in the matrix, and decoding slower (`ondrel-cli bench -p 0`, alternating runs;
    // figures in bench/FIGURES.md).
    constexpr int kTile = 16;
    auto tilesOf = [](const MatJob& j) -> int64_t { return (j.w->rows + kTile - 1) / kTile; };
    int64_t tiles = 0;
    for (const MatJob& j : jobs)
        tiles += tilesOf(j);
    pool_->parallelRanges(tiles, [&](int64_t begin, int64_t end) {
        int64_t first = 0;  // the first tile of j
        for (const MatJob& j : jobs) {
            const int64_t count = tilesOf(j);
            const int64_t b = std::max(begin, first), e = std::min(end, first + count);
            if (b < e)
                k.matmul(*j.w, *j.x, static_cast<int>((b - first) * kTile),
                         static_cast<int>(std::min<int64_t>(j.w->rows, (e - first) * kTile)), j.out, j.ld);
            first += count;
        }
    });
}

void LlamaModel::step(InferenceState& state, std::span<const int32_t> tokens, Pass pass, int firstLogit,
                      float* out) const
{
    // The shared threads are this step's alone until it ends (the sentence encoder takes turns).
    const SharedThreadPool::Lease lease = threads_->lease();
    pool_ = &lease.pool();
    const ModelConfig& c = config_;
    const LlamaWeights& w = *weights_;
    const KernelTable& kern = kernels();
    KvCache& cache = *state.cache_;
    Scratch& s = *scratch_;
    const int n = static_cast<int>(tokens.size());
    const std::size_t pos0 = cache.size();
    const int dim = c.hiddenSize, hd = c.headDim, ffn = c.intermediateSize;
    const int qDim = c.numHeads * hd, kvDim = c.numKvHeads * hd;
    const int group = c.numHeads / c.numKvHeads;
    const float attScale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int64_t rowChunk = n > 1 ? 4 : 1;
    // The cache stores keys transposed, so one cache line of a key dimension holds 32
    // positions: the keys are written 32 positions per task, or the threads would take
    // turns owning the same lines.
    constexpr int64_t kKeyLinePositions = 64 / sizeof(uint16_t);

    // x (n, dim): the embeddings of the tokens
    pool_->parallelFor(n, rowChunk, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
            dequantizeRow(w.embedding, tokens[t], s.x.data() + t * dim);
    });
    // rotary angles of positions pos0 .. pos0 + n - 1: (n, hd / 2)
    for (int t = 0; t < n; ++t)
        for (int i = 0; i < hd / 2; ++i) {
            const double angle = static_cast<double>(pos0 + t) * ropeFrequencies_[i];
            s.ropeCos[t * (hd / 2) + i] = static_cast<float>(std::cos(angle));
            s.ropeSin[t * (hd / 2) + i] = static_cast<float>(std::sin(angle));
        }

    // xq (n, dim) = int8(rmsnorm(x) * weight)
    // Every product takes two int8 digits per activation, a prompt's as a generated token's.
    // A prompt's products with one digit (half the integer work) moved its logits far from a
    // float64 evaluation of the same weights (`ondrel-cli perplexity --reference` on
    // SmolLM2-1.7B-Instruct's weights in 4 bits): a KL divergence, a share of differing top
    // tokens and a perplexity error many times those of two digits, which cost about a third of
    // the prompt's speed (`ondrel-cli bench -p 512 -n 0`; figures in bench/FIGURES.md). The
    // query, key and value products suffer most from one digit (the attention
    // sharpens their error), then the gate and up projections. ModelLogitsTest holds both
    // paths to the float64 evaluation on every kernel table.
    // A generated token's products read the pair layout, the fastest for one token. Prompt
    // rows always read the kernels' layout for many tokens, even when a step holds one: the
    // two layouts sum in different orders, and a prompt position must come out bit for bit
    // the same however the prompt was cut into steps, so that keys and values kept from an
    // earlier reply are exactly those a fresh run would compute.
    auto layout = [&](int) { return pass == Pass::generated ? ActivationLayout::Pairs : kern.tokensLayout; };
    auto normAndQuantize = [&](const NormWeight& weight, int rows, int firstRow) {
        s.xq.resize(rows, dim, layout(rows));
        pool_->parallelFor(rows, rowChunk, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float* xb = s.xb.data() + t * dim;
                rmsNorm(s.x.data() + (firstRow + t) * dim, weight, c.rmsNormEps, dim, xb);
                s.xq.quantizeRow(static_cast<int>(t), xb);
            }
        });
    };
    auto quantizeRows = [&](const std::vector<float>& src, int width) {
        s.xq.resize(n, width, layout(n));
        pool_->parallelFor(n, rowChunk, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                s.xq.quantizeRow(static_cast<int>(t), src.data() + t * width);
        });
    };
    auto addResidual = [&]() {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * dim; ++i)
            s.x[i] += s.proj[i];
    };

    for (int l = 0; l < c.numLayers; ++l) {
        // The cache's size moves only at the end of a step, so a step left here leaves no trace.
        if (state.cancelled())
            throw Cancelled();
        const LayerWeights& L = w.layers[l];

        // attention block
        normAndQuantize(L.attnNorm, n, 0);
        // q (n, qDim), k (n, kvDim), v (n, kvDim)
        matmul({{&L.wq, &s.xq, s.q.data(), static_cast<std::size_t>(qDim)},
                {&L.wk, &s.xq, s.k.data(), static_cast<std::size_t>(kvDim)},
                {&L.wv, &s.xq, s.v.data(), static_cast<std::size_t>(kvDim)}});
        // rotate q and k by their positions; append k and v to the cache. A task is one key/value
        // head (with its group of query heads) over up to 32 positions: a generated token's
        // 8 heads go to both threads (their scattered key writes are most of this work at depth;
        // `ondrel-cli bench -p 0 -d 4096`, figures in bench/FIGURES.md), a prompt's positions in
        // runs of 32.
        const int64_t positionRuns = (n + kKeyLinePositions - 1) / kKeyLinePositions;
        pool_->parallelFor(positionRuns * c.numKvHeads, 1, [&](int64_t begin, int64_t end, int thread) {
            uint16_t* key = s.keyHalves.data() + static_cast<std::size_t>(thread) * hd;
            for (int64_t item = begin; item < end; ++item) {
                const int h = static_cast<int>(item % c.numKvHeads);
                const int64_t t0 = item / c.numKvHeads * kKeyLinePositions;
                for (int64_t t = t0; t < std::min<int64_t>(n, t0 + kKeyLinePositions); ++t) {
                    const float* cs = s.ropeCos.data() + t * (hd / 2);
                    const float* sn = s.ropeSin.data() + t * (hd / 2);
                    for (int qh = h * group; qh < (h + 1) * group; ++qh)
                        rotateHalf(s.q.data() + t * qDim + qh * hd, cs, sn, hd);
                    float* k = s.k.data() + t * kvDim + h * hd;
                    rotateHalf(k, cs, sn, hd);
                    kern.toF16(k, key, hd);
                    cache.setKey(l, h, pos0 + t, key);
                    kern.toF16(s.v.data() + t * kvDim + h * hd, cache.value(l, h, pos0 + t), hd);
                }
            }
        });
        // att (n, qDim): causal attention of each query head over the positions up to its own;
        // the `group` query heads of one key/value head go together, so that each cached key
        // and value is read once for all of them. A prompt's tokens go in chunks (the tiled
        // entry converts the cache it reads once per chunk); a generated token reads each
        // cached key and value once whatever the entry, in the order of the definition.
        // A pass of a few generated tokens works out their scores together, each cached key read
        // once for all of them.
        const bool together = pass == Pass::generated && n > 1 && n <= kAttentionTogether;
        const int chunk = pass == Pass::prompt ? kAttentionChunk : together ? n : 1;
        const int chunks = (n + chunk - 1) / chunk;
        for (std::size_t b = 0; b * KvCache::kBlock < pos0 + n; ++b)
            for (int h = 0; h < c.numKvHeads; ++h) {
                s.keyBlocks[h * s.blocks + b] = cache.keysFrom(l, h, b * KvCache::kBlock);
                s.valueBlocks[h * s.blocks + b] = cache.value(l, h, b * KvCache::kBlock);
            }
        pool_->parallelFor(static_cast<int64_t>(chunks) * c.numKvHeads, 1, [&](int64_t begin, int64_t end, int thread) {
            for (int64_t item = begin; item < end; ++item) {
                const int t0 = static_cast<int>(item / c.numKvHeads) * chunk,
                          kvh = static_cast<int>(item % c.numKvHeads);
                const std::size_t offset =
                    static_cast<std::size_t>(t0) * qDim + static_cast<std::size_t>(kvh) * group * hd;
                AttentionArgs a{};
                a.q = s.q.data() + offset;
                a.out = s.att.data() + offset;
                a.stride = static_cast<std::size_t>(qDim);
                a.tokens = std::min(chunk, n - t0);
                a.heads = group;
                a.headDim = hd;
                a.firstPosition = pos0 + t0;
                a.keyBlocks = s.keyBlocks.data() + kvh * s.blocks;
                a.valueBlocks = s.valueBlocks.data() + kvh * s.blocks;
                a.blockSize = KvCache::kBlock;
                a.scale = attScale;
                a.scores = s.scores[thread].data();
                if (pass == Pass::prompt)
                    kern.attention(a);
                else if (together)
                    attentionTogether(kern, a);
                else
                    attentionPerQuery(kern, a);
            }
        });
        // x += o_proj(att)
        quantizeRows(s.att, qDim);
        matmul({{&L.wo, &s.xq, s.proj.data(), static_cast<std::size_t>(dim)}});
        addResidual();

        // MLP block: x += down(silu(gate(xb)) * up(xb))
        normAndQuantize(L.ffnNorm, n, 0);
        matmul({{&L.wGate, &s.xq, s.gate.data(), static_cast<std::size_t>(ffn)},
                {&L.wUp, &s.xq, s.up.data(), static_cast<std::size_t>(ffn)}});
        // row by row: a kernel's tail may round differently, and a row must not depend on the
        // rows beside it
        pool_->parallelFor(n, rowChunk, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                kern.swiglu(s.gate.data() + t * ffn, s.up.data() + t * ffn, static_cast<std::size_t>(ffn));
        });
        quantizeRows(s.gate, ffn);
        matmul({{&L.wDown, &s.xq, s.proj.data(), static_cast<std::size_t>(dim)}});
        addResidual();
    }
    state.append(tokens, pass == Pass::prompt);

    // logits (n - firstLogit, vocab) = output(rmsnorm(x)) of the rows asked for
    if (firstLogit < n) {
        normAndQuantize(w.finalNorm, n - firstLogit, firstLogit);
        matmul({{&w.output, &s.xq, out, static_cast<std::size_t>(c.vocabSize)}});
    }
}

}  // namespace llm
