/*
 * Finds the icon font's family name by loading the first usable font file, and reports whether the
 * font database has that family.
 */
#include "app/SymbolFont.h"

#include <QFile>
#include <QFontDatabase>

namespace {

const char* const kFontPaths[] = {
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
    "/usr/local/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
};

QString loadFamily()
{
    for (const char* path : kFontPaths) {
        if (!QFile::exists(QString::fromLatin1(path)))
            continue;
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
        // A file that fails to load gives no families, so the next path is tried.
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.first();
    }
    // Fontconfig may still know the font by name.
    return QStringLiteral("Material Icons");
}

}  // namespace

SymbolFont::SymbolFont(QObject* parent)
    : QObject(parent)
{ }

QString SymbolFont::family()
{
    static const QString name = loadFamily();
    return name;
}

bool SymbolFont::available()
{
    // Calling family() first makes sure the font file has been loaded before the database is
    // asked.
    return QFontDatabase::hasFamily(family());
}
