#include "documents/EnglishStopWords.h"

#include <algorithm>
#include <array>

namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 250> stopWords = {
    "a",         "about",      "above",      "after",   "again",        "against",  "ah",        "all",
    "also",      "although",   "always",     "am",      "among",        "amongst",  "an",        "and",
    "another",   "any",        "anybody",    "anyone",  "anything",     "anyway",   "are",       "aren't",
    "as",        "at",         "be",         "became",  "because",      "become",   "becomes",   "been",
    "before",    "began",      "being",      "below",   "beside",       "besides",  "between",   "both",
    "but",       "by",         "can",        "can't",   "cannot",       "could",    "couldn't",  "did",
    "didn't",    "do",         "does",       "doesn't", "doing",        "don't",    "down",      "during",
    "each",      "else",       "elsewhere",  "enough",  "etc",          "even",     "ever",      "every",
    "everybody", "everyone",   "everything", "few",     "for",          "from",     "further",   "had",
    "hadn't",    "has",        "hasn't",     "have",    "haven't",      "having",   "he",        "he'd",
    "he'll",     "he's",       "her",        "here",    "here's",       "hers",     "herself",   "him",
    "himself",   "his",        "how",        "how's",   "however",      "i",        "i'd",       "i'll",
    "i'm",       "i've",       "if",         "in",      "indeed",       "into",     "is",        "isn't",
    "it",        "it's",       "its",        "itself",  "just",         "let's",    "may",       "me",
    "might",     "miss",       "more",       "most",    "mr",           "mrs",      "must",      "mustn't",
    "my",        "myself",     "neither",    "never",   "nevertheless", "no",       "nobody",    "none",
    "nor",       "not",        "nothing",    "now",     "of",           "off",      "often",     "oh",
    "on",        "once",       "only",       "onto",    "or",           "other",    "ought",     "our",
    "ours",      "ourselves",  "out",        "over",    "own",          "perhaps",  "quite",     "rather",
    "same",      "shall",      "shan't",     "she",     "she'd",        "she'll",   "she's",     "should",
    "shouldn't", "since",      "so",         "some",    "somebody",     "someone",  "something", "sometimes",
    "soon",      "still",      "such",       "than",    "that",         "that's",   "the",       "their",
    "theirs",    "them",       "themselves", "then",    "there",        "there's",  "these",     "they",
    "they'd",    "they'll",    "they're",    "they've", "this",         "those",    "though",    "through",
    "thus",      "to",         "together",   "too",     "toward",       "towards",  "under",     "until",
    "up",        "upon",       "us",         "very",    "was",          "wasn't",   "we",        "we'd",
    "we'll",     "we're",      "we've",      "were",    "weren't",      "what",     "what's",    "whatever",
    "when",      "when's",     "whenever",   "where",   "where's",      "wherever", "whether",   "which",
    "while",     "who",        "who's",      "whoever", "whom",         "whose",    "why",       "why's",
    "will",      "with",       "within",     "without", "won't",        "would",    "wouldn't",  "yes",
    "yet",       "you",        "you'd",      "you'll",  "you're",       "you've",   "your",      "yours",
    "yourself",  "yourselves",
};

}  // namespace

bool isEnglishStopWord(std::string_view word)
{
    static_assert(std::is_sorted(stopWords.begin(), stopWords.end()));
    return std::binary_search(stopWords.begin(), stopWords.end(), word);
}
