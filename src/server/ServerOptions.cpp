/*
 * Checks the options one after another and throws at the first that fails, so a caller learns of
 * one problem at a time.
 */
#include "server/ServerOptions.h"

#include "server/AccessPolicy.h"

#include <stdexcept>

namespace server {

void ServerOptions::validate() const
{
    if (!AccessPolicy::isLoopback(host) && apiKey.empty())
        throw std::invalid_argument("the server would be reachable from other computers at " + host +
                                    ": give it an API key (--api-key or ONDREL_API_KEY), or serve on 127.0.0.1");
    if (port < 0 || port > 65535)
        throw std::invalid_argument("the port must be between 0 and 65535");
    // An entry without a scheme, such as "localhost:3000", is refused too.
    for (const std::string& origin : allowedOrigins)
        if (origin == "*" || origin.find("://") == std::string::npos)
            throw std::invalid_argument("an allowed origin is a page's scheme://host[:port], such as "
                                        "http://localhost:3000; \"" + origin + "\" is not");
    // Zero waiting places, one connection thread or a one-token context are each refused; 1, 2 and
    // 2 are the smallest values accepted.
    if (maxWaiting == 0 || httpThreads < 2 || contextTokens < 2)
        throw std::invalid_argument("the server needs a queue, at least two connections and a context");
}

}  // namespace server
