// A chat template's source: parsed and rendered over a short conversation, as the runtime does
// with the template a model repository ships.
#include "llm/Error.h"
#include "llm/chat/ChatTemplate.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto messages = nlohmann::ordered_json::parse(R"([
      {"role": "system", "content": "You are a helpful assistant."},
      {"role": "user", "content": "Hello!"},
      {"role": "assistant", "content": "Hi. How can I help?"},
      {"role": "user", "content": "Summarise the attached text, please."}
    ])");
    std::tm today{};
    today.tm_year = 126;
    today.tm_mon = 11;
    today.tm_mday = 16;
    try {
        const llm::ChatTemplate chatTemplate(std::string(reinterpret_cast<const char*>(data), size),
                                             "<|begin_of_text|>", "<|eot_id|>");
        chatTemplate.render(messages, true, today);
    } catch (const llm::Error&) { }
    return 0;
}
