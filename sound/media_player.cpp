// The player behind channel/sound.h: Qt Multimedia, a media player per sound, released when it reports
// the end or a failure.
#include "channel/sound.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMetaObject>
#include <QUrl>

#include <memory>

namespace quillmere::sound {

namespace {

// Sounds may overlap: each play() makes its own QMediaPlayer and raises the shared count, which
// end() lowers once for that sound.
class MediaPlayer final : public Player {
public:
    using Player::Player;

    void play(const QString &file) override
    {
        // Counted before the checks because the failure paths also go through end(): a missing
        // file takes the count from 0 to 1 and back to 0.
        ++m_playing;
        if (!QFileInfo(file).isFile()) {
            endLater(QStringLiteral("no sound file ") + file);
            return;
        }
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            endLater(QStringLiteral("no audio output"));
            return;
        }
        auto *player = new QMediaPlayer(this);
        // A child of the player, so it is deleted along with it.
        auto *output = new QAudioOutput(device, player);
        player->setAudioOutput(output);
        // Both connections hold a copy of release, so the flag is shared between them. One bad
        // file can report an invalid status and an error; without the flag the count would drop
        // twice.
        auto done = std::make_shared<bool>(false);
        const auto release = [this, player, done](const QString &error) {
            if (*done)
                return;
            *done = true;
            // This runs inside one of the player's own signals, so the player is deleted later,
            // from the event loop.
            player->disconnect(this);
            player->deleteLater();
            end(error);
        };
        connect(player, &QMediaPlayer::mediaStatusChanged, this, [release](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia)
                release(QString());
            else if (status == QMediaPlayer::InvalidMedia)
                release(QStringLiteral("not a sound the player can play"));
        });
        connect(player, &QMediaPlayer::errorOccurred, this,
                [release](QMediaPlayer::Error, const QString &message) { release(message); });
        // Set after the signals are connected, so that no report from loading is missed.
        player->setSource(QUrl::fromLocalFile(file));
        player->play();
    }

    int playing() const override { return m_playing; }

private:
    void end(const QString &error)
    {
        // Lowered before the signal, so a slot that asks playing() no longer counts this sound.
        --m_playing;
        Q_EMIT ended(error);
    }
    // Never from inside play(): the caller is not called back before it returns.
    void endLater(const QString &error)
    {
        // With this object as context, the queued call is dropped if the object is destroyed
        // first.
        QMetaObject::invokeMethod(
            this, [this, error] { end(error); }, Qt::QueuedConnection);
    }

    int m_playing = 0;
};

} // namespace

} // namespace quillmere::sound

// C linkage keeps the exported name unmangled, so the function can be looked up by name in a
// loaded library.
extern "C" Q_DECL_EXPORT quillmere::sound::Player *quillmere_new_sound_player(QObject *parent)
{
    return new quillmere::sound::MediaPlayer(parent);
}
