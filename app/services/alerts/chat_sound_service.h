#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace quillmere::sound {
class Player;
}

namespace quillmere::app::alerts {

// Plays one sound file once; what fails is written to the debug output and dropped.
class SoundPlayer {
public:
    virtual ~SoundPlayer();
    virtual void play(const QString &file) = 0;
};

// The program's media player (channel/sound.h, loaded on the first sound): a new media player per sound,
// released when it reports the end or a failure. A machine without an audio output (a CI runner) plays
// nothing and says so once per sound in the debug output.
class MediaSoundPlayer final : public QObject, public SoundPlayer {
    Q_OBJECT
public:
    explicit MediaSoundPlayer(QObject *parent = nullptr);
    void play(const QString &file) override;
    // Players still playing.
    int playing() const;

Q_SIGNALS:
    // A player ended (played through or failed) and was released.
    void released();

private:
    QPointer<sound::Player> m_player;
};

// The message sound of the main window and the chat window.
class ChatSoundService {
public:
    // soundFile: the program's own sound; by default the asset beside the program.
    explicit ChatSoundService(SoundPlayer &player, QString soundFile = {});

    // Plays the message sound once. The asset is played where it lies: no copy of it goes to the shared
    // temporary folder, where a fixed name could be taken by another user first.
    void playMessageSound();
    const QString &soundFile() const { return m_soundFile; }

private:
    SoundPlayer &m_player;
    QString m_soundFile;
};

} // namespace quillmere::app::alerts
