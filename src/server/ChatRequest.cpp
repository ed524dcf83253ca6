/*
 * Decodes the JSON body of a chat request into a ChatRequest, or refuses it with an error that
 * names the offending parameter. ChatRequest::decode parses the body and reads it field by field
 * through small typed readers, which all go through field and so treat null like an absent value.
 * Every refusal is an exception, so a caller gets either a complete request or none. The readers
 * hand out pointers into the parsed document, which has to stay alive until decoding ends.
 */
#include "server/ChatRequest.h"

#include "server/ApiError.h"
#include "server/JsonBody.h"

#include <cmath>
#include <limits>

namespace server {

namespace {

using nlohmann::json;

// Being noreturn, it lets the callers use a pointer right after the check that refuses it when
// null.
[[noreturn]] void refuse(const std::string& param, const std::string& message)
{
    throw ApiError::invalidRequest(message, param);
}

// Finds a member, with null counting as absent, because many clients send null for options they
// leave unset. The pointer refers into the object and is valid only as long as that object.
const json* field(const json& object, const char* name)
{
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Absent means false. Other types are refused, not converted: neither 1 nor "true" passes.
bool boolean(const json& body, const char* name)
{
    const json* value = field(body, name);
    if (!value)
        return false;
    if (!value->is_boolean())
        refuse(name, std::string("'") + name + "' must be true or false.");
    return value->get<bool>();
}

std::optional<double> number(const json& body, const char* name, double low, double high)
{
    const json* value = field(body, name);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        refuse(name, std::string("'") + name + "' must be a number.");
    const double x = value->get<double>();
    // Written as a negated range so that a value that compares with nothing, NaN, would be refused
    // too. Both bounds are allowed; the message shows them as JSON, for example "between 0.0 and
    // 2.0".
    if (!(x >= low && x <= high))
        refuse(name, std::string("'") + name + "' must be between " + json(low).dump() + " and " + json(high).dump() +
                         ".");
    return x;
}

std::optional<std::int64_t> integer(const json& body, const char* name)
{
    const json* value = field(body, name);
    if (!value)
        return std::nullopt;
    // Must come before the conversion: the parser keeps non-negative integers as unsigned, and
    // 9223372036854775808 would turn negative as a signed value. Anything up to
    // 9223372036854775807 passes.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        refuse(name, std::string("'") + name + "' is too large.");
    // Goes by how the number is written, so 1.0 is refused although its value is whole. Negative
    // integers pass; each caller sets its own lower bound.
    if (!value->is_number_integer())
        refuse(name, std::string("'") + name + "' must be an integer.");
    return value->get<std::int64_t>();
}

// Brings both forms of content down to one string. The param passed in, such as "messages[2]", is
// extended on the way down, so an error can point at "messages[2].content[0].type".
std::string messageContent(const json& message, const std::string& param)
{
    const json* content = field(message, "content");
    if (!content)
        refuse(param + ".content", "Each message needs a 'content': a string or an array of text parts.");
    if (content->is_string())
        return content->get<std::string>();
    if (!content->is_array())
        refuse(param + ".content", "A message's 'content' must be a string or an array of text parts.");
    std::string text;
    for (std::size_t i = 0; i < content->size(); ++i) {
        const json& part = (*content)[i];
        const std::string partParam = param + ".content[" + std::to_string(i) + "]";
        if (!part.is_object())
            refuse(partParam, "A content part must be an object such as {\"type\": \"text\", \"text\": \"...\"}.");
        const json* type = field(part, "type");
        if (!type || !type->is_string())
            refuse(partParam + ".type", "A content part needs a 'type'.");
        if (*type != "text")
            refuse(partParam + ".type", "Content parts of type '" + type->get<std::string>() +
                                            "' are not supported: this model reads text only.");
        const json* partText = field(part, "text");
        if (!partText || !partText->is_string())
            refuse(partParam + ".text", "A text part needs a string 'text'.");
        // Parts are joined by a line break: "a" and "b" give "a\nb". An empty array gives an empty
        // text, just as an empty string does.
        if (i > 0)
            text += '\n';
        text += partText->get<std::string>();
    }
    return text;
}

llm::ChatTurn decodeMessage(const json& message, const std::string& param)
{
    if (!message.is_object())
        refuse(param, "Each message must be an object with a 'role' and a 'content'.");
    const json* role = field(message, "role");
    if (!role || !role->is_string())
        refuse(param + ".role", "Each message needs a 'role': system, user or assistant.");
    std::string name = role->get<std::string>();
    // "developer" is another name for the system role in newer clients, and it is mapped before
    // the checks so that the chat template only meets system, user and assistant.
    if (name == "developer")
        name = "system";
    if (name == "tool" || name == "function")
        refuse(param + ".role", "Messages with the role '" + name + "' are not supported: this server has no tools.");
    if (name != "system" && name != "user" && name != "assistant")
        refuse(param + ".role", "'" + name + "' is not a role this server knows: use system, user or assistant.");
    // An empty list asks for nothing, so an assistant message sent back with "tool_calls": [] is
    // accepted.
    if (const json* calls = field(message, "tool_calls"); calls && !(calls->is_array() && calls->empty()))
        refuse(param + ".tool_calls", "Tool calls are not supported: this server has no tools.");
    return {name, messageContent(message, param)};
}

std::vector<std::string> stopSequences(const json& body, const RequestLimits& limits)
{
    const json* stop = field(body, "stop");
    if (!stop)
        return {};
    std::vector<std::string> sequences;
    // A single string is treated as a list of one, so the checks on emptiness and length below
    // cover both forms.
    if (stop->is_string()) {
        sequences.push_back(stop->get<std::string>());
    } else if (stop->is_array()) {
        if (stop->size() > limits.maxStopSequences)
            refuse("stop", "At most " + std::to_string(limits.maxStopSequences) + " stop sequences are allowed.");
        for (const json& item : *stop) {
            if (!item.is_string())
                refuse("stop", "Each stop sequence must be a string.");
            sequences.push_back(item.get<std::string>());
        }
    } else {
        refuse("stop", "'stop' must be a string or an array of strings.");
    }
    for (const std::string& sequence : sequences) {
        // An empty sequence would match at once, before any text was written.
        if (sequence.empty())
            refuse("stop", "A stop sequence must not be empty.");
        // The limit counts UTF-8 bytes, not characters: "é" takes two.
        if (sequence.size() > limits.maxStopBytes)
            refuse("stop", "A stop sequence may have at most " + std::to_string(limits.maxStopBytes) + " bytes.");
    }
    return sequences;
}

// Fields whose meaning this server cannot honour: present with anything but their neutral
// value, the request is refused rather than answered differently from what it asked.
void refuseUnsupported(const json& body)
{
    // Absent, null and 1 all pass. The message separates a meaningless count such as 0 from a
    // valid one that is not offered, such as 2.
    if (const auto n = integer(body, "n"); n && *n != 1)
        refuse("n", *n < 1 ? "'n' must be at least 1." : "Only n = 1 is supported: this server writes one choice.");
    for (const char* name : {"tools", "functions"})
        if (const json* value = field(body, name); value && !(value->is_array() && value->empty()))
            refuse(name, std::string("'") + name + "' is not supported: this server has no tools.");
    // With no tools to call, "none" and "auto" come to the same thing. An object that names a
    // function compares unequal to both and is refused.
    if (const json* choice = field(body, "tool_choice"); choice && *choice != "none" && *choice != "auto")
        refuse("tool_choice", "'tool_choice' is not supported: this server has no tools.");
    if (const json* choice = field(body, "function_call"); choice && *choice != "none" && *choice != "auto")
        refuse("function_call", "'function_call' is not supported: this server has no tools.");
    if (const json* format = field(body, "response_format")) {
        // A format that is not an object leaves type null and is refused along with the
        // unsupported types.
        const json* type = format->is_object() ? field(*format, "type") : nullptr;
        if (!type || *type != "text")
            refuse("response_format", "Only the response format {\"type\": \"text\"} is supported.");
    }
    // The boolean reader also refuses values of the wrong type, so "logprobs": 1 fails with its
    // own message.
    if (boolean(body, "logprobs"))
        refuse("logprobs", "Log probabilities are not supported.");
    if (const auto top = integer(body, "top_logprobs"); top && *top != 0)
        refuse("top_logprobs", "Log probabilities are not supported.");
    if (const json* bias = field(body, "logit_bias"); bias && !(bias->is_object() && bias->empty()))
        refuse("logit_bias", "'logit_bias' is not supported.");
    // Compared as a whole list: ["text"] passes, ["text", "audio"] does not.
    if (const json* modalities = field(body, "modalities"); modalities && *modalities != json::array({"text"}))
        refuse("modalities", "Only the text modality is supported.");
    if (field(body, "audio"))
        refuse("audio", "Audio output is not supported.");
}

}  // namespace

// Checks the required fields first, then what cannot be honoured, then the options. The first
// problem found ends the decoding, so a request with several mistakes hears of one at a time.
ChatRequest ChatRequest::decode(std::string_view body, const RequestLimits& limits)
{
    // The depth limit is passed to the parser itself, so that deep nesting is dealt with before
    // any field is read.
    const json root = parseJsonBody(body, limits.maxJsonDepth);
    if (!root.is_object())
        throw ApiError::invalidRequest("The request body must be a JSON object.");
    ChatRequest request;

    const json* model = field(root, "model");
    // The type has to be tested before get_ref, which throws an exception of the JSON library for
    // anything but a string.
    if (!model || !model->is_string() || model->get_ref<const std::string&>().empty())
        refuse("model", "'model' is required: the id of a model from GET /v1/models.");
    request.model = model->get<std::string>();

    const json* messages = field(root, "messages");
    if (!messages || !messages->is_array() || messages->empty())
        refuse("messages", "'messages' is required: a non-empty array of messages.");
    // Checked before the loop, so an overlong list is refused without decoding a single message.
    if (messages->size() > limits.maxMessages)
        refuse("messages", "At most " + std::to_string(limits.maxMessages) + " messages are allowed in one request.");
    for (std::size_t i = 0; i < messages->size(); ++i)
        request.messages.push_back(decodeMessage((*messages)[i], "messages[" + std::to_string(i) + "]"));

    refuseUnsupported(root);

    request.stream = boolean(root, "stream");
    // Checked even without "stream", where includeUsage has no effect: a whole answer carries its
    // usage anyway.
    if (const json* options = field(root, "stream_options")) {
        if (!options->is_object())
            refuse("stream_options", "'stream_options' must be an object.");
        request.includeUsage = boolean(*options, "include_usage");
    }

    // Both names are checked, so a max_tokens of 0 is refused even next to a valid
    // max_completion_tokens.
    for (const char* name : {"max_tokens", "max_completion_tokens"}) {
        if (const auto limit = integer(root, name)) {
            if (*limit < 1)
                refuse(name, std::string("'") + name + "' must be at least 1.");
            request.maxTokens = limit;  // max_completion_tokens, read last, wins
        }
    }
    if (const auto temperature = number(root, "temperature", 0.0, 2.0))
        request.temperature = static_cast<float>(*temperature);
    // Has to follow the temperature, because a top_p of 0 replaces it: temperature 0.8 with top_p
    // 0 becomes temperature 0 with topP 1. The test looks at the float, so a tiny double that
    // rounds to 0 on conversion is treated the same way.
    if (const auto topP = number(root, "top_p", 0.0, 1.0)) {
        request.topP = static_cast<float>(*topP);
        if (request.topP <= 0.0f) {
            request.temperature = 0.0f;
            request.topP = 1.0f;
        }
    }
    // A negative seed wraps around, -1 to 18446744073709551615, so different seeds stay different.
    if (const auto seed = integer(root, "seed"))
        request.seed = static_cast<std::uint64_t>(*seed);
    request.stop = stopSequences(root, limits);
    return request;
}

}  // namespace server
