#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quillmere::app {

enum class WindowRole { Main, ChatWindow, ImageWindow, NoteWindow, NoteDetailWindow };

QString windowRoleName(WindowRole role);

struct ChatWindowArgs {
    QString roomId;
    QString title = QStringLiteral("대화방");
    QString uid;
};

struct NoteWindowArgs {
    QString senderUid;
    // At most one element each: the receiver text (possibly several uids joined by ",") and the nickname
    // text; empty means none.
    QStringList receiverUids;
    QStringList receiverNames;
};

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

WindowLaunch parseWindowLaunch(const QStringList &arguments, const LaunchEnvironment &environment);

} // namespace quillmere::app
