#include "TextBenchData.h"

#include "llm/tokenizer/Tokenizer.h"

#include "TestFiles.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace textbench {

std::filesystem::path tokenizerDir()
{
    return std::filesystem::path(ONDREL_TESTDATA_DIR) / "tokenizer";
}

const std::string& englishText()
{
    static const std::string text = testfiles::readFile(ONDREL_ENGLISH_TEXT);
    return text;
}

namespace {

void appendTurn(std::string& prompt, const char* role, std::string_view content)
{
    prompt += "<|start_header_id|>";
    prompt += role;
    prompt += "<|end_header_id|>\n\n";
    prompt += content;
    prompt += "<|eot_id|>";
}

}  // namespace

std::string chatPrompt(size_t bytes)
{
    const std::string& text = englishText();
    std::string prompt = "<|begin_of_text|>";
    appendTurn(prompt, "system",
               "You are a helpful, concise assistant running privately on the user's computer. "
               "Keep answers clear and to the point.");
    appendTurn(prompt, "system", "Relevant document passages:\n\n[persuasion.pdf]\n" + text.substr(0, 6000));
    size_t at = 6000;
    for (int turn = 0; prompt.size() < bytes; ++turn) {
        size_t length = turn % 2 == 0 ? 300 : 1500;
        if (at + length > text.size())
            at = 0;
        appendTurn(prompt, turn % 2 == 0 ? "user" : "assistant", std::string_view(text).substr(at, length));
        at += length;
    }
    prompt += "<|start_header_id|>assistant<|end_header_id|>\n\n";
    return prompt;
}

const llm::Tokenizer& llama3()
{
    static const auto tokenizer = llm::Tokenizer::fromFiles(tokenizerDir() / "llama3-tokenizer.json",
                                                            tokenizerDir() / "llama3-tokenizer_config.json");
    return *tokenizer;
}

}  // namespace textbench
