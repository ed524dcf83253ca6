/*
 * Fixes the strings stored for the user and assistant roles, and checks that any other string
 * tried yields no role instead of a default.
 */
#include "store/MessageRole.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageRole, RawValuesAreTheStoredStrings)
{
    EXPECT_EQ(toRawValue(MessageRole::User), QStringLiteral("user"));
    EXPECT_EQ(toRawValue(MessageRole::Assistant), QStringLiteral("assistant"));
}

TEST(MessageRole, OnlyTheExactRawValueBuildsARole)
{
    // The near misses differ in case, a space, a newline or a missing letter, so trimming or case
    // folding would fail here.
    const struct {
        const char* raw;
        std::optional<MessageRole> role;
    } cases[] = {
        {"user", MessageRole::User}, {"assistant", MessageRole::Assistant},
        {"User", std::nullopt},      {"ASSISTANT", std::nullopt},
        {" user", std::nullopt},     {"assistant\n", std::nullopt},
        {"system", std::nullopt},    {"", std::nullopt},
        {"use", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageRoleFromRawValue(QString::fromUtf8(c.raw)), c.role) << '"' << c.raw << '"';
}

}  // namespace
