#include "store/MessageRole.h"

namespace {
const QString userRawValue = QStringLiteral("user");
const QString assistantRawValue = QStringLiteral("assistant");
}  // namespace

QString toRawValue(MessageRole role)
{
    switch (role) {
    case MessageRole::User: return userRawValue;
    case MessageRole::Assistant: return assistantRawValue;
    }
    return {};
}

std::optional<MessageRole> messageRoleFromRawValue(const QString& raw)
{
    if (raw == userRawValue)
        return MessageRole::User;
    if (raw == assistantRawValue)
        return MessageRole::Assistant;
    return std::nullopt;
}
