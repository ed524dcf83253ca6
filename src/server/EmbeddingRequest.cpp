/*
 * Turns the JSON body of an embeddings request into a model name and a list of texts, throwing at
 * the first field that does not fit, so a caller gets either a complete request or an error.
 */
#include "server/EmbeddingRequest.h"

#include "server/ApiError.h"
#include "server/JsonBody.h"

namespace server {

EmbeddingRequest EmbeddingRequest::decode(std::string_view body, const RequestLimits& limits)
{
    const nlohmann::json root = parseJsonBody(body, limits.maxJsonDepth);
    if (!root.is_object())
        throw ApiError::invalidRequest("The request body must be a JSON object.");
    EmbeddingRequest request;
    const auto model = root.find("model");
    // The order matters: get_ref throws the JSON library's own type error on a value that is not a
    // string.
    if (model == root.end() || !model->is_string() || model->get_ref<const std::string&>().empty())
        throw ApiError::invalidRequest("'model' is required: the id of a model from GET /v1/models.", "model");
    request.model = model->get<std::string>();
    const auto input = root.find("input");
    const auto notText = [] {
        return ApiError::invalidRequest("'input' must be a string or a non-empty array of strings.", "input");
    };
    if (input == root.end())
        throw notText();
    // A single string becomes a list of one, and may be empty; an empty array is refused.
    if (input->is_string()) {
        request.inputs.push_back(input->get<std::string>());
    } else if (input->is_array() && !input->empty()) {
        // Counted before any text is copied.
        if (input->size() > limits.maxEmbeddingInputs)
            throw ApiError::invalidRequest(
                "At most " + std::to_string(limits.maxEmbeddingInputs) + " inputs are allowed in one request.", "input");
        for (const auto& item : *input) {
            // One item of another type refuses the whole request.
            if (!item.is_string())
                throw notText();
            request.inputs.push_back(item.get<std::string>());
        }
    } else {
        throw notText();
    }
    return request;
}

}  // namespace server
