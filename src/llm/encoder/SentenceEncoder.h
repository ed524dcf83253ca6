#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

class BertModel;
class SharedThreadPool;
class WordPiece;

// A sentence encoder as the sentence-transformers library lays out a model repository, run by
// this runtime: modules.json lists a Transformer (a BERT encoder: config.json,
// model.safetensors, tokenizer.json), a Pooling module (1_Pooling/config.json) and optionally a
// Normalize one; sentence_bert_config.json gives the longest input in tokens (longer texts are
// cut) and whether texts are lower-cased first; config_sentence_transformers.json may give the
// prompts put before queries and documents. A text's vector is its tokens' last hidden states
// pooled as configured (the classification token, the mean, the maximum, ...) and, with
// Normalize, scaled to length 1.
//
// Texts are taken as they are (no trimming); a text without any word still has a vector (that
// of the classification and separator tokens alone), as in the library. Thread-safe: calls
// from several threads take turns on the shared threads (SharedThreadPool), those at the
// lowest priority apart from the others.
class SentenceEncoder {
public:
    enum class Role { Query, Document };

    // Reads the folder; threads = 0: defaultThreadCount(). Throws llm::Error naming the file
    // and what in it is not supported (another module, architecture or pooling).
    static std::unique_ptr<SentenceEncoder> load(const std::filesystem::path& folder, int threads = 0);
    // The same on threads shared with the other models of the process (SharedThreadPool).
    static std::unique_ptr<SentenceEncoder> load(const std::filesystem::path& folder,
                                                 std::shared_ptr<SharedThreadPool> threads);
    ~SentenceEncoder();

    std::vector<float> embed(std::string_view text, Role role = Role::Document) const;
    // The token ids the model reads for a text (prompt included, cut to the longest input).
    std::vector<int32_t> tokens(std::string_view text, Role role = Role::Document) const;

    std::size_t dimension() const { return dimension_; }
    std::size_t maxTokens() const { return maxTokens_; }
    const std::string& prompt(Role role) const { return role == Role::Query ? queryPrompt_ : documentPrompt_; }
    // Other prompts than the folder's (a model card's "query: " and "passage: "); the identity
    // changes with them.
    void setPrompts(const std::string& query, const std::string& document);
    // Names this model's vectors: its folder's last two components, its dimension and a hash
    // of its weights and settings. Vectors are comparable only under the same identity.
    const std::string& identity() const { return identity_; }
    int threadCount() const;

private:
    SentenceEncoder();

    // The poolings of a vector, by bit; several are concatenated in this order.
    static constexpr unsigned cls = 1, max = 2, mean = 4, meanSqrtLength = 8, weightedMean = 16, lastToken = 32;

    std::shared_ptr<SharedThreadPool> threads_;
    std::unique_ptr<WordPiece> tokenizer_;
    std::unique_ptr<BertModel> model_;
    unsigned pooling_ = mean;
    bool includePrompt_ = true;
    bool normalize_ = false;
    bool lowercase_ = false;
    std::size_t maxTokens_ = 512;
    std::size_t dimension_ = 0;
    std::string queryPrompt_, documentPrompt_;
    std::string identity_;
};

}  // namespace llm
