#pragma once

#include <cstddef>

namespace hub {

// libcurl's write and header callbacks, as curl_easy_setopt takes them.
using CurlCallback = std::size_t (*)(char* data, std::size_t size, std::size_t count, void* user);

// The settings every transfer of the app starts from, on the easy handle `curl`: TLS peers and
// host names verified, no signals, TCP keep-alive, the app's user agent, libcurl's error text into
// `errorText` (CURL_ERROR_SIZE bytes), and the callbacks that receive the head and the body with
// `user`.
void prepareTransfer(void* curl, char* errorText, CurlCallback onHeader, CurlCallback onBody, void* user);

}  // namespace hub
