#include "app/RelativeDate.h"

#include <QLocale>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace {

struct UnitStep {
    URelativeDateTimeUnit unit;
    qint64 seconds;
};

// The largest unit in which the distance is at least one whole unit is used, as in the
// platform's relative format style.
constexpr UnitStep kSteps[] = {
    {UDAT_REL_UNIT_YEAR, 365 * 24 * 3600},
    {UDAT_REL_UNIT_MONTH, 30 * 24 * 3600},
    {UDAT_REL_UNIT_WEEK, 7 * 24 * 3600},
    {UDAT_REL_UNIT_DAY, 24 * 3600},
    {UDAT_REL_UNIT_HOUR, 3600},
    {UDAT_REL_UNIT_MINUTE, 60},
    {UDAT_REL_UNIT_SECOND, 1},
};

}  // namespace

RelativeDate::RelativeDate(QObject* parent)
    : QObject(parent)
{ }

QString RelativeDate::formatAt(const QDateTime& date, const QDateTime& now) const
{
    return format(date, now);
}

QString RelativeDate::format(const QDateTime& date, const QDateTime& now, const QString& locale)
{
    if (!date.isValid())
        return {};
    QString localeName = locale.isEmpty() ? QLocale().name() : locale;
    if (localeName == QLatin1String("C"))
        localeName = QStringLiteral("en_US");
    // Making a formatter loads the locale's data (milliseconds); every row of the list asks, so
    // one is kept per locale and thread.
    static thread_local std::map<QString, std::unique_ptr<icu::RelativeDateTimeFormatter>> formatters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RelativeDateTimeFormatter>& kept = formatters[localeName];
    if (!kept) {
        auto made =
            std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale(localeName.toUtf8().constData()), nullptr,
                                                             UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_FAILURE(status))
            return QLocale().toString(date.toLocalTime(), QLocale::ShortFormat);
        kept = std::move(made);
    }
    const icu::RelativeDateTimeFormatter& formatter = *kept;

    // A record's date is never after the present: one that is (the list's clock moves on every
    // few seconds, and a conversation may have been updated since) reads "now".
    const qint64 seconds = std::min<qint64>(now.secsTo(date), 0);
    const qint64 distance = std::llabs(seconds);
    UnitStep step = kSteps[std::size(kSteps) - 1];
    for (const UnitStep& candidate : kSteps) {
        if (distance >= candidate.seconds) {
            step = candidate;
            break;
        }
    }
    // Whole units towards zero: 47 hours ago is "yesterday", not "in 2 days" ago.
    const double amount = double(seconds / step.seconds);
    icu::UnicodeString text;
    formatter.format(amount, step.unit, text, status);
    if (U_FAILURE(status))
        return QLocale().toString(date.toLocalTime(), QLocale::ShortFormat);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}
