#pragma once

#include "documents/SentenceEmbedding.h"

#include <cstdint>
#include <string>

struct sb_stemmer;

// The built-in English sentence embedding: no download, no network, and the
// same vector for the same text on every run and machine.
//
// A text's words are lower-cased, stop words dropped and the rest reduced to
// their Snowball English stems. Each stem and each pair of neighbouring stems
// is a feature, hashed with 64-bit FNV-1a into one of `dimension` slots with
// a sign taken from the hash; a feature's weight grows with the square root
// of its count. The vector is L2-normalised, so cosine similarity is a dot
// product. A text without a usable word has no vector.
//
// Holds a stemmer with per-call state: use one object from one thread at a time.
class EnglishSentenceEmbedding final : public SentenceEmbedding {
public:
    static constexpr int dimension = 512;

    EnglishSentenceEmbedding();
    ~EnglishSentenceEmbedding() override;
    EnglishSentenceEmbedding(const EnglishSentenceEmbedding&) = delete;
    EnglishSentenceEmbedding& operator=(const EnglishSentenceEmbedding&) = delete;

    std::optional<std::vector<double>> vector(const QString& text) override;

private:
    std::string stem(const std::string& word);

    sb_stemmer* m_stemmer;
};
