#pragma once

#include "llm/chat/JinjaLexer.h"
#include "llm/chat/JinjaNodes.h"

namespace llm::jinja {

// Builds the syntax tree of a template from its tokens; raises TemplateError
// ("TemplateSyntaxError: ...") with the line on malformed input.
Body parse(const std::vector<Token>& tokens);

}  // namespace llm::jinja
