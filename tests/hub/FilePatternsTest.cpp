/*
 * Checks which repository paths a set of patterns selects, by file extension at any depth or by
 * folder.
 */
#include "hub/FilePatterns.h"

#include <gtest/gtest.h>

namespace {

struct PatternCase {
    const char* path;
    bool matches;
};

TEST(FilePatterns, MatchesModelFilesAnywhereInTheRepository)
{
    const hub::FilePatterns patterns({"*.safetensors", "*.json"});
    // The extension must end the path and match in case: against *.json, config.json.bak fails on
    // its ending and CONFIG.JSON on its case, while nested/deeper/tokenizer.json passes although
    // it lies two folders down.
    const PatternCase cases[] = {
        {"model.safetensors", true},
        {"config.json", true},
        {"nested/deeper/tokenizer.json", true},
        {"model-00001-of-00002.safetensors", true},
        {"README.md", false},
        {"config.json.bak", false},
        {"CONFIG.JSON", false},
        {"weights.safetensors.index", false},
        {".gitattributes", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patterns.matches(c.path), c.matches) << c.path;
}

TEST(FilePatterns, FolderPatternMatchesEverythingBelowIt)
{
    const hub::FilePatterns patterns({"tokenizer/"});
    EXPECT_TRUE(patterns.matches("tokenizer/vocab.txt"));
    EXPECT_FALSE(patterns.matches("other/vocab.txt"));
}

}  // namespace
