#pragma once

#include "llm/chat/JinjaNodes.h"

#include <string>
#include <unordered_map>

namespace llm::jinja {

// A parsed Jinja template, rendered the way the hub's Python tooling renders
// chat templates (trim_blocks, lstrip_blocks, loop controls, no autoescape).
// Parse and render failures raise TemplateError with a Python-style message
// such as "TypeError: 'NoneType' object is not iterable".
class Template {
public:
    explicit Template(const std::string& source);

    // `variables` become the template's globals beside the built-in ones
    // (namespace, range, dict, raise_exception and any the caller adds).
    std::string render(std::unordered_map<std::string, Value> variables) const;

private:
    Body body_;
};

}  // namespace llm::jinja
