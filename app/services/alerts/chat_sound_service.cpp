#include "app/services/alerts/chat_sound_service.h"

#include "app/core/assets.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDebug>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

#include <memory>

namespace quillmere::app::alerts {

SoundPlayer::~SoundPlayer() = default;

MediaSoundPlayer::MediaSoundPlayer(QObject *parent)
    : QObject(parent)
{
}

void MediaSoundPlayer::play(const QString &file)
{
    if (!QFileInfo(file).isFile()) {
        qDebug().noquote() << QStringLiteral("sound error: no sound file ") + file;
        return;
    }
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        qDebug().noquote() << QStringLiteral("sound error: no audio output");
        return;
    }
    auto *player = new QMediaPlayer(this);
    auto *output = new QAudioOutput(device, player);
    player->setAudioOutput(output);
    ++m_playing;
    auto ended = std::make_shared<bool>(false);
    const auto release = [this, player, ended] {
        if (*ended)
            return;
        *ended = true;
        player->disconnect(this);
        player->deleteLater();
        --m_playing;
        Q_EMIT released();
    };
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [release](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
            release();
    });
    connect(player, &QMediaPlayer::errorOccurred, this,
            [release](QMediaPlayer::Error, const QString &message) {
                qDebug().noquote() << QStringLiteral("sound error: ") + message;
                release();
            });
    player->setSource(QUrl::fromLocalFile(file));
    player->play();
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
