#include "app/services/hub/hub_key.h"

#include "channel/private_folder.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <sys/stat.h>

namespace quillmere::app::hub {

QByteArray generateHubKey()
{
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    return raw.toHex();
}

QString hubKeyPath()
{
    const QString folder = privateFolderPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/hub.key");
}

bool publishHubKey(const QByteArray &key)
{
    // Children started from here inherit the key even when the file cannot be written.
    qputenv(kHubKeyEnv, key);
    // A folder that is a link or that others can enter would expose the key.
    if (ensurePrivateFolder().isEmpty())
        return false;
    QSaveFile file(hubKeyPath());
    // The temporary file QSaveFile writes through is created 0600 before any byte of the key is written.
    const mode_t previous = ::umask(0077);
    const bool opened = file.open(QIODevice::WriteOnly);
    ::umask(previous);
    if (!opened)
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(key);
    return file.commit();
}

QByteArray readHubKey()
{
    const QByteArray fromEnv = qgetenv(kHubKeyEnv).trimmed();
    if (!fromEnv.isEmpty())
        return fromEnv;
    QFile file(hubKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256).trimmed();
}

bool hubKeysEqual(const QByteArray &presented, const QByteArray &expected)
{
    if (expected.isEmpty() || presented.size() != expected.size())
        return false;
    // The length of the key is public (64 hex digits); only its content must not leak through timing.
    volatile unsigned char diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        diff = static_cast<unsigned char>(diff | (presented[i] ^ expected[i]));
    return diff == 0;
}

} // namespace quillmere::app::hub
