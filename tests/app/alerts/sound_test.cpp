#include "app/core/assets.h"
#include "app/services/alerts/chat_sound_service.h"

#include "tests/cloud/support/test_support.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillmere::testing {

namespace {

// The real player on this machine: with an audio output the sound plays through and the player is
// released; without one (a CI runner) it plays nothing and holds nothing. Neither way fails the caller.
TEST(MessageSound, TheProgramsOwnSoundPlaysOrFailsQuietlyAndThePlayerIsReleased)
{
    const QString file = app::assetPath(QStringLiteral("assets/sounds/message.mp3"));
    ASSERT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    app::alerts::MediaSoundPlayer player;
    app::alerts::ChatSoundService sound(player);
    EXPECT_EQ(sound.soundFile(), file);
    QObject::connect(&player, &app::alerts::MediaSoundPlayer::released, [] { changed(); });
    sound.playMessageSound();
    if (QMediaDevices::defaultAudioOutput().isNull())
        EXPECT_EQ(player.playing(), 0);
    else
        EXPECT_TRUE(waitFor([&] { return player.playing() == 0; }, 15000));

    // A missing file is said and dropped.
    app::alerts::ChatSoundService missing(player, QStringLiteral("/nonexistent/message.mp3"));
    missing.playMessageSound();
    EXPECT_EQ(player.playing(), 0);
}

} // namespace

} // namespace quillmere::testing
