#pragma once

#include <QObject>
#include <QString>

#include <optional>

// Who wrote a message. The namespace only carries the meta-object that lets QML read the enum
// (MessageRoles.User, MessageRoles.Assistant); C++ code uses the alias MessageRole.
namespace MessageRoles {
Q_NAMESPACE

enum class MessageRole {
    User,
    Assistant,
};
Q_ENUM_NS(MessageRole)

}  // namespace MessageRoles

using MessageRole = MessageRoles::MessageRole;

// The raw value a role is stored as: "user" or "assistant". Stored on disk: do not change or reuse.
QString toRawValue(MessageRole role);

// The role whose raw value is exactly `raw` (case-sensitive, no trimming); nothing otherwise.
std::optional<MessageRole> messageRoleFromRawValue(const QString& raw);
