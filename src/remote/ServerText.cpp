#include "remote/ServerText.h"

#include <nlohmann/json.hpp>

namespace remote {

namespace {

// The length of the UTF-8 character at the start of `text`, or 0 when it does not start with one
// (a stray continuation byte, a cut or overlong sequence, a surrogate, past U+10FFFF).
std::size_t characterLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

}  // namespace

std::string serverLine(std::string_view text, std::size_t maxBytes)
{
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7f) {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
            ++at;
            continue;
        }
        const std::size_t length = characterLength(text.substr(at));
        if (length == 0) {
            line += "\xEF\xBF\xBD";
            ++at;
        } else {
            line.append(text.substr(at, length));
            at += length;
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.size() > maxBytes) {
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
        return {};
    }
    // a short plain text, not a page
    if (body.size() < 300 && body.find('<') == std::string::npos)
        return serverLine(body);
    return {};
}

}  // namespace remote
