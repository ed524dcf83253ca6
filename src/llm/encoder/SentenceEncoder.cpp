/*
 * Loads a sentence-transformers folder and turns texts into vectors with it. load() reads the
 * module list first, to find where the transformer and the pooling lie, then their settings, and
 * last the tokenizer and the model, whose config caps the input length and fixes the dimension.
 * Hashes taken along the way end up in the identity. embed() puts the prompt before the text,
 * tokenizes, runs the model and pools the token states into one vector, using what load() and
 * setPrompts() left in the members.
 */
#include "llm/encoder/SentenceEncoder.h"

#include "llm/Error.h"
#include "llm/ModelFile.h"
#include "llm/encoder/BertModel.h"
#include "llm/kernels/SharedThreadPool.h"
#include "llm/tokenizer/BertText.h"
#include "llm/tokenizer/WordPiece.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace llm {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json readJson(const fs::path& file)
{
    try {
        return json::parse(modelfile::read(file, modelfile::kMaxSmallFileBytes));
    } catch (const json::exception& e) {
        throw Error("error reading " + file.string() + ": " + e.what());
    }
}

bool endsWith(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A missing key, or a value of another type, counts as false rather than as an error.
bool flag(const json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Goes on from `h`, so calls can be chained to hash several pieces as if they were one string.
uint64_t hashBytes(uint64_t h, std::string_view bytes)
{
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

SentenceEncoder::SentenceEncoder() = default;
SentenceEncoder::~SentenceEncoder() = default;

int SentenceEncoder::threadCount() const
{
    return threads_->size();
}

std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const fs::path& folder, int threads)
{
    return load(folder, std::make_shared<SharedThreadPool>(threads));
}

std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const fs::path& folder,
                                                       std::shared_ptr<SharedThreadPool> threads)
{
    std::unique_ptr<SentenceEncoder> e(new SentenceEncoder());
    fs::path transformer, pooling;
    bool normalize = false;
    const fs::path modulesFile = folder / "modules.json";
    const json modules = readJson(modulesFile);
    if (!modules.is_array())
        throw Error(modulesFile.string() + " is not a list of modules");
    // The order is enforced by what has been found so far: a Pooling before its Transformer, or a
    // second Transformer, falls through to the error. An entry without a type does too, as text()
    // then gives an empty string.
    for (const json& module : modules) {
        const std::string type = text(module, "type"), path = text(module, "path");
        if (endsWith(type, ".Transformer") && transformer.empty())
            transformer = folder / path;
        else if (endsWith(type, ".Pooling") && pooling.empty() && !transformer.empty())
            pooling = folder / path;
        else if (endsWith(type, ".Normalize") && !pooling.empty())
            normalize = true;
        else
            throw Error(modulesFile.string() + " lists the module \"" + type +
                        "\", which this encoder does not run (only a Transformer, a Pooling and a Normalize, in "
                        "this order)");
    }
    if (pooling.empty())
        throw Error(modulesFile.string() + " lists no Transformer followed by a Pooling module");
    e->normalize_ = normalize;

    uint64_t settings = 0xcbf29ce484222325ull;
    const fs::path poolingFile = pooling / "config.json";
    const json poolingConfig = readJson(poolingFile);
    settings = hashBytes(settings, poolingConfig.dump());
    // Clears the member's default of mean, so that an unknown mode name, or no flag set, ends in
    // the error below.
    e->pooling_ = 0;
    // A named mode takes precedence and picks one pooling; the flags are read only without it, and
    // several of them may be set at once.
    if (const std::string mode = text(poolingConfig, "pooling_mode"); !mode.empty()) {
        static const std::pair<const char*, unsigned> kModes[] = {
            {"cls", cls},         {"max", max}, {"mean", mean}, {"mean_sqrt_len_tokens", meanSqrtLength},
            {"weightedmean", weightedMean}, {"lasttoken", lastToken}};
        for (const auto& [name, bit] : kModes)
            if (mode == name)
                e->pooling_ = bit;
    } else {
        e->pooling_ = (flag(poolingConfig, "pooling_mode_cls_token") ? cls : 0) |
            (flag(poolingConfig, "pooling_mode_max_tokens") ? max : 0) |
            (flag(poolingConfig, "pooling_mode_mean_tokens") ? mean : 0) |
            (flag(poolingConfig, "pooling_mode_mean_sqrt_len_tokens") ? meanSqrtLength : 0) |
            (flag(poolingConfig, "pooling_mode_weightedmean_tokens") ? weightedMean : 0) |
            (flag(poolingConfig, "pooling_mode_lasttoken") ? lastToken : 0);
    }
    if (e->pooling_ == 0)
        throw Error(poolingFile.string() + " names no pooling this encoder knows");
    if (const auto it = poolingConfig.find("include_prompt"); it != poolingConfig.end() && it->is_boolean())
        e->includePrompt_ = it->get<bool>();

    if (const fs::path file = transformer / "sentence_bert_config.json"; fs::exists(file)) {
        const json config = readJson(file);
        settings = hashBytes(settings, config.dump());
        // A null or negative value leaves the default. The least is 2, room for the classification
        // and separator tokens.
        if (const auto it = config.find("max_seq_length"); it != config.end() && it->is_number_unsigned())
            e->maxTokens_ = std::max<std::size_t>(2, it->get<std::size_t>());
        e->lowercase_ = flag(config, "do_lower_case");
    }
    if (const fs::path file = folder / "config_sentence_transformers.json"; fs::exists(file)) {
        const json config = readJson(file);
        const auto prompts = config.find("prompts");
        if (prompts != config.end() && prompts->is_object()) {
            // The default prompt stands in only where there is no entry under the role's own name;
            // an empty entry there still counts as given.
            const std::string fallback = text(*prompts, text(config, "default_prompt_name").c_str());
            e->queryPrompt_ = prompts->contains("query") ? text(*prompts, "query") : fallback;
            e->documentPrompt_ = prompts->contains("document") ? text(*prompts, "document")
                : prompts->contains("passage")                 ? text(*prompts, "passage")
                                                               : fallback;
            settings = hashBytes(settings, prompts->dump());
        }
    }

    // The model keeps a reference to these threads, so the encoder must hold them before it loads
    // the model. model_ is declared after threads_ and is therefore destroyed first.
    e->threads_ = std::move(threads);
    e->tokenizer_ = WordPiece::load(transformer / "tokenizer.json");
    settings = hashBytes(settings, modelfile::read(transformer / "tokenizer.json", modelfile::kMaxTokenizerBytes));
    e->model_ = BertModel::load(transformer, *e->threads_);
    const int hidden = e->model_->config().hiddenSize;
    // BertModel::forward throws for more tokens than the model has positions, so texts have to be
    // cut at or below that.
    e->maxTokens_ = std::min<std::size_t>(e->maxTokens_, static_cast<std::size_t>(e->model_->config().maxPositions));
    // Each pooling bit adds one stretch of hidden values: cls with mean is 1 | 4 = 5, two bits, so
    // hidden 384 gives 768.
    e->dimension_ = static_cast<std::size_t>(hidden) * static_cast<std::size_t>(__builtin_popcount(e->pooling_));

    const fs::path absolute = fs::absolute(folder).lexically_normal();
    std::string name = absolute.filename().string();
    if (name.empty())
        name = absolute.parent_path().filename().string();
    else if (absolute.has_parent_path() && !absolute.parent_path().filename().empty())
        name = absolute.parent_path().filename().string() + "/" + name;
    char tail[64];
    // normalize_ takes bit 0 and maxTokens_ starts at bit 1, so these two cannot cancel each other
    // out.
    std::snprintf(tail, sizeof tail, " %zu %016llx", e->dimension_,
                  static_cast<unsigned long long>(settings ^ (e->model_->fingerprint() * 0x9e3779b97f4a7c15ull) ^
                                                  (e->normalize_ ? 1 : 0) ^ (e->maxTokens_ << 1)));
    e->identity_ = name + tail;
    return e;
}

// embed() reads the prompts without a lock, so they must be set before other threads use the
// encoder.
void SentenceEncoder::setPrompts(const std::string& query, const std::string& document)
{
    queryPrompt_ = query;
    documentPrompt_ = document;
    // The line break keeps the two apart: "a" with "bc" would otherwise hash like "ab" with "c".
    identity_ += " prompts " + std::to_string(hashBytes(hashBytes(0xcbf29ce484222325ull, query), "\n" + document));
}

std::vector<int32_t> SentenceEncoder::tokens(std::string_view text, Role role) const
{
    const std::string& prefix = prompt(role);
    std::string input;
    input.reserve(prefix.size() + text.size());
    input.append(prefix).append(text);
    // Runs over prompt and text together, so the prompt is lower-cased too.
    if (lowercase_) {
        const BertText lower{false, false, false, true};
        input = lower.normalize(input);
    }
    return tokenizer_->encode(input, maxTokens_);
}

std::vector<float> SentenceEncoder::embed(std::string_view text, Role role) const
{
    const std::vector<int32_t> ids = tokens(text, role);
    const std::vector<float> states = model_->forward(ids);
    const std::size_t n = ids.size(), h = static_cast<std::size_t>(model_->config().hiddenSize);
    // The prompt's tokens (with the classification token before them) are left out of the
    // pooling when the model asks for it.
    std::size_t first = 0;
    // A prompt of 3 pieces gives first = 4. A long prompt may fill the whole cut input, so `first`
    // stops at n; `counted` is then 0, which the poolings below have to cope with.
    if (!includePrompt_ && !prompt(role).empty())
        first = std::min(n, tokenizer_->pieces(prompt(role)).size() + 1);
    const std::size_t counted = n - first;
    auto state = [&](std::size_t t, std::size_t i) { return static_cast<double>(states[t * h + i]); };

    std::vector<double> pooled;
    pooled.reserve(dimension_);
    if (pooling_ & cls)
        for (std::size_t i = 0; i < h; ++i)
            pooled.push_back(state(0, i));
    if (pooling_ & max)
        for (std::size_t i = 0; i < h; ++i) {
            // Minus infinity lets any state win. With nothing counted the value stays finite, as
            // an infinite one would become NaN when normalised.
            double top = counted ? -INFINITY : -1e9;
            for (std::size_t t = first; t < n; ++t)
                top = std::max(top, state(t, i));
            pooled.push_back(top);
        }
    if (pooling_ & (mean | meanSqrtLength)) {
        std::vector<double> sum(h, 0.0);
        for (std::size_t t = first; t < n; ++t)
            for (std::size_t i = 0; i < h; ++i)
                sum[i] += state(t, i);
        // With no token counted the sums are zero, and this floor makes the result 0 instead of 0
        // / 0.
        const double count = std::max<double>(static_cast<double>(counted), 1e-9);
        if (pooling_ & mean)
            for (double s : sum)
                pooled.push_back(s / count);
        if (pooling_ & meanSqrtLength)
            for (double s : sum)
                pooled.push_back(s / std::sqrt(count));
    }
    if (pooling_ & weightedMean) {
        std::vector<double> sum(h, 0.0);
        double weights = 0.0;
        for (std::size_t t = first; t < n; ++t) {
            // The weight is the token's place in the whole input, prompt included: with first = 2
            // and n = 4 the weights are 3 and 4, and the sum is divided by 7.
            weights += static_cast<double>(t + 1);
            for (std::size_t i = 0; i < h; ++i)
                sum[i] += static_cast<double>(t + 1) * state(t, i);
        }
        for (double s : sum)
            pooled.push_back(s / std::max(weights, 1e-9));
    }
    // n is at least 1 here, as forward() throws for no tokens.
    if (pooling_ & lastToken)
        for (std::size_t i = 0; i < h; ++i)
            pooled.push_back(state(n - 1, i));

    double scale = 1.0;
    if (normalize_) {
        double norm = 0.0;
        for (double v : pooled)
            norm += v * v;
        // The floor keeps an all-zero vector at zero instead of dividing by zero.
        scale = 1.0 / std::max(std::sqrt(norm), 1e-12);
    }
    std::vector<float> vector(pooled.size());
    for (std::size_t i = 0; i < pooled.size(); ++i)
        vector[i] = static_cast<float>(pooled[i] * scale);
    return vector;
}

}  // namespace llm
