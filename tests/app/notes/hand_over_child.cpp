// A child process of the program's shape: reads its launch as a note-detail window does and writes the
// note it was handed, as taken from the hand-over file, to its standard output.
#include "app/core/note_hand_over.h"
#include "app/core/window_roles.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QByteArray taken;
    quillmere::app::LaunchEnvironment env;
    env.takeHandOver = [&taken](const QString &path) {
        auto bytes = quillmere::app::NoteHandOver::take(path);
        if (bytes)
            taken = *bytes;
        return bytes;
    };
    const quillmere::app::WindowLaunch launch = parseWindowLaunch(app.arguments().mid(1), env);
    std::fwrite(taken.constData(), 1, size_t(taken.size()), stdout);
    std::fputc('\n', stdout);
    // The decoded note as the window has it, for the parent to compare.
    std::fputs(QJsonDocument::fromVariant(launch.noteDetail.note).toJson(QJsonDocument::Compact).constData(),
               stdout);
    return 0;
}
