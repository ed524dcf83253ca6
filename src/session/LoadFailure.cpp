/*
 * Turns an exception from getting the model ready into a translated summary for the user, with the
 * exception's own text as details. The type of the exception decides the path: a hub error is
 * mapped by its kind, and anything else is treated as the kind Other, which leads to the general
 * sentence.
 */
#include "session/LoadFailure.h"

#include "hub/HubError.h"

#include <QCoreApplication>

namespace {

QString summaryOf(hub::HubErrorKind kind)
{
    // Each text needs the same "LoadFailure" context here as in the translation files, or the
    // lookup falls back to the English source.
    const auto tr = [](const char* text) { return QCoreApplication::translate("LoadFailure", text); };
    switch (kind) {
    case hub::HubErrorKind::NoNetwork:
        return tr("This computer is not connected to a network. Connect it to the internet, then try again.");
    case hub::HubErrorKind::Metered:
        return tr("Your network connection is metered, so Ondrel does not download the model over it. Connect "
                  "to another network, then try again.");
    case hub::HubErrorKind::Unreachable:
        return tr("Ondrel could not reach the model hub. Check your internet connection, then try again.");
    case hub::HubErrorKind::Refused:
        return tr("The model hub refused to send the model.");
    case hub::HubErrorKind::HubFailed:
        return tr("The model hub had a problem and could not send the model. Your connection is fine: try again "
                  "later.");
    case hub::HubErrorKind::DiskFull:
        return tr("There is not enough free disk space for the model. Free some space, then try again; what was "
                  "already downloaded is kept.");
    case hub::HubErrorKind::LocalFiles:
        return tr("Ondrel could not write the model's files on this computer.");
    case hub::HubErrorKind::Cancelled:
        return tr("The download was cancelled.");
    // Shares the final return, which also serves a value outside the listed kinds.
    case hub::HubErrorKind::Other:
        break;
    }
    return tr("Ondrel could not get the model ready.");
}

}  // namespace

LoadFailure LoadFailure::from(const std::exception& error)
{
    // The pointer form of the cast yields null for other exception types, where the reference form
    // would throw.
    const auto* hubError = dynamic_cast<const hub::HubError*>(&error);
    return {summaryOf(hubError ? hubError->kind() : hub::HubErrorKind::Other), QString::fromUtf8(error.what())};
}
