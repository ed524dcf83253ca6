#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What `ondrel-cli bench --prompt-file` measures: replies to the prompts of text files (each
// as the app sends a prompt, through the model's chat template), decoded with and without
// drafts from the conversation in turn, in one run.
struct DraftBenchOptions {
    std::string model;
    std::vector<std::string> promptFiles;
    int tokens = 256;  // the reply's length at most
    int reps = 3;
    int threads = 0;
    float temperature = 0.6f;
    uint64_t seed = 1;  // the same for both, so that both decode the same reply
    bool noDrafts = false;  // measure without drafts only
};

int runDraftBench(const DraftBenchOptions& options);
