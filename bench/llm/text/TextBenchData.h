#pragma once

#include <filesystem>
#include <string>

namespace llm {
class Tokenizer;
}

// Inputs shared by the text-side benchmarks.
namespace textbench {

std::filesystem::path tokenizerDir();  // the Llama 3 tokenizer.json and tokenizer_config.json

// English prose (a novel's first chapters, about 130 KB).
const std::string& englishText();

// A prompt as the app builds it, in the Llama 3 instruct format: system turn,
// a turn of document passages, then alternating user and assistant turns until
// it holds at least `bytes` bytes, ending with the open assistant header.
std::string chatPrompt(size_t bytes);

// The Llama 3 tokenizer, loaded once.
const llm::Tokenizer& llama3();

}  // namespace textbench
