#pragma once

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QStringList>

// A GL driver and the compiler a software GL driver brings.
inline const QStringList kGlDrivers { QStringLiteral("libGLX_mesa"), QStringLiteral("libEGL_mesa"),
                                      QStringLiteral("swrast_dri"), QStringLiteral("libLLVM") };

// The file names of every library this process has mapped now, from /proc/self/maps.
inline QSet<QString> mappedLibraries()
{
    QSet<QString> names;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    // A file of /proc has no size: read to its end rather than asking where that is.
    for (const QByteArray &raw : maps.readAll().split('\n')) {
        const QString line = QString::fromLocal8Bit(raw).trimmed();
        const qsizetype slash = line.indexOf(QLatin1Char('/'));
        if (slash >= 0 && line.contains(QStringLiteral(".so")))
            names.insert(QFileInfo(line.mid(slash)).fileName());
    }
    return names;
}

// Whether any mapped library's name starts with `prefix` ("libQt6WebEngineCore").
inline bool mapsLibrary(const QSet<QString> &names, const QString &prefix)
{
    for (const QString &name : names)
        if (name.startsWith(prefix))
            return true;
    return false;
}
