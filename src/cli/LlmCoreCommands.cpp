// ondrel-cli subcommands of the runtime core: logits (checking) and bench (speed).
#include "NumberChecks.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <time.h>

#include "DraftBench.h"
#include "ReadBandwidth.h"
#include "llm/Error.h"
#include "llm/kernels/CpuBudget.h"
#include "llm/model/LlamaModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Splits the text at commas and converts the items in order. An empty item, as in "1,,2", makes
// stoll throw and is reported as an invalid id, while one trailing comma, as in "1,2,", adds no
// item because getline finds nothing after it.
std::vector<int32_t> parseTokens(const std::string& text)
{
    std::vector<int32_t> ids;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        try {
            std::size_t used = 0;
            long long v = std::stoll(item, &used);
            // stoll stops at the first character that is no digit: for "12x" it returns 12 with
            // used = 2, which differs from the size 3, so the item is refused. The range is tested
            // on the long long, before the cast could cut it down.
            if (used != item.size() || v < INT32_MIN || v > INT32_MAX)
                throw std::invalid_argument(item);
            ids.push_back(static_cast<int32_t>(v));
        } catch (const std::exception&) {
            throw llm::Error("invalid token id \"" + item + "\"");
        }
    }
    // An empty text gives no items and so no error in the loop; it is refused here, before a model
    // is loaded for nothing.
    if (ids.empty())
        throw llm::Error("no tokens given");
    return ids;
}

// Runs the whole sequence through forwardAll on a new state and dumps the floats as they lie in
// memory. Any exception, from a bad id to a failed write, becomes one line on standard error and
// the return value 1, which the subcommand's callback turns into the exit code.
int runLogits(const std::string& model, const std::string& tokens, const std::string& outFile, int threads)
{
    try {
        const std::vector<int32_t> ids = parseTokens(tokens);
        auto m = llm::LlamaModel::load(model, threads);
        auto state = m->newState();
        const std::vector<float> logits = m->forwardAll(*state, ids);
        std::ofstream out(outFile, std::ios::binary);
        // Four bytes per float and no header, so a reader must know the vocabulary size to find
        // the rows: 3 tokens with a vocabulary of 1000 make 12000 bytes.
        out.write(reinterpret_cast<const char*>(logits.data()), static_cast<std::streamsize>(logits.size() * 4));
        // This test covers a failed open as well, since writing to a stream that did not open
        // leaves it in the failed state.
        if (!out)
            throw llm::Error("cannot write " + outFile);
    } catch (const std::exception& e) {
        std::cerr << "ondrel-cli logits: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// CPU time of the whole process (all threads), in seconds: with other programs on the same
// cores, tokens per CPU-second say what the code would do on cores of its own.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Takes its own copy, so sorting leaves the caller's list in pass order. The two indices meet for
// an odd count and straddle the middle for an even one: 3 values use index 1 twice, 4 values
// average indices 1 and 2. An empty list gives 0, which is how a measurement that was not run gets
// reported.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// Measures in a fixed order: read bandwidth, loading, an optional fill to the starting depth, the
// prompt and generation passes, then an optional large context. Results are gathered in one vector
// per quantity and printed at the end, so no output falls between timed parts.
int runBench(const std::string& model, int prompt, int gen, int threads, int reps, int fill, int depth, int batch)
{
    try {
        const int threadCount = threads > 0 ? threads : llm::defaultThreadCount();
        // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
        constexpr std::size_t kBandwidthBytes = std::size_t(512) << 20;
        // Generated tokens are timed in stretches of this many, the read bandwidth sampled
        // between them, so that a pass's bound was measured while the pass ran.
        constexpr int kStretch = 16;
        PeakMemory peakMemory;
        std::vector<double> bandwidths;  // the first before anything else, then one per generation pass
        // The meter is a temporary that is destroyed at the end of this statement, so it is gone
        // before the peak count restarts and the first load begins.
        bandwidths.push_back(ReadBandwidth(threadCount, kBandwidthBytes).sample());
        peakMemory.restart();

        std::vector<double> loadTimes, ppRates, tgRates, ppCpu, tgCpu;
        std::unique_ptr<llm::LlamaModel> m;
        for (int r = 0; r < reps; ++r) {
            // Drops the previous model before the clock starts: its release is not timed, and two
            // loaded models never exist side by side, which would raise the peak memory.
            m.reset();
            auto t0 = Clock::now();
            m = llm::LlamaModel::load(model, threads);
            loadTimes.push_back(seconds(t0, Clock::now()));
        }
        const int vocab = m->config().vocabSize;
        // A fixed seed makes the random ids repeat from run to run with the same options and
        // build, so that runs can be compared.
        std::mt19937 rng(1234);
        // Both ends of the range are included, hence vocab - 1 as the highest id.
        std::uniform_int_distribution<int32_t> pick(0, vocab - 1);
        auto randomIds = [&](int n) {
            std::vector<int32_t> ids(n);
            for (auto& id : ids)
                id = pick(rng);
            return ids;
        };
        // With a depth, every measured pass starts on the same filled context, cut back to
        // `depth` tokens (the fill itself is not measured).
        std::unique_ptr<llm::InferenceState> deep;
        double depthSeconds = 0.0;
        if (depth > 0) {
            deep = m->newState();
            auto t0 = Clock::now();
            // The fill runs once, ahead of the repetitions, which then share this state. Its time
            // is reported apart from the measured rates.
            m->forward(*deep, randomIds(depth));
            depthSeconds = seconds(t0, Clock::now());
        }
        std::unique_ptr<llm::InferenceState> fresh;
        // Gives a pass its context. With a depth of 1000 and a prompt of 512 the shared state
        // holds 1512 tokens after a prompt pass, and the next call cuts it back to 1000. Without a
        // depth a new state replaces the last one, so a reference returned earlier must not be
        // used after another call.
        auto startingState = [&]() -> llm::InferenceState& {
            if (deep) {
                deep->truncate(static_cast<std::size_t>(depth));
                return *deep;
            }
            fresh = m->newState();
            return *fresh;
        };
        // The decode bound: what a token must read from memory at the bandwidth measured
        // beside it, the weights alone and the weights with the cache of the tokens before it
        // (on average over the measured tokens).
        const std::size_t weightsRead = m->bytesReadPerToken();
        // The cache grows during a pass, so its middle size stands for the whole: the depth, one
        // untimed first token and half of the generated ones. With depth 0 and 128 generated
        // tokens that is 0 + 1 + 64 = 65 tokens.
        const std::size_t allRead = m->bytesReadPerToken(static_cast<std::size_t>(depth) + 1 + gen / 2);
        std::vector<double> boundShares, boundSharesWithCache;
        for (int r = 0; r < reps; ++r) {
            if (prompt > 0) {
                // The ids are drawn and the state prepared before the clocks start, so neither
                // counts towards the prompt rate.
                const std::vector<int32_t> ids = randomIds(prompt);
                llm::InferenceState& state = startingState();
                auto t0 = Clock::now();
                const double c0 = processCpuSeconds();
                m->forward(state, ids);
                ppRates.push_back(prompt / seconds(t0, Clock::now()));
                ppCpu.push_back(processCpuSeconds() - c0);
            }
            if (gen > 0) {
                // keep() comes before the meter is created and restart() after it is released, so
                // the meter's whole life lies between the two calls. Keep this order when moving
                // code here.
                peakMemory.keep();
                auto meter = std::make_unique<ReadBandwidth>(threadCount, kBandwidthBytes);
                double passBandwidth = 0.0, passSeconds = 0.0, passCpu = 0.0;
                int samples = 0;
                llm::InferenceState& state = startingState();
                int32_t token = pick(rng);
                // The timed loop picks its next token from logits, so one pass has to run before
                // it to supply the first ones.
                auto logits = m->forwardOne(state, token);  // first token untimed
                // With gen = 40 the stretches start at 0, 16 and 32 and hold 16, 16 and 8 tokens;
                // std::min cuts the last one short. The clocks start after the bandwidth sample,
                // which keeps the sampling out of passSeconds and passCpu.
                for (int i = 0; i < gen; i += kStretch) {
                    passBandwidth += meter->sample();
                    ++samples;
                    auto t0 = Clock::now();
                    const double c0 = processCpuSeconds();
                    for (int j = i; j < std::min(gen, i + kStretch); ++j) {
                        // Takes the most likely token, without sampling, and feeds it back in. The
                        // search covers the first vocab values, whatever the length of the vector.
                        token = static_cast<int32_t>(std::max_element(logits.begin(), logits.begin() + vocab) -
                                                     logits.begin());
                        // with --batch, passes of that many tokens, as a drafted pass runs
                        // them (counted as one token each)
                        if (batch > 1)
                            logits = m->forwardGenerated(state, std::vector<int32_t>(batch, token));
                        else
                            logits = m->forwardOne(state, token);
                    }
                    passSeconds += seconds(t0, Clock::now());
                    passCpu += processCpuSeconds() - c0;
                }
                // A closing sample puts every stretch between two samples, so the average below
                // divides by samples + 1: three stretches give four samples.
                passBandwidth += meter->sample();
                meter.reset();
                peakMemory.restart();
                tgRates.push_back(gen / passSeconds);
                tgCpu.push_back(passCpu);
                bandwidths.push_back(passBandwidth / (samples + 1));
                // Tokens per second times bytes per token is the read rate the pass achieved;
                // divided by the bandwidth it gives a share. At 10 tok/s, 4 GB per token and 50
                // GB/s that is 40 / 50 = 0.8. Both back() calls refer to this pass, so the pushes
                // above must come first.
                boundShares.push_back(tgRates.back() * static_cast<double>(weightsRead) / bandwidths.back());
                boundSharesWithCache.push_back(tgRates.back() * static_cast<double>(allRead) / bandwidths.back());
            }
        }
        // Frees the states of the passes before the large context is built, so that they do not
        // add to its memory.
        deep.reset();
        fresh.reset();
        double fillSeconds = 0.0;
        if (fill > 0) {
            auto state = m->newState();
            auto t0 = Clock::now();
            m->forward(*state, randomIds(fill));
            fillSeconds = seconds(t0, Clock::now());
        }
        // Read after the fill, whose purpose is to show in this figure.
        const std::size_t rss = peakMemory.peak();
        const double pp = median(ppRates), tg = median(tgRates), load = median(loadTimes);
        const double ppCpuS = median(ppCpu), tgCpuS = median(tgCpu);
        // with generation, the bandwidth of its passes; without, the one measured first
        const double bandwidth =
            bandwidths.size() > 1 ? median({bandwidths.begin() + 1, bandwidths.end()}) : bandwidths.front();
        // At 50 GB/s and 4 GB of weights per token the bound is 12.5 tok/s.
        const double bound = bandwidth / static_cast<double>(weightsRead);
        const double boundWithCache = bandwidth / static_cast<double>(allRead);
        const double share = median(boundShares), shareWithCache = median(boundSharesWithCache);

        std::printf("model       %s\n", model.c_str());
        std::printf("threads     %d\n", m->threadCount());
        std::printf("weights     %.3f GB\n", m->weightBytes() / 1e9);
        std::printf("load        %.3f s (median of %d)\n", load, reps);
        if (depth > 0)
            std::printf("depth       %d tokens before each measured pass (filled in %.2f s, not measured)\n", depth,
                        depthSeconds);
        std::printf("prompt      %.2f tok/s (%d tokens, median of %d; %.2f CPU-s)\n", pp, prompt, reps, ppCpuS);
        std::printf("generation  %.2f tok/s (%d tokens, median of %d; %.2f CPU-s)\n", tg, gen, reps, tgCpuS);
        // Without generation the share lists are empty and their medians 0, so these lines would
        // compare against nothing.
        if (gen > 0) {
            // the shares are the medians of each pass against the bandwidth sampled during it
            std::printf("read bound  %.2f tok/s: %.3f GB of weights per token; generation at %.0f%% of it\n", bound,
                        weightsRead / 1e9, 100.0 * share);
            if (depth > 0)
                std::printf("            %.2f tok/s with the cache read too (%.3f GB per token); generation at %.0f%% "
                            "of it\n",
                            boundWithCache, allRead / 1e9, 100.0 * shareWithCache);
        }
        if (fill > 0)
            std::printf("context     %d tokens in %.2f s\n", fill, fillSeconds);
        // Both sizes are converted before subtracting: as unsigned values, a peak below the weight
        // size would wrap round to a huge number instead of coming out negative.
        std::printf("peak RSS    %.3f GB (%.3f GB above the weights)\n", rss / 1e9,
                    (static_cast<double>(rss) - static_cast<double>(m->weightBytes())) / 1e9);
        if (bandwidths.size() > 1)
            std::printf("read bw     %.1f GB/s (%d threads, sampled every %d generated tokens, median of the passes)\n",
                        bandwidth / 1e9, threadCount, kStretch);
        else
            std::printf("read bw     %.1f GB/s (%d threads)\n", bandwidth / 1e9, threadCount);
        // Repeats the figures as one JSON object on the last line, for scripts. The keys are
        // present whatever was run: with no prompt tokens pp_tok_s is 0. The order of the
        // arguments must follow the order of the keys, as the compiler can check the types but not
        // the meaning.
        std::printf(
            "{\"pp_tok_s\": %.3f, \"tg_tok_s\": %.3f, \"load_s\": %.4f, \"peak_rss_bytes\": %zu, "
            "\"weights_bytes\": %zu, \"read_bw_gb_s\": %.2f, \"threads\": %d, \"prompt_tokens\": %d, "
            "\"gen_tokens\": %d, \"context_tokens\": %d, \"depth_tokens\": %d, \"pp_cpu_s\": %.3f, "
            "\"tg_cpu_s\": %.3f, \"bytes_per_token\": %zu, \"tg_bound_tok_s\": %.3f, "
            "\"tg_bound_with_cache_tok_s\": %.3f, \"tg_bound_share\": %.3f, \"tg_bound_with_cache_share\": %.3f}\n",
            pp, tg, load, rss, m->weightBytes(), bandwidth / 1e9, m->threadCount(), prompt, gen, fill, depth, ppCpuS,
            tgCpuS, weightsRead, bound, boundWithCache, share, shareWithCache);
    } catch (const std::exception& e) {
        std::cerr << "ondrel-cli bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// The parser writes into the option variables and runs the callbacks after this function has
// returned, so the values live in shared pointers. The callbacks capture by copy and so keep them
// alive; plain locals would be gone by then.
void addLlmCoreCommands(CLI::App& app)
{
    auto* logits = app.add_subcommand("logits", "Write the logits of every position of a token sequence");
    auto model = std::make_shared<std::string>();
    auto tokens = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto threads = std::make_shared<int>(0);
    logits->add_option("--model", *model, "model directory")->required();
    logits->add_option("--tokens", *tokens, "comma-separated token ids")->required();
    logits->add_option("--out", *out, "output file: little-endian float32 [tokens x vocab]")->required();
    logits->add_option("-t,--threads", *threads, "threads (0: one per core this process may use)")
        ->check(wholeNumberFrom(0));
    // A nonzero result is thrown as CLI::RuntimeError, which carries it out of the parse as the
    // exit code.
    logits->final_callback([=] {
        if (int rc = runLogits(*model, *tokens, *out, *threads))
            throw CLI::RuntimeError(rc);
    });

    auto* bench = app.add_subcommand("bench", "Measure prompt and generation speed, load time and peak memory");
    auto benchModel = std::make_shared<std::string>();
    auto prompt = std::make_shared<int>(512);
    auto gen = std::make_shared<int>(128);
    auto benchThreads = std::make_shared<int>(0);
    auto reps = std::make_shared<int>(3);
    auto fill = std::make_shared<int>(0);
    auto depth = std::make_shared<int>(0);
    auto batch = std::make_shared<int>(1);
    // The lower limit of 1 selects the plain one-token pass; larger values switch the timed loop
    // to forwardGenerated.
    bench->add_option("--batch", *batch, "generated tokens per pass (what a pass with drafts costs)")
        ->check(wholeNumberFrom(1));
    auto drafts = std::make_shared<DraftBenchOptions>();
    bench->add_option("--prompt-file", drafts->promptFiles,
                      "instead: replies of up to -n tokens to the prompt of each file, as the app sends it, "
                      "with and without drafts in turn")
        ->check(CLI::ExistingFile);
    bench->add_option("--temperature", drafts->temperature, "with --prompt-file: the sampling temperature")
        ->check(numberFromZero());
    bench->add_option("--seed", drafts->seed, "with --prompt-file: the sampler's seed of the first repetition");
    bench->add_flag("--no-drafts", drafts->noDrafts, "with --prompt-file: only without drafts");
    bench->add_option("--model", *benchModel, "model directory")->required();
    bench->add_option("-p", *prompt, "prompt tokens")->check(wholeNumberFrom(0));
    bench->add_option("-n", *gen, "generated tokens")->check(wholeNumberFrom(0));
    bench->add_option("-t", *benchThreads, "threads (0: one per core this process may use)")
        ->check(wholeNumberFrom(0));
    // At least one repetition is required, because the load loop in runBench is what creates the
    // model used after it.
    bench->add_option("-r", *reps, "repetitions (medians are reported)")->check(wholeNumberFrom(1));
    bench->add_option("-c,--context", *fill, "finally fill a context of this many tokens (for peak memory)")
        ->check(wholeNumberFrom(0));
    bench->add_option("-d,--depth", *depth, "measure prompt and generation after this many tokens of context")
        ->check(wholeNumberFrom(0));
    bench->final_callback([=] {
        // Prompt files replace the synthetic benchmark altogether. The options both share are
        // copied over, including the default of 128 tokens for -n; -p, -c, -d and --batch have no
        // effect on this path.
        if (!drafts->promptFiles.empty()) {
            drafts->model = *benchModel;
            drafts->tokens = *gen;
            drafts->reps = *reps;
            drafts->threads = *benchThreads;
            if (int rc = runDraftBench(*drafts))
                throw CLI::RuntimeError(rc);
            return;
        }
        if (int rc = runBench(*benchModel, *prompt, *gen, *benchThreads, *reps, *fill, *depth, *batch))
            throw CLI::RuntimeError(rc);
    });
}
