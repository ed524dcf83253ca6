#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Bounds on what parsing and rendering one chat template may cost. A real model's template
// renders a prompt of at most its context (128k tokens, a few MB of text) in a few passes over
// the messages, with blocks and expressions nested a few levels deep; these bounds sit far above
// that. A template beyond them (broken or hostile: it comes with a downloaded model) ends in a
// TemplateError instead of exhausting memory, the stack or the user's patience.
namespace llm::jinja::limits {

// Bytes of any one string, the rendered output included: over ten times the text of the longest
// prompt a 128k-token context holds (about 1 MB at 4 to 8 bytes a token).
constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;
// Bytes of text one render may build by joining, repeating, replacing and printing: room to build
// the longest prompt a hundred times over, as templates that append to a string in a loop do.
constexpr std::size_t kMaxBuiltBytes = std::size_t{256} << 20;
// Items of any one list (range(), repetition, concatenation): ten times the longest conversation
// a 128k-token context holds, counting at least a dozen tokens per message.
constexpr std::size_t kMaxListItems = 100'000;
// Nesting of blocks and of expressions in the source, and of values (lists in lists, ...). The
// parser, the renderer and the value printers recurse once per level; 64 keeps them far inside a
// thread's stack, even several macro calls deep.
constexpr int kMaxNesting = 64;
// Macro calls in progress at once (recursive macros render nested tool schemas a few levels deep).
constexpr int kMaxMacroDepth = 50;
// Units of work of one render: loop iterations, items visited by filters, comparisons made by
// sorting and unique. Renders of real templates take a few thousand (a few passes over at most some
// ten thousand messages); a million take about a second.
constexpr std::int64_t kMaxSteps = 1'000'000;
// Wall time of one render, a backstop for work the step count does not see (string operations on
// long texts inside long loops). Real renders take milliseconds.
constexpr std::chrono::seconds kMaxRenderTime{10};

}  // namespace llm::jinja::limits
