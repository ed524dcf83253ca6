#pragma once

#include <filesystem>

namespace llm {

class Tokenizer;

// Fills a Tokenizer from the hub's tokenizer files. The 128k-entry vocabulary
// and the merges are streamed straight into the tokenizer's tables by a SAX
// pass; the small rest of the file (added tokens, pre-tokenizer) is read as a
// document tree.
class TokenizerReader {
public:
    static void read(Tokenizer& tokenizer, const std::filesystem::path& tokenizerJson,
                     const std::filesystem::path& configJson);
};

}  // namespace llm
