// ondrel-cli perplexity: how well the runtime predicts a text, and with reference logits (from
// an independent evaluation of the same weights) how far its next-token distributions are
// from the reference's, on both ways the runtime computes a token: the prompt's steps and
// the one-token products of generation.
#include "NumberChecks.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/Error.h"
#include "llm/model/LlamaModel.h"
#include "llm/tokenizer/Tokenizer.h"

namespace {

// CLI11 writes the parsed values straight into these fields, so the defaults here are what an
// option left out gives. An empty reference means no comparison.
struct PerplexityOptions {
    std::string model;
    std::string text;
    std::string reference;
    std::string path = "both";
    bool bos = false;
    int threads = 0;
};

// log-softmax of one row, in double.
std::vector<double> logProbabilities(std::span<const float> logits)
{
    // Taking the largest logit out first keeps exp from overflowing: its own term becomes exp(0) =
    // 1, so the sum is at least 1 and its log is finite. For logits 1000 and 999 the sum is
    // 1.3679, logSum is 1000.3133, and the results are -0.3133 and -1.3133.
    const double top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (float v : logits)
        sum += std::exp(v - top);
    const double logSum = top + std::log(sum);
    std::vector<double> out(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i)
        out[i] = logits[i] - logSum;
    return out;
}

std::size_t argmax(std::span<const float> row)
{
    // max_element gives the first of equal maxima, so a tie goes to the lowest token id, in our
    // row and in the reference's alike.
    return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// The figures of one path, position by position.
class Scores {
public:
    // Takes the row computed after one token, and the token that really follows it. The last
    // position has no next token: it adds nothing to the perplexities but still counts for the KL
    // figures and the top token, so with a reference kl_ ends up one longer than the number of
    // predicted tokens.
    void add(std::span<const float> ours, const float* reference, std::optional<int32_t> next)
    {
        const std::vector<double> p = logProbabilities(ours);
        if (next)
            nll_ += -p[static_cast<std::size_t>(*next)];
        if (!reference)
            return;
        // The bare pointer carries no length. The row is taken to be as long as ours, which holds
        // because readReference accepts only a file of exactly tokens x vocab floats.
        const std::span<const float> refRow(reference, ours.size());
        const std::vector<double> q = logProbabilities(refRow);
        if (next)
            refNll_ += -q[static_cast<std::size_t>(*next)];
        // Summed in nats over the whole vocabulary. With the reference at 0.5 and 0.5 and ours at
        // 0.25 and 0.75 it is 0.5 ln 2 + 0.5 ln 0.6667 = 0.1438.
        double kl = 0;  // KL(reference || ours)
        for (std::size_t i = 0; i < q.size(); ++i)
            kl += std::exp(q[i]) * (q[i] - p[i]);
        // KL is never negative in exact arithmetic, but rounding can leave a tiny negative sum for
        // nearly equal rows.
        kl_.push_back(std::max(kl, 0.0));
        sameTop_ += argmax(ours) == argmax(refRow);
    }

    // predicted is the divisor of both perplexities and must not be 0; runPerplexity sees to that
    // by refusing texts of fewer than two tokens.
    void print(const char* path, std::size_t predicted) const
    {
        // Perplexity is exp of the mean negative log-probability. Two tokens predicted with 0.5
        // and 0.125 sum to 2.079 + 0.693 = 2.773, the mean is 1.386, and the figure is 4.
        std::printf("{\"path\":\"%s\",\"predicted_tokens\":%zu,\"perplexity\":%.6f", path, predicted,
                    std::exp(nll_ / static_cast<double>(predicted)));
        // Without a reference no KL value was stored, and the JSON object ends after the
        // perplexity.
        if (!kl_.empty()) {
            std::vector<double> sorted = kl_;
            std::sort(sorted.begin(), sorted.end());
            // Nearest-rank quantile: adding 0.5 before the cast rounds the index. For 200 values
            // and q = 0.99 it is 197.01 + 0.5, cut to index 197.
            const auto at = [&](double q) {
                return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * (sorted.size() - 1) + 0.5))];
            };
            double mean = 0;
            for (double v : kl_)
                mean += v;
            mean /= static_cast<double>(kl_.size());
            // Both perplexities cover the same tokens, so their ratio is above 1 when the runtime
            // predicts the text worse than the reference does.
            const double refPpl = std::exp(refNll_ / static_cast<double>(predicted));
            std::printf(",\"reference_perplexity\":%.6f,\"perplexity_ratio\":%.6f,\"kl_mean\":%.6f,\"kl_p99\":%.6f,"
                        "\"kl_max\":%.6f,\"same_top_token\":%.6f",
                        refPpl, std::exp(nll_ / static_cast<double>(predicted)) / refPpl, mean, at(0.99), sorted.back(),
                        static_cast<double>(sameTop_) / static_cast<double>(kl_.size()));
        }
        std::printf("}\n");
        // Puts the prompt path's line out before the generated path starts, even when stdout is a
        // pipe.
        std::fflush(stdout);
    }

private:
    double nll_ = 0, refNll_ = 0;
    std::vector<double> kl_;
    std::size_t sameTop_ = 0;
};

std::string readText(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw llm::Error("cannot read " + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> readReference(const std::string& file, std::size_t tokens, std::size_t vocab)
{
    // Opened at the end so that tellg gives the size; the seek back to 0 must come before the
    // read.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        throw llm::Error("cannot read " + file);
    const auto size = static_cast<std::size_t>(in.tellg());
    // The exact size is what keeps every later row index inside the vector. Ten tokens with a
    // vocabulary of 32000 need 10 x 32000 x 4 = 1280000 bytes.
    if (size != tokens * vocab * sizeof(float))
        throw llm::Error(file + " holds " + std::to_string(size) + " bytes, not the " + std::to_string(tokens) + " x " +
                         std::to_string(vocab) + " float32 logits of this text's tokens");
    std::vector<float> logits(tokens * vocab);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(logits.data()), static_cast<std::streamsize>(size));
    return logits;
}

int runPerplexity(const PerplexityOptions& o)
{
    try {
        const auto tokenizer = llm::Tokenizer::load(o.model);
        std::vector<int32_t> ids = tokenizer->encode(readText(o.text));
        if (o.bos) {
            if (!tokenizer->bosTokenID())
                throw llm::Error("the tokenizer has no begin-of-text token");
            // Inserted before anything is counted, so the added token needs its own row in the
            // reference file, and a text of one token becomes long enough.
            ids.insert(ids.begin(), *tokenizer->bosTokenID());
        }
        if (ids.size() < 2)
            throw llm::Error("the text holds fewer than two tokens");
        // The weights are loaded only after the text has passed its checks, so a bad text fails
        // early.
        const auto model = llm::LlamaModel::load(o.model, o.threads);
        const auto vocab = static_cast<std::size_t>(model->config().vocabSize);
        const std::vector<float> reference = o.reference.empty() ? std::vector<float>{}
                                                                 : readReference(o.reference, ids.size(), vocab);
        std::fprintf(stderr, "%zu tokens\n", ids.size());
        const auto next = [&](std::size_t i) -> std::optional<int32_t> {
            return i + 1 < ids.size() ? std::optional<int32_t>(ids[i + 1]) : std::nullopt;
        };
        // A null row tells Scores::add to leave out the comparison.
        const auto referenceRow = [&](std::size_t i) { return reference.empty() ? nullptr : &reference[i * vocab]; };

        if (o.path == "both" || o.path == "prompt") {
            auto state = model->newState();
            // One row of vocab floats comes back per token, all in one vector, with row i starting
            // at i * vocab.
            const std::vector<float> all = model->forwardAll(*state, ids);
            Scores s;
            for (std::size_t i = 0; i < ids.size(); ++i)
                s.add(std::span<const float>(&all[i * vocab], vocab), referenceRow(i), next(i));
            s.print("prompt", ids.size() - 1);
        }
        if (o.path == "both" || o.path == "generated") {
            // A state of its own, so that nothing the prompt path read is context here.
            auto state = model->newState();
            Scores s;
            // The text's own tokens are fed, not the ones the model would choose, so both paths
            // score the same predictions and their figures can be compared.
            for (std::size_t i = 0; i < ids.size(); ++i)
                s.add(model->forwardOne(*state, ids[i]), referenceRow(i), next(i));
            s.print("generated", ids.size() - 1);
        }
    } catch (const std::exception& e) {
        std::cerr << "ondrel-cli perplexity: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

void addAccuracyCommands(CLI::App& app)
{
    // The options hold references into this object after the function returns; the callback's copy
    // of the pointer keeps it alive until parsing is over.
    auto o = std::make_shared<PerplexityOptions>();
    auto* perplexity = app.add_subcommand(
        "perplexity", "Perplexity of a text and, with reference logits, the distance from the reference's predictions");
    perplexity->add_option("--model", o->model, "model directory")->required();
    perplexity->add_option("--text", o->text, "UTF-8 text file")->required();
    perplexity->add_option("--reference", o->reference,
                           "little-endian float32 [tokens x vocab] logits of the same tokens, from another evaluation");
    perplexity->add_option("--path", o->path, "prompt (steps of 512), generated (one token at a time) or both")
        ->check(CLI::IsMember({"both", "prompt", "generated"}));
    perplexity->add_flag("--bos", o->bos, "put the begin-of-text token first");
    perplexity->add_option("-t,--threads", o->threads, "threads (0: one per core this process may use)")
        ->check(wholeNumberFrom(0));
    perplexity->final_callback([=] {
        if (int rc = runPerplexity(*o))
            throw CLI::RuntimeError(rc);
    });
}
