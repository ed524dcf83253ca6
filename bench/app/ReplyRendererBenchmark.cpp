// The bubble's reader of inline Markdown (DisplayText::messageHtml) on texts made of one construct
// repeated 25,000 to 200,000 times, the sizes a long reply or a pasted text reaches. The time must
// grow linearly with the repetitions (the fitted complexity printed at the end of each construct
// says O(N)): unclosed brackets and '<', half-written links and deeply nested ones once took
// quadratic time or overflowed the stack.
#include "app/DisplayText.h"

#include <benchmark/benchmark.h>

namespace {

struct Construct {
    const char* name;
    const char* repeated;  // the text is `prefix` repeated, then `suffix` repeated as often
    const char* suffix;
};

const Construct constructs[] = {
    {"unclosed_brackets", "[", ""},
    {"unclosed_angles", "<", ""},
    {"half_written_links", "[a](", ""},
    {"unclosed_targets", "[a](http://x ", ""},
    {"nested_links", "[", "](http://x)"},
    {"links", "[a](http://x) ", ""},
    {"autolinks", "<http://x> ", ""},
    {"unclosed_strong", "**a ", ""},
    {"nested_emphasis", "*a ", "a* "},
    {"mismatched_emphasis", "*a_ ", ""},
    {"code_spans", "`` ` ", ""},
    {"escapes", "\\[\\* ", ""},
    {"prose", "Some **bold** and `code` in a sentence. ", ""},
};

void render(benchmark::State& state, const Construct& construct)
{
    const int n = int(state.range(0));
    const QString text =
        QString::fromUtf8(construct.repeated).repeated(n) + u'a' + QString::fromUtf8(construct.suffix).repeated(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(DisplayText::messageHtml(text));
    state.SetComplexityN(n);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * 2);
}

const bool registered = [] {
    for (const Construct& construct : constructs)
        benchmark::RegisterBenchmark((std::string("messageHtml/") + construct.name).c_str(), render, construct)
            ->RangeMultiplier(2)
            ->Range(25'000, 200'000)
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
