#pragma once

#include <string>
#include <vector>

namespace hub {

// Glob patterns over paths within a repository ("*.safetensors", "*.json"), matched on the whole
// relative path in the way the hub's own clients do: shell-style, case-sensitive, and "*" also
// crosses "/", so "*.json" matches "nested/config.json". A pattern ending in "/" matches everything
// below that folder.
class FilePatterns {
public:
    explicit FilePatterns(std::vector<std::string> patterns);
    bool matches(const std::string& relativePath) const;

private:
    std::vector<std::string> patterns_;
};

}  // namespace hub
