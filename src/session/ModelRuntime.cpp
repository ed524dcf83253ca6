#include "session/ModelRuntime.h"

#include <stdexcept>

// Filled in once the runtime's loading and generation interface is in place.

std::shared_ptr<llm::ModelContainer> ModelRuntime::loadFromHub(const QString&, const QString&, const QString&,
                                                               const ProgressCallback&)
{
    throw std::runtime_error("The language-model runtime is not available in this build");
}

std::shared_ptr<llm::ModelContainer> ModelRuntime::loadFromFolder(const QString&)
{
    throw std::runtime_error("The language-model runtime is not available in this build");
}

void ModelRuntime::generate(const std::shared_ptr<llm::ModelContainer>&, const QString&, const TextCallback&)
{
    throw std::runtime_error("The language-model runtime is not available in this build");
}
