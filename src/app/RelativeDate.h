#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Relative dates for the conversation list, in the named presentation with wide units
// ("yesterday", "2 hours ago", "now", "last week") of the user's locale, formatted by ICU.
class RelativeDate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit RelativeDate(QObject* parent = nullptr);

    // `date` relative to `now`, in the user's locale; a date after `now` reads "now".
    Q_INVOKABLE QString formatAt(const QDateTime& date, const QDateTime& now) const;
    // `date` relative to `now`, in the locale named `locale` (ICU form, e.g. "en_US"); an empty
    // name means the user's locale.
    static QString format(const QDateTime& date, const QDateTime& now, const QString& locale = {});
};
