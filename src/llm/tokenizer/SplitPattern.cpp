#define PCRE2_CODE_UNIT_WIDTH 8
#include "llm/tokenizer/SplitPattern.h"

#include "llm/Error.h"

#include <pcre2.h>

namespace llm {

struct SplitPattern::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

SplitPattern::SplitPattern(const std::string& pattern)
    : code_(std::make_unique<Code>())
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                &errorCode, &errorOffset, nullptr);
    if (!code_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw Error("invalid split pattern at offset " + std::to_string(errorOffset) + ": " +
                    reinterpret_cast<const char*>(message));
    }
    code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
}

SplitPattern::~SplitPattern() = default;

void SplitPattern::split(std::string_view text, std::vector<std::string_view>& pieces) const
{
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>
        match(pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t offset = 0;
    size_t gapStart = 0;
    while (offset < text.size()) {
        int rc = code_->jit
            ? pcre2_jit_match(code_->code, subject, text.size(), offset, 0, match.get(), nullptr)
            : pcre2_match(code_->code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0)
            throw Error("split pattern failed with PCRE2 error " + std::to_string(rc));
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        size_t start = ovector[0], end = ovector[1];
        if (end == start) {
            // An empty match splits nothing; step over one character.
            offset = start + 1;
            while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
                ++offset;
            continue;
        }
        if (start > gapStart)
            pieces.push_back(text.substr(gapStart, start - gapStart));
        pieces.push_back(text.substr(start, end - start));
        offset = gapStart = end;
    }
    if (gapStart < text.size())
        pieces.push_back(text.substr(gapStart));
}

}  // namespace llm
