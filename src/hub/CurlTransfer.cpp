/*
 * Puts the shared options on an easy handle; it starts no transfer, so a caller can add or
 * override options before performing it.
 */
#include "hub/CurlTransfer.h"

#include <curl/curl.h>

namespace hub {

void prepareTransfer(void* handle, char* errorText, CurlCallback onHeader, CurlCallback onBody, void* user)
{
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ondrel/0.1");
    // libcurl keeps this pointer and `user` without copying what they point to, so both must
    // outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, user);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
}

}  // namespace hub
