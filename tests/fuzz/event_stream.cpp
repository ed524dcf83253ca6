// What the remote chat client reads from a server it does not control, and the address the user
// types for it. Every input is read three ways:
// - as a server-sent event stream after a header (byte 0: a small limit on a line or an event's
//   data, 1 + 4 * byte; byte 1: a count of pieces, low 4 bits; then one byte a piece, its
//   length): fed whole, byte by byte, and in the header's pieces under its limit, the reader
//   gives the events (and overflow, and whether it stopped in an event) of a plain reading of
//   the whole stream; the events' JSON then becomes reply text that is UTF-8, that only grows,
//   and that nothing adds to after an error event or "[DONE]";
// - whole, as an answer that is not streamed and as the body of an error status, whose messages
//   are one readable line of UTF-8;
// - whole, as a server address: an accepted one is a URL libcurl reads with the same scheme, host
//   and port, that parses to itself again, and whose plain-http host, as the resolver reads it,
//   is loopback or on a private network.
#include "remote/ChatClient.h"
#include "remote/Endpoint.h"
#include "remote/EventStream.h"
#include "remote/RemoteError.h"
#include "remote/ReplyEvents.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

struct Reading {
    std::vector<std::string> events;
    bool overflowed = false;
    bool midEvent = false;

    bool operator==(const Reading&) const = default;
};

// The stream read whole, line by line, as the format describes it.
Reading plainReading(std::string_view stream, std::size_t limit)
{
    Reading reading;
    std::string data;
    bool hasData = false;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t end = stream.find_first_of("\r\n", at);
        const std::size_t lineEnd = end == std::string_view::npos ? stream.size() : end;
        if (lineEnd - at > limit) {
            reading.overflowed = true;
            return reading;
        }
        if (end == std::string_view::npos) {
            reading.midEvent = true;
            return reading;
        }
        const std::string_view line = stream.substr(at, end - at);
        at = end + 1;
        if (stream[end] == '\r' && at < stream.size() && stream[at] == '\n')
            ++at;
        if (line.empty()) {
            if (hasData)
                reading.events.push_back(data);
            data.clear();
            hasData = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (line.substr(0, colon) != "data")
            continue;
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (data.size() + (hasData ? 1 : 0) + value.size() > limit) {
            reading.overflowed = true;
            return reading;
        }
        if (hasData)
            data += '\n';
        data += value;
        hasData = true;
    }
    reading.midEvent = hasData;
    return reading;
}

Reading readInPieces(std::string_view stream, std::size_t limit, const std::vector<std::size_t>& pieces)
{
    remote::EventStream reader(limit);
    Reading reading;
    std::size_t at = 0;
    const auto take = [&](std::size_t length) {
        for (std::string& event : reader.feed(stream.substr(at, length)))
            reading.events.push_back(std::move(event));
        at += length;
    };
    for (const std::size_t piece : pieces)
        take(std::min(piece, stream.size() - at));
    take(stream.size() - at);
    reading.overflowed = reader.overflowed();
    reading.midEvent = reader.midEvent();
    check(!reading.overflowed || !reading.midEvent);
    return reading;
}

bool validUtf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
        const unsigned char lead = byte(0);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(i) & 0xC0) != 0x80)
                return false;
            code = code << 6 | (byte(i) & 0x3F);
        }
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

// A message for the user: one line of UTF-8, of bounded length, naming the server.
void checkMessage(const std::string& message, std::string_view start)
{
    check(message.starts_with(start) && message.size() < 600 && validUtf8(message));
    check(std::none_of(message.begin(), message.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }));
}

const char* const host = "chat.example.org";
const std::string_view fromServer = "The server at chat.example.org ";

void checkReply(const std::vector<std::string>& events)
{
    remote::ReplyEvents reply(host);
    bool over = false;
    for (const std::string& event : events) {
        const std::size_t before = reply.text().size();
        const std::size_t pieces = reply.pieces();
        bool added = false;
        try {
            added = reply.take(event);
        } catch (const remote::RemoteError& error) {
            check(!over);
            checkMessage(error.what(), fromServer);
            over = true;
        }
        check(added ? reply.pieces() == pieces + 1 && reply.text().size() > before
                    : reply.pieces() == pieces && reply.text().size() == before);
        check(!(added && over));
        if (reply.done())
            over = true;
    }
    check(validUtf8(reply.text()) && validUtf8(reply.finishReason()));
}

void checkAnswer(const std::string& body)
{
    remote::ReplyEvents reply(host);
    try {
        reply.takeWhole(body);
        check(reply.pieces() <= 1 && validUtf8(reply.text()));
    } catch (const remote::RemoteError& error) {
        checkMessage(error.what(), fromServer);
    }
    const std::string retryAfter = body.substr(0, body.find('\n'));
    for (const long status : {400L, 429L, 503L})
        checkMessage(remote::ChatClient::statusMessage(host, status, retryAfter, body), fromServer);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Loopback or private, as the resolver reads the host: a number it takes as an address (in any
// form it takes, "127.1" too) in those ranges, or else a name of this computer.
bool resolvesLocally(const std::string& name)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        const std::string host = lower(name);
        return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
    }
    bool local = true;
    for (const addrinfo* one = found; one; one = one->ai_next) {
        uint8_t v4[4];
        bool isV4 = false;
        if (one->ai_family == AF_INET) {
            std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(one->ai_addr)->sin_addr, 4);
            isV4 = true;
        } else {
            const uint8_t* v6 = reinterpret_cast<const sockaddr_in6*>(one->ai_addr)->sin6_addr.s6_addr;
            static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (std::memcmp(v6, mapped, 12) == 0) {
                std::memcpy(v4, v6 + 12, 4);
                isV4 = true;
            } else
                local = local && (std::memcmp(v6, loopback, 16) == 0 || (v6[0] & 0xFE) == 0xFC ||
                                  (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80));
        }
        if (isV4)
            local = local && (v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) ||
                              (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254));
    }
    freeaddrinfo(found);
    return local;
}

std::string urlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return {};
    std::string value = text;
    curl_free(text);
    return value;
}

void checkAddress(const std::string& address)
{
    remote::Endpoint endpoint;
    try {
        endpoint = remote::Endpoint::parse(address);
    } catch (const remote::RemoteError& error) {
        checkMessage(error.what(), "The server address ");
        return;
    }
    const std::string& base = endpoint.apiBase();
    check(base.ends_with("/v1") && endpoint.chatUrl() == base + "/chat/completions");
    // What the connection reads from the URL (the flags libcurl's own transfers parse it with).
    CURLU* url = curl_url();
    check(curl_url_set(url, CURLUPART_URL, endpoint.chatUrl().c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK);
    const std::string scheme = urlPart(url, CURLUPART_SCHEME);
    std::string urlHost = urlPart(url, CURLUPART_HOST);
    const std::string port = urlPart(url, CURLUPART_PORT);
    curl_url_cleanup(url);
    check(scheme == (endpoint.encrypted() ? "https" : "http"));
    const std::string shown = endpoint.displayHost();
    const std::string shownPort = port.empty() ? "" : ":" + port;
    check(shown.ends_with(shownPort));
    const std::string shownHost = shown.substr(0, shown.size() - shownPort.size());
    if (urlHost.starts_with("[") && urlHost.ends_with("]")) {
        // libcurl writes an IPv6 address in its shortest form: the same address
        urlHost = urlHost.substr(1, urlHost.size() - 2);
        in6_addr fromUrl{}, fromShown{};
        check(shownHost.starts_with("[") && shownHost.ends_with("]") &&
              inet_pton(AF_INET6, urlHost.c_str(), &fromUrl) == 1 &&
              inet_pton(AF_INET6, shownHost.substr(1, shownHost.size() - 2).c_str(), &fromShown) == 1 &&
              std::memcmp(&fromUrl, &fromShown, sizeof fromUrl) == 0);
    } else
        check(lower(urlHost) == shownHost);
    check(endpoint.encrypted() || (remote::Endpoint::isLocalOrPrivate(urlHost) && resolvesLocally(urlHost)));
    const remote::Endpoint again = remote::Endpoint::parse(base);
    check(again.apiBase() == base && again.displayHost() == endpoint.displayHost() &&
          again.encrypted() == endpoint.encrypted());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkAddress(input);
    checkAnswer(input);

    std::size_t at = 0;
    const std::size_t limit = size > 0 ? 1 + 4 * std::size_t{data[at++]} : 1;
    std::vector<std::size_t> pieces(at < size ? data[at++] & 0x0F : 0);
    for (std::size_t& piece : pieces)
        piece = at < size ? data[at++] : 0;
    const std::string_view stream = std::string_view(input).substr(at);

    const Reading whole = readInPieces(stream, remote::EventStream::defaultMaxEventBytes, {});
    check(whole == plainReading(stream, remote::EventStream::defaultMaxEventBytes));
    check(readInPieces(stream, remote::EventStream::defaultMaxEventBytes,
                       std::vector<std::size_t>(stream.size(), 1)) == whole);
    check(readInPieces(stream, limit, pieces) == plainReading(stream, limit));
    checkReply(whole.events);
    return 0;
}
