#pragma once

#include "server/RequestLimits.h"

#include <string>
#include <string_view>
#include <vector>

namespace server {

// A POST /v1/embeddings body: the model and the texts to embed ('input' as one string or an
// array of strings; arrays of token ids are refused). Throws ApiError (400).
struct EmbeddingRequest {
    std::string model;
    std::vector<std::string> inputs;

    static EmbeddingRequest decode(std::string_view body, const RequestLimits& limits = {});
};

}  // namespace server
