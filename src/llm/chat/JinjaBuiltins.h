#pragma once

#include "llm/chat/JinjaValue.h"

#include <optional>
#include <string>

// The filters, tests and methods templates call, with Python's behaviour.
namespace llm::jinja {

Value applyFilter(const std::string& name, const Value& input, CallArgs& args);
bool applyTest(const std::string& name, const Value& input, CallArgs& args);
// A method of a str, dict or list bound to the object (e.g. "a b".split).
std::optional<Value> boundMethod(const Value& object, const std::string& name);

// jinja2's attribute and item lookup: a failed lookup gives Undefined,
// looking into an undefined value raises.
Value getAttribute(const Value& object, const std::string& name);
Value getItem(const Value& object, const Value& key);

}  // namespace llm::jinja
