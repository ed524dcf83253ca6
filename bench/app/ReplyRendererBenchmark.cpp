// The bubble's reader of a reply's Markdown (ReplyMarkdown::blocks) on texts made of one construct
// repeated 25,000 to 200,000 times, the sizes a long reply or a pasted text reaches. The time must
// grow linearly with the repetitions (the fitted complexity printed at the end of each construct
// says O(N)): unclosed brackets and '<', half-written links and deeply nested ones once took
// quadratic time or overflowed the stack, and quotes and lists nest as deep as the text asks.
#include "app/ReplyMarkdown.h"

#include <benchmark/benchmark.h>

namespace {

struct Construct {
    const char* name;
    const char* head;  // the text is `head`, `repeated` repeated, 'a', then `suffix` repeated as often
    const char* repeated;
    const char* suffix;
};

const Construct constructs[] = {
    {"unclosed_brackets", "", "[", ""},
    {"unclosed_angles", "", "<", ""},
    {"half_written_links", "", "[a](", ""},
    {"unclosed_targets", "", "[a](http://x ", ""},
    {"nested_links", "", "[", "](http://x)"},
    {"nested_images", "", "![", "](x)"},
    {"links", "", "[a](http://x) ", ""},
    {"unsafe_links", "", "[a](javascript:x) <x:y> ", ""},
    {"autolinks", "", "<http://x> ", ""},
    {"unclosed_strong", "", "**a ", ""},
    {"nested_emphasis", "", "*a ", "a* "},
    {"mismatched_emphasis", "", "*a_ ", ""},
    {"code_spans", "", "`` ` ", ""},
    {"escapes", "", "\\[\\* ", ""},
    {"tags", "", "<b>x</b> &amp; ", ""},
    {"prose", "", "Some **bold** and `code` in a sentence. ", ""},
    {"nested_quotes", "", ">", ""},
    {"nested_lists", "", "- ", ""},
    {"list_items", "", "1. step with `code`\n   - point\n", ""},
    {"table_rows", "| a | b |\n|:--|--:|\n", "| x | *y* |\n", ""},
    {"code_blocks", "", "```python\nprint(1)\n```\n", ""},
    {"unclosed_fence", "```\n", "line of code\n", ""},
};

void render(benchmark::State& state, const Construct& construct)
{
    const int n = int(state.range(0));
    const QString text = QString::fromUtf8(construct.head) + QString::fromUtf8(construct.repeated).repeated(n) + u'a' +
        QString::fromUtf8(construct.suffix).repeated(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplyMarkdown::blocks(text));
    state.SetComplexityN(n);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * 2);
}

const bool registered = [] {
    for (const Construct& construct : constructs)
        benchmark::RegisterBenchmark((std::string("blocks/") + construct.name).c_str(), render, construct)
            ->RangeMultiplier(2)
            ->Range(25'000, 200'000)
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
