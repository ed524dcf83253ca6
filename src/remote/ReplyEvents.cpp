/*
 * Builds up a chat reply from streamed events or from one whole answer, using the same text, piece
 * count and finish reason for both. take() parses an event and appends the first choice's text,
 * while takeWhole() does so for a complete body. Both read the choice through choiceOf() and
 * report bad input through fail().
 */
#include "remote/ReplyEvents.h"

#include "remote/RemoteError.h"
#include "remote/ServerText.h"

#include <nlohmann/json.hpp>

namespace remote {

namespace {

// The text a choice adds ("delta" of a stream's event, "message" of a whole answer) and its
// reason for ending, when it gives them.
struct Choice {
    std::string piece;
    std::string finishReason;
};

Choice choiceOf(const nlohmann::json& answer, const char* field)
{
    Choice choice;
    const auto choices = answer.find("choices");
    // The shape is tested step by step because the JSON comes from the server. Whatever is missing
    // or of another type, such as a null "content", leaves its string empty instead of throwing.
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return choice;
    const nlohmann::json& first = choices->front();
    const auto content = first.find(field);
    if (content != first.end() && content->is_object() && content->contains("content") &&
        (*content)["content"].is_string())
        choice.piece = (*content)["content"].get<std::string>();
    const auto finish = first.find("finish_reason");
    if (finish != first.end() && finish->is_string())
        choice.finishReason = finish->get<std::string>();
    return choice;
}

}  // namespace

ReplyEvents::ReplyEvents(std::string host)
    : host_(std::move(host))
{
}

void ReplyEvents::fail(const std::string& message)
{
    // Set before the throw, so a caller that catches the error and calls take() again gets false.
    failed_ = true;
    throw RemoteError(message);
}

bool ReplyEvents::take(const std::string& data)
{
    if (done_ || failed_)
        return false;
    if (data == "[DONE]") {
        done_ = true;
        return false;
    }
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so fails the next test.
    const auto event = nlohmann::json::parse(data, nullptr, false);
    if (!event.is_object())
        fail("The server at " + host_ + " sent an event that is not the chat API's JSON: \"" +
             serverLine(data, 60) + "\"");
    if (event.contains("error")) {
        const std::string reason = serverReason(data);
        fail("The server at " + host_ + " ended the reply with an error" +
             (reason.empty() ? std::string() : ": " + reason));
    }
    const Choice choice = choiceOf(event, "delta");
    // An event without a reason leaves the earlier one in place.
    if (!choice.finishReason.empty())
        finishReason_ = choice.finishReason;
    if (choice.piece.empty())
        return false;
    text_ += choice.piece;
    ++pieces_;
    return true;
}

void ReplyEvents::takeWhole(const std::string& body)
{
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    // Stricter than take(), where an event without choices simply adds nothing: a whole answer
    // must have at least one.
    if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
        answer["choices"].empty())
        fail("The server at " + host_ + " sent an answer that is not the chat API's JSON");
    const Choice choice = choiceOf(answer, "message");
    if (!choice.finishReason.empty())
        finishReason_ = choice.finishReason;
    if (!choice.piece.empty()) {
        text_ += choice.piece;
        ++pieces_;
    }
}

}  // namespace remote
