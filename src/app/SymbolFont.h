#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The icon font the Symbol component draws with (Material Icons, from the system's font
// directory), loaded once into the application's font database.
class SymbolFont : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)
    Q_PROPERTY(bool available READ available CONSTANT)

public:
    explicit SymbolFont(QObject* parent = nullptr);

    static QString family();
    static bool available();
};
