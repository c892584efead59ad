#pragma once

#include "channel/launch_contract.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quillmere::app {

using channel::WindowRole;
using channel::windowRoleName;
using ChatWindowArgs = channel::ChatWindowFields;
using NoteWindowArgs = channel::NoteWindowFields;

struct NoteDetailArgs {
    QString kind = QStringLiteral("received"); // "popup", "received" or "sent"
    QString position = QStringLiteral("center");
    QVariantMap note; // the decoded note with "_popupPosition" set to position
    bool isSent = false;
};

// What a process was started as, read from every argument after the program path.
struct WindowLaunch {
    WindowRole role = WindowRole::Main;
    QString diagnosticsRole = QStringLiteral("main"); // the first argument as given, "main" without one
    ChatWindowArgs chat;
    QString imageUrl;
    NoteWindowArgs note;
    NoteDetailArgs noteDetail;
};

struct LaunchEnvironment {
    QString signedInUid; // "" when nobody is signed in
    // Reads a note handed over as "@<path>"; nothing when refused.
    std::function<std::optional<QByteArray>(const QString &path)> takeHandOver;
};

// The launch contract's fields, completed for this process: the signed-in user as the sender of a note
// that names none, and the note of a note-detail window decoded (from its hand-over file when it has one).
WindowLaunch parseWindowLaunch(const QStringList &arguments, const LaunchEnvironment &environment);

} // namespace quillmere::app
