#pragma once

#include "llm/chat/ChatTemplate.h"
#include "llm/generation/GenerateParameters.h"
#include "llm/model/LlamaModel.h"
#include "llm/tokenizer/Tokenizer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace llm {

// Receives a note about how a request was handled that is not an error (for example that the
// model has no chat template); the runtime itself never prints.
using NoticeCallback = std::function<void(const std::string& note)>;

// The working set of a loaded model: weights, tokenizer, chat template,
// configuration and the tokens that end a reply. ModelContainer hands it to
// one job at a time.
class LoadedModel {
public:
    LoadedModel(std::unique_ptr<LlamaModel> model, std::unique_ptr<Tokenizer> tokenizer, ChatTemplate chatTemplate,
                std::vector<int32_t> extraStopTokens, std::filesystem::path directory = {});

    // The model folder the files were loaded from (empty when not known).
    const std::filesystem::path& directory() const { return directory_; }
    const LlamaModel& model() const { return *model_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const ChatTemplate& chatTemplate() const { return chatTemplate_; }
    const ModelConfig& config() const { return model_->config(); }

    // The tokens of a chat of one user message holding `prompt`, rendered
    // through the model's chat template with the generation prompt. Without a
    // template the prompt is tokenized as plain text, and `notice` (when given)
    // is told so; the caller decides where such a notice appears. A model whose vocabulary
    // has no Llama 3 header markers gets a prompt written in the Llama 3 format as the turns
    // it holds instead (see splitLlama3Prompt), through its own template.
    std::vector<int32_t> prepareInput(const std::string& prompt, const NoticeCallback& notice = {}) const;

    // Runs the input through the model, then samples one token at a time
    // until a stop token (never added to the reply) or until the callback
    // answers stop. Throws llm::Error, or Cancelled once parameters.cancel is set.
    GenerateResult generate(std::span<const int32_t> input, const GenerateParameters& parameters,
                            const TokenCallback& onToken);
    // The same, continuing from what `state` has already read: the cached positions that
    // the input starts with are kept and only the rest of the input runs (at least its last
    // token). The reply is the same as from a fresh state. Afterwards the state holds the
    // input and the reply, ready for the next prompt of the same conversation.
    GenerateResult generate(InferenceState& state, std::span<const int32_t> input, const GenerateParameters& parameters,
                            const TokenCallback& onToken);
    // A state of nothing read yet, for generate.
    std::unique_ptr<InferenceState> newState() const { return model_->newState(); }

    std::string decode(std::span<const int32_t> tokens) const { return tokenizer_->decode(tokens); }
    // The tokenizer's end-of-sequence and unknown tokens and the configuration's
    // end-of-sequence tokens.
    bool isStopToken(int32_t token) const { return stopTokens_.count(token) > 0; }

private:
    std::vector<int32_t> encodeWithinContext(const std::string& text) const;

    std::unique_ptr<LlamaModel> model_;
    std::unique_ptr<Tokenizer> tokenizer_;
    ChatTemplate chatTemplate_;
    std::unordered_set<int32_t> stopTokens_;
    std::filesystem::path directory_;
};

}  // namespace llm
