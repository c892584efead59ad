#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// How a window process is started: the role word first, then the role's fields, each one command-line
// argument after the program path. The host builds these lists and the application parses them back;
// both sides use this file only.
namespace quillmere::channel {

enum class WindowRole { Main, ChatWindow, ImageWindow, NoteWindow, NoteDetailWindow };

inline const QString kRoleMain = QStringLiteral("main");
inline const QString kRoleChatWindow = QStringLiteral("chat_window");
inline const QString kRoleImageWindow = QStringLiteral("image_window");
inline const QString kRoleNoteWindow = QStringLiteral("note_window");
inline const QString kRoleNoteDetailWindow = QStringLiteral("note_detail_window");

// Between the sender's uid and the receivers in a note window's receiver argument.
inline const QString kNoteSenderSeparator = QStringLiteral("|||");

QString windowRoleName(WindowRole role);
// Exact and case-sensitive; every other word (and none) is the main window.
WindowRole windowRoleOf(const QString &word);

// The argument lists, role word first.
QStringList chatWindowArguments(const QString &roomId, const QString &title, const QString &uid);
QStringList imageWindowArguments(const QString &imageUrl);
// receivers: the receiver uids joined by ",", optionally preceded by the sender's uid and "|||";
// nickname: one name or several joined by ", ".
QStringList noteWindowArguments(const QString &receivers, const QString &nickname);
// note: the note's JSON text, or a hand-over argument in its place.
QStringList noteDetailWindowArguments(const QString &kind, const QString &position, const QString &note);

struct ChatWindowFields {
    QString roomId;
    QString title = QStringLiteral("대화방");
    QString uid;
};

struct NoteWindowFields {
    QString senderUid; // empty when none was given (the application takes the signed-in user)
    // At most one element each: the receiver text (possibly several uids joined by ",") and the nickname
    // text; empty means none.
    QStringList receiverUids;
    QStringList receiverNames;
};

struct NoteDetailFields {
    QString kind = QStringLiteral("received"); // "popup", "received" or "sent"
    QString position = QStringLiteral("center");
    std::optional<QString> note; // the note argument as given, none without one
};

// What a process was started as, read from every argument after the program path. Missing fields keep
// their defaults, extra arguments are ignored.
struct WindowArguments {
    WindowRole role = WindowRole::Main;
    QString roleWord = kRoleMain; // the first argument as given, "main" without one
    ChatWindowFields chat;
    QString imageUrl;
    NoteWindowFields note;
    NoteDetailFields noteDetail;
};

WindowArguments parseWindowArguments(const QStringList &arguments);

} // namespace quillmere::channel
