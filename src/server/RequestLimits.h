#pragma once

#include <cstddef>

namespace server {

// Bounds on what one request may ask of the server's request decoding. The body's size is
// bounded before decoding (ServerOptions::maxBodyBytes); these bound its shape.
struct RequestLimits {
    // Nesting of arrays and objects: a chat request needs four levels (body, messages, a
    // message, its content parts); anything far deeper is not a chat request.
    int maxJsonDepth = 32;
    // Messages of one chat request.
    std::size_t maxMessages = 2048;
    // Stop sequences (as OpenAI's API allows) and the bytes of each.
    std::size_t maxStopSequences = 4;
    std::size_t maxStopBytes = 256;
    // Texts of one embeddings request.
    std::size_t maxEmbeddingInputs = 2048;
};

}  // namespace server
