/*
 * Builds the options from their defaults and the environment; a variable that is set but empty
 * counts as unset.
 */
#include "hub/HubOptions.h"

#include <cstdlib>

namespace hub {

HubOptions HubOptions::fromEnvironment()
{
    HubOptions options;
    if (const char* endpoint = std::getenv("ONDREL_HUB_ENDPOINT"); endpoint && *endpoint)
        options.endpoint = endpoint;
    if (const char* token = std::getenv("ONDREL_HUB_TOKEN"); token && *token)
        options.token = std::string(token);
    return options;
}

}  // namespace hub
