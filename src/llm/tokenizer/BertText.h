#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace llm {

// How BERT-family tokenizers prepare text before WordPiece, as tokenizer.json's BertNormalizer
// and BertPreTokenizer describe it:
//  - cleanText: control and format characters (Unicode Cc, Cf, Co; not tab, line feed or
//    carriage return), NUL and U+FFFD go; every white space character becomes a space;
//  - chineseCharacters: each CJK ideograph stands alone between spaces;
//  - stripAccents: canonical decomposition (NFD), then the non-spacing marks (Mn) go;
//  - lowercase: each character's full lower-case mapping, one character at a time (so a final
//    sigma is a plain sigma);
// then the text is cut into words at white space (dropped) and at punctuation (ASCII
// punctuation and Unicode P*; each such character a word of its own). Unicode properties come
// from ICU.
struct BertText {
    bool cleanText = true;
    bool chineseCharacters = true;
    bool stripAccents = true;
    bool lowercase = true;

    // Appends the words of `text` (valid UTF-8) to `words`.
    void words(std::string_view text, std::vector<std::string>& words) const;

    // The normalised text, before it is cut into words.
    std::string normalize(std::string_view text) const;
};

}  // namespace llm
