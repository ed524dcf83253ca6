// Tokenizer benchmarks on the real Llama 3 vocabulary (128,256 tokens, 280,147 merges):
// encoding English prose and an app-built chat prompt full of special-token markers,
// loading tokenizer.json, and the decode of a growing reply, which the streaming loop
// repeats after every token.
#include "TextBenchData.h"

#include "llm/tokenizer/Tokenizer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

using textbench::llama3;

void setRates(benchmark::State& state, size_t bytes, size_t tokens)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * tokens), benchmark::Counter::kIsRate);
    state.counters["tokens"] = static_cast<double>(tokens);
}

// Encodes `text` once per iteration and reports bytes and tokens per second.
void encodeRepeatedly(benchmark::State& state, const std::string& text)
{
    size_t tokens = 0;
    for (auto _ : state) {
        auto ids = llama3().encode(text);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    setRates(state, text.size(), tokens);
}

// English prose, about 130 KB in one call.
void BM_EncodeEnglish(benchmark::State& state)
{
    encodeRepeatedly(state, textbench::englishText());
}
BENCHMARK(BM_EncodeEnglish)->Unit(benchmark::kMillisecond);

// One chat message of a few hundred bytes: the per-call overhead.
void BM_EncodeShortMessage(benchmark::State& state)
{
    encodeRepeatedly(state, textbench::englishText().substr(2000, 400));
}
BENCHMARK(BM_EncodeShortMessage)->Unit(benchmark::kMicrosecond);

// A 100 KB prompt as the app builds it: header, end-of-turn and begin-of-text
// markers between turns of prose.
void BM_EncodeChatPrompt(benchmark::State& state)
{
    const std::string prompt = textbench::chatPrompt(static_cast<size_t>(state.range(0)));
    encodeRepeatedly(state, prompt);
    auto ids = llama3().encode(prompt);
    state.counters["special"] =
        static_cast<double>(std::count_if(ids.begin(), ids.end(), [](int32_t id) { return id >= 128000; }));
}
BENCHMARK(BM_EncodeChatPrompt)->Arg(100'000)->Unit(benchmark::kMillisecond);

// tokenizer.json (9 MB) and tokenizer_config.json of the real vocabulary.
void BM_LoadTokenizer(benchmark::State& state)
{
    auto dir = textbench::tokenizerDir();
    for (auto _ : state) {
        auto tokenizer = llm::Tokenizer::fromFiles(dir / "llama3-tokenizer.json", dir / "llama3-tokenizer_config.json");
        benchmark::DoNotOptimize(tokenizer.get());
    }
}
BENCHMARK(BM_LoadTokenizer)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A reply of English prose, as token ids.
std::vector<int32_t> replyTokens(size_t count)
{
    auto ids = llama3().encode(textbench::englishText().substr(20'000, 20'000));
    ids.resize(std::min(ids.size(), count));
    return ids;
}

// One decode of the whole reply when it holds N tokens: the cost of the
// streaming update after token N.
void BM_DecodeReplyOf(benchmark::State& state)
{
    auto ids = replyTokens(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto text = llama3().decode(ids);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_DecodeReplyOf)->Arg(1)->Arg(100)->Arg(400)->Arg(801)->Unit(benchmark::kMicrosecond);

// Every streaming update of an 801-token reply: the whole list decoded after
// each token. "per token" is the mean cost added to one generation step.
void BM_DecodeGrowingReply801(benchmark::State& state)
{
    auto ids = replyTokens(801);
    for (auto _ : state) {
        for (size_t n = 1; n <= ids.size(); ++n) {
            auto text = llama3().decode(std::span<const int32_t>(ids.data(), n));
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.counters["per token"] = benchmark::Counter(static_cast<double>(state.iterations() * ids.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeGrowingReply801)->Unit(benchmark::kMillisecond);

}  // namespace
