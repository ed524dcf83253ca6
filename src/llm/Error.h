#pragma once

#include <stdexcept>
#include <string>

namespace llm {

// The one exception type of the runtime. Its message is readable by a user:
// loading and generation failures end up shown in the window.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
};

// A run stopped because its caller asked it to (see InferenceState::setCancelFlag); not a
// failure to show anyone.
class Cancelled : public Error {
public:
    Cancelled();
};

// Rethrows the exception in flight as an Error whose message starts with the
// context, e.g. "error loading vocabulary: unexpected end of file". Call it
// from a catch block only.
[[noreturn]] void rethrowWithContext(const std::string& context);

}  // namespace llm
