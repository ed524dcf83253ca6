/*
 * Makes text from a server fit for a message. serverReason() picks the most specific explanation
 * out of an error body and passes it through serverLine(), which cleans and shortens it.
 */
#include "remote/ServerText.h"

#include "llm/Utf8.h"

#include <nlohmann/json.hpp>

namespace remote {

std::string serverLine(std::string_view text, std::size_t maxBytes)
{
    std::string line;
    for (const unsigned char c : llm::utf8::sanitize(text)) {
        const bool control = c < 0x20 || c == 0x7f;
        // Control characters at the start vanish, and a run of them after text leaves a single
        // space.
        if (!control)
            line += static_cast<char>(c);
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.size() > maxBytes) {
        // Leaves room for the dots: a limit of 10 keeps up to 7 bytes of text. The loop then steps
        // back over UTF-8 continuation bytes (10xxxxxx), so no character is split.
        std::size_t cut = maxBytes > 3 ? maxBytes - 3 : 0;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line = line.substr(0, cut) + "...";
    }
    return line;
}

std::string serverReason(const std::string& body)
{
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        const auto error = json.find("error");
        if (error != json.end() && error->is_string())
            return serverLine(error->get<std::string>());
        if (error != json.end() && error->is_object() && error->contains("message") &&
            (*error)["message"].is_string())
            return serverLine((*error)["message"].get<std::string>());
        if (json.contains("message") && json["message"].is_string())
            return serverLine(json["message"].get<std::string>());
        if (json.contains("detail") && json["detail"].is_string())
            return serverLine(json["detail"].get<std::string>());
        // A JSON object without a known field gives no reason, so raw JSON isn't shown as plain
        // text.
        return {};
    }
    // a short plain text, not a page
    if (body.size() < 300 && body.find('<') == std::string::npos)
        return serverLine(body);
    return {};
}

}  // namespace remote
