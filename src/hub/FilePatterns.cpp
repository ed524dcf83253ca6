#include "hub/FilePatterns.h"

#include <fnmatch.h>

namespace hub {

FilePatterns::FilePatterns(std::vector<std::string> patterns)
    : patterns_(std::move(patterns))
{
    for (auto& pattern : patterns_)
        if (!pattern.empty() && pattern.back() == '/')
            pattern += '*';
}

bool FilePatterns::matches(const std::string& relativePath) const
{
    for (const auto& pattern : patterns_)
        if (fnmatch(pattern.c_str(), relativePath.c_str(), 0) == 0)
            return true;
    return false;
}

}  // namespace hub
