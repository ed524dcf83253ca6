// Chat-template benchmarks with the Llama 3.2 instruct template: compiling it,
// rendering the app's one-message chat (the whole prompt as the user's content)
// and a conversation of many turns, and the whole input preparation (render,
// then tokenize).
#include "TextBenchData.h"

#include "llm/chat/ChatTemplate.h"
#include "llm/tokenizer/Tokenizer.h"

#include "TestFiles.h"

#include <benchmark/benchmark.h>

namespace {

std::string llama32Source()
{
    return testfiles::readFile(std::filesystem::path(ONDREL_TESTDATA_DIR) / "chat-templates" /
                               "meta-llama-Llama-3.2-3B-Instruct.jinja");
}

const llm::ChatTemplate& llama32()
{
    static const llm::ChatTemplate chat(llama32Source(), "<|begin_of_text|>", "<|eot_id|>");
    return chat;
}

std::tm fixedDate()
{
    std::tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 15;
    return date;
}

nlohmann::ordered_json oneUserMessage(const std::string& content)
{
    return nlohmann::ordered_json::array({{{"role", "user"}, {"content", content}}});
}

void BM_CompileTemplate(benchmark::State& state)
{
    const std::string source = llama32Source();
    for (auto _ : state) {
        llm::ChatTemplate chat(source, "<|begin_of_text|>", "<|eot_id|>");
        benchmark::DoNotOptimize(&chat);
    }
}
BENCHMARK(BM_CompileTemplate)->Unit(benchmark::kMicrosecond);

// The app's path: one user message holding the whole prompt of N bytes.
void BM_RenderOneMessage(benchmark::State& state)
{
    auto messages = oneUserMessage(textbench::chatPrompt(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto text = llama32().render(messages, true, fixedDate());
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_RenderOneMessage)->Arg(1'000)->Arg(8'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A system message and N alternating user and assistant turns of prose.
void BM_RenderConversation(benchmark::State& state)
{
    const std::string& text = textbench::englishText();
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", "You are a helpful, concise assistant."}});
    for (int64_t i = 0; i < state.range(0); ++i)
        messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text.substr(i * 700, 700)}});
    for (auto _ : state) {
        auto rendered = llama32().render(messages, true, fixedDate());
        benchmark::DoNotOptimize(rendered.data());
    }
}
BENCHMARK(BM_RenderConversation)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Input preparation as the runtime does it before generating: render the
// one-message chat, then tokenize the result (special markers become ids).
void BM_PrepareInput(benchmark::State& state)
{
    auto messages = oneUserMessage(textbench::chatPrompt(static_cast<size_t>(state.range(0))));
    size_t tokens = 0;
    for (auto _ : state) {
        auto ids = textbench::llama3().encode(llama32().render(messages, true, fixedDate()));
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_PrepareInput)->Arg(8'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
