#pragma once

#include "documents/SentenceEmbedding.h"

#include <cstdint>
#include <string>

struct sb_stemmer;

// The built-in English sentence embedding: no download, no network, and the
// same vector for the same text on every run and machine.
//
// A text's words are lower-cased, stop words dropped and the rest reduced to
// their Snowball English stems. Each stem is hashed with 64-bit FNV-1a into
// one of `dimension` slots with a sign taken from the hash, weighted by the
// square root of its count. (Pairs of neighbouring stems were tried as extra
// features and made retrieval worse.) The vector is L2-normalised, so cosine similarity is a dot
// product. A text without a usable word has no vector.
//
// Holds a stemmer with per-call state: use one object from one thread at a time.
class EnglishSentenceEmbedding final : public SentenceEmbedding {
public:
    static constexpr int dimension = 1024;

    EnglishSentenceEmbedding();
    ~EnglishSentenceEmbedding() override;
    EnglishSentenceEmbedding(const EnglishSentenceEmbedding&) = delete;
    EnglishSentenceEmbedding& operator=(const EnglishSentenceEmbedding&) = delete;

    std::optional<std::vector<double>> vector(const QString& text) override;

private:
    std::string stem(const std::string& word);

    sb_stemmer* m_stemmer;
};
