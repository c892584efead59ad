/*
 * Checks how the program's settings are loaded and how its preferences are stored. The AppSettings
 * tests load a missing file and hand-written ones, then compare single keys and the URLs built
 * from them. The Preferences tests share one file under XDG_CONFIG_HOME, so they delete it before
 * they begin. A separate QSettings object on that file plays the part of another process, and the
 * file's inode number tells whether a call wrote anything.
 */
#include "app/core/app_settings.h"
#include "app/core/preferences.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace quillmere::app;

namespace {

// Replaces the whole file, so keys from an earlier call are gone. It returns void because gtest's
// fatal assertions require that, and a failed open ends this helper but not the calling test.
void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The data reaches the file when f goes out of scope and closes, so a caller can load the path
    // right after the call.
    f.write(text);
}

QString configHome()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

} // namespace

TEST(AppSettings, DefaultsPointAtTheLocalServer)
{
    QTemporaryDir dir;
    // The name is never created in the fresh folder, so the values below are defaults.
    const AppSettings s = AppSettings::load(dir.filePath(QStringLiteral("missing.conf")));
    EXPECT_EQ(s.projectId, QStringLiteral("quillmere-local"));
    // A default of its own and not derived from projectId: the next test sets the project to
    // team-7 and this bucket stays the same.
    EXPECT_EQ(s.storageBucket, QStringLiteral("quillmere-local.local"));
    EXPECT_EQ(
        s.documentsRoot(),
        QStringLiteral("http://127.0.0.1:9400/v1/projects/quillmere-local/databases/(default)/documents"));
    // Built from the documents root, with http turned into ws and ":listen" appended.
    EXPECT_EQ(s.listenUrl,
              QStringLiteral(
                  "ws://127.0.0.1:9400/v1/projects/quillmere-local/databases/(default)/documents:listen"));
    EXPECT_EQ(s.authBase, QStringLiteral("http://127.0.0.1:9400/identitytoolkit.googleapis.com/v1"));
    EXPECT_EQ(s.tokenBase, QStringLiteral("http://127.0.0.1:9400/securetoken.googleapis.com/v1"));
    EXPECT_EQ(s.storageBase, QStringLiteral("http://127.0.0.1:9400/v0"));
    EXPECT_EQ(s.functionUrl(QStringLiteral("sendBulkNote")),
              QUrl(QStringLiteral("http://127.0.0.1:9400/quillmere-local/us-central1/sendBulkNote")));
    EXPECT_EQ(s.updateInfoUrl(), QUrl(QStringLiteral("http://127.0.0.1:9400/orvane/update/UpdateInfo.txt")));
    EXPECT_EQ(s.makerSite, QStringLiteral("http://127.0.0.1:9400/"));
    EXPECT_EQ(s.hubPort, 34567);
    EXPECT_FALSE(s.apiKey.isEmpty());
    // The anchors make this exactly 32 lower-case hexadecimal digits; one more or an upper-case
    // letter would not match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(s.socialLoginKey).hasMatch());
}

TEST(AppSettings, FileFromTheEnvironmentOverridesKeyByKey)
{
    // Holds as long as the variable named by kConfigEnv is unset, so this comes before the test
    // sets it.
    EXPECT_EQ(AppSettings::filePath(), configHome() + QStringLiteral("/Quillmere/quillmere.conf"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("other.conf"));
    // The documents base ends in a slash on purpose: the root expected below has a single slash
    // before "v1", so the join must not double it. Its https scheme also has to carry over to the
    // listen URL as wss.
    writeText(path,
              "[cloud]\nprojectId=team-7\ndocumentsBase=https://docs.example.test/\n"
              "apiKey=AIzaLocal\n[update]\nhost=updates.example.test:8080\n");
    qputenv(AppSettings::kConfigEnv, path.toLocal8Bit());
    EXPECT_EQ(AppSettings::filePath(), path);
    const AppSettings s = AppSettings::load(AppSettings::filePath());
    // Cleared before the checks so that later tests find the default path again; s has already
    // been loaded.
    qunsetenv(AppSettings::kConfigEnv);

    EXPECT_EQ(s.projectId, QStringLiteral("team-7"));
    EXPECT_EQ(s.apiKey, QStringLiteral("AIzaLocal"));
    EXPECT_EQ(s.documentsRoot(),
              QStringLiteral("https://docs.example.test/v1/projects/team-7/databases/(default)/documents"));
    // Without its own entry the listen stream follows the documents root.
    EXPECT_EQ(
        s.listenUrl,
        QStringLiteral("wss://docs.example.test/v1/projects/team-7/databases/(default)/documents:listen"));
    EXPECT_EQ(s.updateInfoUrl(),
              QUrl(QStringLiteral("http://updates.example.test:8080/orvane/update/UpdateInfo.txt")));
    // Untouched keys keep their defaults.
    EXPECT_EQ(s.storageBucket, QStringLiteral("quillmere-local.local"));

    // This drops the documents base written above, and the explicit entry is used word for word
    // instead of a derived URL.
    writeText(path, "[cloud]\nlistenUrl=ws://elsewhere:1/listen\n");
    EXPECT_EQ(AppSettings::load(path).listenUrl, QStringLiteral("ws://elsewhere:1/listen"));

    // The hub's port; a value that is no port keeps the default.
    for (const auto &[text, port] :
         { std::pair { "41000", 41000 }, { "0", 34567 }, { "70000", 34567 }, { "x", 34567 } }) {
        // 41000 lies within 1 to 65535 and is taken. 0 and 70000 lie outside that range and "x" is
        // no number, so these three give 34567.
        writeText(path, QByteArray("[hub]\nport=") + text + "\n");
        EXPECT_EQ(AppSettings::load(path).hubPort, port) << text;
    }
}

TEST(Preferences, KeysAsNamedSharedBetweenProcesses)
{
    const Preferences preferences;
    EXPECT_EQ(preferences.filePath(), configHome() + QStringLiteral("/Quillmere/preferences.ini"));
    QFile::remove(preferences.filePath());

    EXPECT_FALSE(preferences.contains(QStringLiteral("popup_position")));
    // An absent key is nullopt and not false, which lets a caller tell "never set" from "switched
    // off".
    EXPECT_EQ(preferences.getBool(QStringLiteral("popupEnabled")), std::nullopt);

    EXPECT_TRUE(preferences.setString(QStringLiteral("popup_position"), QStringLiteral("center")));
    EXPECT_TRUE(preferences.setBool(QStringLiteral("popupSoundEnabled"), false));
    // The number is far above 2147483647, so it survives only if the whole way through the file is
    // 64 bits wide.
    EXPECT_TRUE(preferences.setInt(QStringLiteral("session_token"), 1767323045678));
    EXPECT_EQ(preferences.getString(QStringLiteral("popup_position")), QStringLiteral("center"));
    // Comparing the optional with false passes only for a stored false; nullopt would fail.
    EXPECT_EQ(preferences.getBool(QStringLiteral("popupSoundEnabled")), false);
    EXPECT_EQ(preferences.getInt(QStringLiteral("session_token")), 1767323045678);

    // Reads the file past the class to pin the format other processes rely on: the key names
    // unchanged and booleans as plain words.
    QFile raw(preferences.filePath());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    EXPECT_TRUE(text.contains("popup_position=center")) << text.constData();
    EXPECT_TRUE(text.contains("popupSoundEnabled=false")) << text.constData();

    // Another process writes: the next read sees it.
    {
        // QSettings writes its changes out at the latest when it is destroyed, so the inner scope
        // puts them on disk before the next read.
        QSettings other(preferences.filePath(), QSettings::IniFormat);
        other.setValue(QStringLiteral("popupEnabled"), false);
        other.setValue(QStringLiteral("popup_position"), QStringLiteral("topLeft"));
    }
    EXPECT_EQ(preferences.getBool(QStringLiteral("popupEnabled")), false);
    EXPECT_EQ(preferences.getString(QStringLiteral("popup_position")), QStringLiteral("topLeft"));

    EXPECT_TRUE(preferences.remove(QStringLiteral("popupEnabled")));
    EXPECT_EQ(preferences.getBool(QStringLiteral("popupEnabled")), std::nullopt);
    // Removing one key leaves the others in the file alone.
    EXPECT_EQ(preferences.getString(QStringLiteral("popup_position")), QStringLiteral("topLeft"));
}

// Every write replaces the file and waits for the disk, so a value the file already holds is left as it is;
// what counts is the file as it stands, another process's writes included.
TEST(Preferences, AValueTheFileHoldsIsNotWrittenAgain)
{
    const Preferences preferences;
    const QString path = preferences.filePath();
    QFile::remove(path);
    // Replacing a file creates the new one while the old still exists, so the inode number changes
    // with a write and stays the same without one. 0 stands for no file.
    const auto inode = [&] {
        struct stat info { };
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };

    // Removing an absent key counts as success.
    EXPECT_TRUE(preferences.remove(QStringLiteral("presence_device")));
    EXPECT_FALSE(QFile::exists(path)) << "removing a key the file lacks wrote the file";

    ASSERT_TRUE(preferences.setString(QStringLiteral("presence_device"), QStringLiteral("d1")));
    const ino_t written = inode();
    // Had the file been missing, both numbers would be 0 and the comparison below would prove
    // nothing.
    ASSERT_NE(written, ino_t(0));
    EXPECT_TRUE(preferences.setString(QStringLiteral("presence_device"), QStringLiteral("d1")));
    EXPECT_EQ(inode(), written) << "the same value was written again";

    {
        QSettings other(path, QSettings::IniFormat);
        other.setValue(QStringLiteral("presence_device"), QStringLiteral("d2"));
    }
    // Taken after the other writer has finished, since its write may change the inode too.
    const ino_t changed = inode();
    // This object wrote "d1" itself earlier, but the file now says "d2". A comparison with a
    // remembered value would skip the write; one with the file has to make it.
    EXPECT_TRUE(preferences.setString(QStringLiteral("presence_device"), QStringLiteral("d1")));
    EXPECT_NE(inode(), changed);
    EXPECT_EQ(preferences.getString(QStringLiteral("presence_device")), QStringLiteral("d1"));

    EXPECT_TRUE(preferences.remove(QStringLiteral("presence_device")));
    EXPECT_EQ(preferences.getString(QStringLiteral("presence_device")), std::nullopt);
}
