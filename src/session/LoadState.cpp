/*
 * Builds load state values and compares them. A factory starts from a default value and fills in
 * just the fields its kind uses, so text or progress from an earlier state can't carry over into
 * the next one.
 */
#include "session/LoadState.h"

LoadState LoadState::notLoaded()
{
    return LoadState();
}

LoadState LoadState::awaitingConsent()
{
    LoadState state;
    state.m_kind = Kind::AwaitingConsent;
    return state;
}

LoadState LoadState::loading(double progress, const QString& label)
{
    LoadState state;
    state.m_kind = Kind::Loading;
    state.m_progress = progress;
    state.m_label = label;
    return state;
}

LoadState LoadState::ready()
{
    LoadState state;
    state.m_kind = Kind::Ready;
    return state;
}

LoadState LoadState::error(const QString& description, const QString& details)
{
    LoadState state;
    state.m_kind = Kind::Error;
    state.m_error = description;
    state.m_details = details;
    return state;
}

QString LoadState::kindName() const
{
    switch (m_kind) {
    case Kind::NotLoaded: return QStringLiteral("notLoaded");
    case Kind::AwaitingConsent: return QStringLiteral("awaitingConsent");
    case Kind::Loading: return QStringLiteral("loading");
    case Kind::Ready: return QStringLiteral("ready");
    case Kind::Error: return QStringLiteral("error");
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets the
    // compiler warn when a kind is added without a name here.
    return {};
}

bool LoadState::operator==(const LoadState& other) const
{
    if (m_kind != other.m_kind)
        return false;
    if (m_kind == Kind::Error)
        return m_error == other.m_error && m_details == other.m_details;
    return true;
}
