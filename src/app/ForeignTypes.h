#pragma once

// Makes the store, session and import types known to QML under the Ondrel module, so views can
// declare properties of these types; they are created in C++ only. The one place these libraries'
// types are registered: the libraries themselves know nothing of QML.

#include "documents/DocumentImporter.h"
#include "documents/ConversationImporters.h"
#include "session/LoadState.h"
#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QtQml/qqml.h>

struct ForeignLoadState {
    Q_GADGET
    QML_FOREIGN(LoadState)
    QML_VALUE_TYPE(loadState)
};

// LoadState's kinds for comparisons in QML: loadState.kind === LoadState.Ready.
namespace ForeignLoadStateKinds {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(LoadState)
QML_NAMED_ELEMENT(LoadState)
}  // namespace ForeignLoadStateKinds

// Who wrote a message, for comparisons in QML: author === MessageRoles.User.
namespace ForeignMessageRoles {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(MessageRoles)
QML_NAMED_ELEMENT(MessageRoles)
}  // namespace ForeignMessageRoles

struct ForeignModelManager {
    Q_GADGET
    QML_FOREIGN(ModelManager)
    QML_NAMED_ELEMENT(ModelManager)
    QML_UNCREATABLE("The root view owns the window's ModelManager.")
};

struct ForeignDocumentImporter {
    Q_GADGET
    QML_FOREIGN(DocumentImporter)
    QML_NAMED_ELEMENT(DocumentImporter)
    QML_UNCREATABLE("The window's ConversationImporters make one DocumentImporter per conversation.")
};

struct ForeignConversationImporters {
    Q_GADGET
    QML_FOREIGN(ConversationImporters)
    QML_NAMED_ELEMENT(ConversationImporters)
    QML_UNCREATABLE("The root view owns the window's ConversationImporters.")
};

struct ForeignStoreContext {
    Q_GADGET
    QML_FOREIGN(StoreContext)
    QML_NAMED_ELEMENT(StoreContext)
    QML_UNCREATABLE("The application opens the store.")
};

struct ForeignConversationListModel {
    Q_GADGET
    QML_FOREIGN(ConversationListModel)
    QML_NAMED_ELEMENT(ConversationListModel)
    QML_UNCREATABLE("Owned by the store's StoreContext.")
};

struct ForeignConversation {
    Q_GADGET
    QML_FOREIGN(Conversation)
    QML_NAMED_ELEMENT(Conversation)
    QML_UNCREATABLE("Records are made by the store's users in C++.")
};

struct ForeignChatMessage {
    Q_GADGET
    QML_FOREIGN(ChatMessage)
    QML_NAMED_ELEMENT(ChatMessage)
    QML_UNCREATABLE("Records are made by the store's users in C++.")
};

struct ForeignMarlixDocument {
    Q_GADGET
    QML_FOREIGN(MarlixDocument)
    QML_NAMED_ELEMENT(MarlixDocument)
    QML_UNCREATABLE("Records are made by the store's users in C++.")
};
