#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// One temporary home per test process: the config, data and private runtime folders the code reaches
// all lie inside it, and QUILLMERE_CONFIG names a settings file there holding `settings`.
class TestHome {
public:
    explicit TestHome(const QByteArray &settings = {})
    {
        const QByteArray base = dir.path().toLocal8Bit();
        QDir().mkpath(dir.path() + QStringLiteral("/config"));
        QDir().mkpath(dir.path() + QStringLiteral("/runtime"));
        QFile::setPermissions(dir.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", base + "/config");
        qputenv("XDG_DATA_HOME", base + "/data");
        qputenv("XDG_RUNTIME_DIR", base + "/runtime");
        QFile conf(dir.path() + QStringLiteral("/config/test.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write(settings);
        qputenv("QUILLMERE_CONFIG", conf.fileName().toLocal8Bit());
    }
    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
};
