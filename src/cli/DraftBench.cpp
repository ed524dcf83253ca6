/*
 * Times replies to prompt files with and without drafts and prints the medians, for reading and as
 * one JSON line per file. Each file gets one model state, which all its repetitions reuse. Within
 * a repetition both ways decode with the same seed, so their speeds are compared as a pair and
 * their tokens can be checked for equality. An exception that reaches the entry function becomes a
 * message and status 1.
 */
#include "DraftBench.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "llm/Error.h"
#include "llm/generation/ModelContainer.h"

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw llm::Error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes a copy, since it sorts. With an odd count both indices meet in the middle; 10, 20, 30, 40
// uses indices 1 and 2 and gives 25. No values give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// Tokens per second from the second token on, as generate reports them.
double rate(const llm::GenerateResult& r)
{
    // The size test also keeps the unsigned subtraction from wrapping for an empty reply. Eleven
    // tokens in 2 seconds give 10 / 2 = 5.
    return r.tokens.size() > 1 && r.generateSeconds > 0 ? (r.tokens.size() - 1) / r.generateSeconds : 0.0;
}

}  // namespace

int runDraftBench(const DraftBenchOptions& o)
{
    try {
        auto container = llm::loadModelContainer(o.model, o.threads);
        return container
            ->perform([&](llm::LoadedModel& model) {
                std::printf("model       %s\n", o.model.c_str());
                // Asked of the model, because the option may be 0 and then says nothing of the
                // number in use.
                std::printf("threads     %d\n", model.model().threadCount());
                for (const std::string& file : o.promptFiles) {
                    const auto input = model.prepareInput(readText(file));
                    // The prompt is read once: each reply keeps it and runs only its last token.
                    auto state = model.newState();
                    std::vector<double> plain, drafted, ratios;
                    std::size_t draftedTokens = 0, acceptedTokens = 0, replyTokens = 0;
                    bool same = true;
                    for (int r = 0; r < o.reps; ++r) {
                        std::vector<int32_t> reply[2];
                        double rates[2] = {};
                        // the two in turn, the first of each repetition alternating
                        for (int k = 0; k < (o.noDrafts ? 1 : 2); ++k) {
                            // Repetition 0 runs without and then with drafts, repetition 1 the
                            // other way round, so a machine that slows down or speeds up during
                            // the run doesn't always favour the same one. With noDrafts only k = 0
                            // runs, always without.
                            const bool drafts = !o.noDrafts && (k + r) % 2 == 1;
                            llm::GenerateParameters p;
                            p.temperature = o.temperature;
                            // The seed changes between repetitions but not within one: starting
                            // from 1, three repetitions use 1, 2 and 3. The comparison of replies
                            // below depends on this.
                            p.seed = o.seed + static_cast<uint64_t>(r);
                            p.drafts = drafts;
                            const auto result =
                                model.generate(*state, input, p, [&](const std::vector<int32_t>& tokens) {
                                    // Called with the tokens so far; the reply stops once it has
                                    // o.tokens of them, and may end sooner by itself.
                                    return static_cast<int>(tokens.size()) >= o.tokens ? llm::GenerateDisposition::stop
                                                                                       : llm::GenerateDisposition::more;
                                });
                            // The flag is the index: 0 holds the run without drafts, 1 the run
                            // with them, whichever came first.
                            rates[drafts] = rate(result);
                            reply[drafts] = result.tokens;
                            (drafts ? drafted : plain).push_back(rate(result));
                            if (drafts) {
                                draftedTokens += result.draftedTokens;
                                acceptedTokens += result.acceptedTokens;
                                replyTokens += result.tokens.size();
                            }
                        }
                        if (!o.noDrafts) {
                            // Taken once both runs are done. Pairing them cancels what changes
                            // from one repetition to the next: 20 and then 30 tok/s give 1.5.
                            ratios.push_back(rates[1] / rates[0]);
                            // One differing repetition makes this false for the rest of the file.
                            same = same && reply[0] == reply[1];
                        }
                    }
                    std::printf("prompt      %s: %zu tokens\n", file.c_str(), input.size());
                    std::printf("  without   %.2f tok/s (median of %d)\n", median(plain), o.reps);
                    // Leaves out the JSON line as well, whose figures need both ways.
                    if (o.noDrafts)
                        continue;
                    std::printf("  drafts    %.2f tok/s (median of %d); %.3fx (median of the repetitions' ratios)\n",
                                median(drafted), o.reps, median(ratios));
                    // The guard avoids 0 / 0 when nothing was drafted; 30 accepted of 40 drafted
                    // print as 75.0%.
                    std::printf("  drafted   %zu tokens for %zu of the reply's; %.1f%% of them accepted; "
                                "replies %s\n",
                                draftedTokens, replyTokens,
                                draftedTokens ? 100.0 * acceptedTokens / draftedTokens : 0.0,
                                same ? "the same" : "DIFFERENT");
                    std::printf("{\"prompt_file\": \"%s\", \"prompt_tokens\": %zu, \"tg_tok_s\": %.3f, "
                                "\"tg_drafts_tok_s\": %.3f, \"speedup\": %.4f, \"drafted_tokens\": %zu, "
                                "\"accepted_tokens\": %zu, \"reply_tokens\": %zu, \"same_reply\": %s}\n",
                                file.c_str(), input.size(), median(plain), median(drafted), median(ratios),
                                draftedTokens, acceptedTokens, replyTokens, same ? "true" : "false");
                }
                return 0;
            })
            .get();
    } catch (const std::exception& e) {
        std::cerr << "ondrel-cli bench: " << e.what() << "\n";
        return 1;
    }
}
