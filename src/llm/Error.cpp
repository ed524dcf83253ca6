/*
 * rethrowWithContext() throws the current exception again to learn its type, then builds an Error
 * from the context and its text.
 */
#include "llm/Error.h"

#include <exception>
#include <new>

namespace llm {

Error::Error(const std::string& message)
    : std::runtime_error(message)
{ }

Cancelled::Cancelled()
    : Error("the run was cancelled")
{ }

void rethrowWithContext(const std::string& context)
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Must be caught ahead of std::exception, its base class.
        throw Error(context + ": out of memory");
    } catch (const std::exception& e) {
        throw Error(context + ": " + e.what());
    }
}

}  // namespace llm
