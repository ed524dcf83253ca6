// The server's request decoding, JSON body to request: any bytes either decode into a request
// that keeps the bounds the server relies on, or are refused with a 400 whose body is JSON
// naming at most the field at fault; never a crash, a hang or another exception. Embeddings
// requests go through the same body parser.
#include "server/ApiError.h"
#include "server/ChatRequest.h"
#include "server/EmbeddingRequest.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace {

void checkRefusal(const server::ApiError& error)
{
    if (error.status() != 400 || error.message().empty() || !nlohmann::json::accept(error.body()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const server::RequestLimits limits;
    try {
        const server::ChatRequest request = server::ChatRequest::decode(body, limits);
        if (request.model.empty() || request.messages.empty() || request.messages.size() > limits.maxMessages ||
            request.stop.size() > limits.maxStopSequences || !(request.temperature >= 0 && request.temperature <= 2) ||
            !(request.topP > 0 && request.topP <= 1) || (request.maxTokens && *request.maxTokens < 1))
            std::abort();
        for (const llm::ChatTurn& turn : request.messages)
            if (turn.role != "system" && turn.role != "user" && turn.role != "assistant")
                std::abort();
        for (const std::string& stop : request.stop)
            if (stop.empty() || stop.size() > limits.maxStopBytes)
                std::abort();
    } catch (const server::ApiError& error) {
        checkRefusal(error);
    }
    try {
        const server::EmbeddingRequest request = server::EmbeddingRequest::decode(body, limits);
        if (request.inputs.empty() || request.inputs.size() > limits.maxEmbeddingInputs)
            std::abort();
    } catch (const server::ApiError& error) {
        checkRefusal(error);
    }
    return 0;
}
