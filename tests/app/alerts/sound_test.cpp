#include "app/core/assets.h"
#include "app/services/alerts/chat_sound_service.h"

#include "tests/app/main/mapped_libraries.h"
#include "tests/cloud/support/test_support.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace quillmere::testing {

namespace {

// The real player on this machine: with an audio output the sound plays through, without one (a CI
// runner) it plays nothing; either way the player is released and the caller never fails. The media
// libraries come with the first sound, not before.
TEST(MessageSound, TheProgramsOwnSoundLoadsTheMediaLibrariesPlaysOrFailsQuietlyAndIsReleased)
{
    const QString file = app::assetPath(QStringLiteral("assets/sounds/message.mp3"));
    ASSERT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    app::alerts::MediaSoundPlayer player;
    app::alerts::ChatSoundService sound(player);
    EXPECT_EQ(sound.soundFile(), file);
    int released = 0;
    QObject::connect(&player, &app::alerts::MediaSoundPlayer::released, [&] {
        ++released;
        changed();
    });
    EXPECT_FALSE(mapsLibrary(mappedLibraries(), QStringLiteral("libQt6Multimedia")));

    sound.playMessageSound();
    EXPECT_TRUE(mapsLibrary(mappedLibraries(), QStringLiteral("libQt6Multimedia")));
    EXPECT_EQ(released, 0) << "never from inside the call";
    ASSERT_TRUE(waitFor([&] { return released == 1; }, 15000));
    EXPECT_EQ(player.playing(), 0);

    // A missing file is said and dropped.
    app::alerts::ChatSoundService missing(player, QStringLiteral("/nonexistent/message.mp3"));
    missing.playMessageSound();
    ASSERT_TRUE(waitFor([&] { return released == 2; }, 15000));
    EXPECT_EQ(player.playing(), 0);
}

} // namespace

} // namespace quillmere::testing
