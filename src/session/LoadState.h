#pragma once

#include <QMetaType>
#include <QString>

// Where the model lifecycle stands, as shown by the status screens.
//
// A value type. Two values are equal when their kinds are equal, except that
// two errors are equal only with the same texts. Two loading values are equal
// whatever their progress and label, so observers of a change see one when the
// case (or the error text) changes and not on every progress report.
class LoadState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind)
    Q_PROPERTY(double progress READ progress)
    Q_PROPERTY(QString label READ label)
    Q_PROPERTY(QString error READ error)
    Q_PROPERTY(QString errorDetails READ errorDetails)

public:
    enum class Kind { NotLoaded, AwaitingConsent, Loading, Ready, Error };
    Q_ENUM(Kind)

    LoadState() = default;

    static LoadState notLoaded();
    static LoadState awaitingConsent();
    static LoadState loading(double progress, const QString& label);
    static LoadState ready();
    // `description` says in plain words what happened and what to do; `details` is the failure's
    // own text (the download client's or the runtime's), shown on request.
    static LoadState error(const QString& description, const QString& details = {});

    Kind kind() const { return m_kind; }
    // "notLoaded", "awaitingConsent", "loading", "ready" or "error", for messages; code compares kind().
    QString kindName() const;
    // The completed fraction 0...1 while loading, otherwise 0.
    double progress() const { return m_progress; }
    // The text under the progress bar while loading, otherwise empty.
    QString label() const { return m_label; }
    // The failure's description for an error, otherwise empty.
    QString error() const { return m_error; }
    // The failure's own text for an error, otherwise empty.
    QString errorDetails() const { return m_details; }
    // For a terminal: the failure's own text when there is one, else the description.
    QString errorText() const { return m_details.isEmpty() ? m_error : m_details; }

    bool isLoading() const { return m_kind == Kind::Loading; }
    bool isReady() const { return m_kind == Kind::Ready; }
    bool isError() const { return m_kind == Kind::Error; }

    bool operator==(const LoadState& other) const;
    bool operator!=(const LoadState& other) const { return !(*this == other); }

private:
    Kind m_kind = Kind::NotLoaded;
    double m_progress = 0.0;
    QString m_label;
    QString m_error;
    QString m_details;
};

Q_DECLARE_METATYPE(LoadState)
