#pragma once

#include <filesystem>

namespace llm {

class Tokenizer;

// Fills a Tokenizer from the hub's tokenizer files. A SAX pass over the mapped
// tokenizer.json stores the 128k-entry vocabulary and collects the merges;
// the vocabulary is then indexed at once and the merges resolved to token ids
// with their lookups prefetched. The small rest of the file (added tokens,
// pre-tokenizer) is read as a document tree.
class TokenizerReader {
public:
    static void read(Tokenizer& tokenizer, const std::filesystem::path& tokenizerJson,
                     const std::filesystem::path& configJson);
};

}  // namespace llm
