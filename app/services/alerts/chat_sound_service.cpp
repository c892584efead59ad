/*
 * Plays the message sound through a media player that is created on first use and then kept. The
 * service only chooses the file; failures end in the debug output and never reach the caller.
 */
#include "app/services/alerts/chat_sound_service.h"

#include "app/core/assets.h"

#include "channel/sound.h"

#include <QDebug>

namespace quillmere::app::alerts {

SoundPlayer::~SoundPlayer() = default;

MediaSoundPlayer::MediaSoundPlayer(QObject *parent)
    : QObject(parent)
{
}

void MediaSoundPlayer::play(const QString &file)
{
    if (!m_player) {
        QString error;
        m_player = sound::newPlayer(this, &error);
        // The pointer stays null after a failed creation, so the next sound tries again.
        if (!m_player) {
            qDebug().noquote() << QStringLiteral("sound error: ") + error;
            return;
        }
        // Connected once, together with the creation, so later sounds do not add further handlers.
        // An empty error means the sound played through.
        connect(m_player, &sound::Player::ended, this, [this](const QString &error) {
            if (!error.isEmpty())
                qDebug().noquote() << QStringLiteral("sound error: ") + error;
            Q_EMIT released();
        });
    }
    m_player->play(file);
}

int MediaSoundPlayer::playing() const
{
    return m_player ? m_player->playing() : 0;
}

ChatSoundService::ChatSoundService(SoundPlayer &player, QString soundFile)
    : m_player(player)
    , m_soundFile(soundFile.isEmpty() ? assetPath(QStringLiteral("assets/sounds/message.mp3")) : soundFile)
{
}

void ChatSoundService::playMessageSound()
{
    m_player.play(m_soundFile);
}

} // namespace quillmere::app::alerts
