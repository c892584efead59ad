/*
 * Turns a window's role and fields into a command-line argument list and reads such a list back.
 * The builders put the role word at index 0 and the fields behind it; parseWindowArguments picks
 * the role from that word and fills that role's fields alone, leaving the others at their
 * defaults. Fields are told apart by position, so a changed order in a builder needs the same
 * change in its parser.
 */
#include "channel/launch_contract.h"

namespace quillmere::channel {

namespace {

// Takes the sender from its own entry when there are four, or from the front of the receiver text
// when there are three. With fewer entries the fields stay empty.
NoteWindowFields parseNoteWindow(const QStringList &args)
{
    QString sender;
    QString receivers;
    QString nickname;
    if (args.size() == 4) {
        sender = args.at(1).trimmed();
        receivers = args.at(2);
        nickname = args.at(3);
    } else if (args.size() == 3) {
        receivers = args.at(1);
        nickname = args.at(2);
        // The first separator decides: "7|||8,9" gives sender "7" and receivers "8,9".
        const qsizetype cut = receivers.indexOf(kNoteSenderSeparator);
        if (cut >= 0) {
            sender = receivers.left(cut);
            receivers = receivers.mid(cut + kNoteSenderSeparator.size());
        } else {
            sender = args.at(1);
        }
    }
    NoteWindowFields out;
    if (!sender.trimmed().isEmpty())
        out.senderUid = sender;
    // Empty text must give an empty list, not a list holding one empty string. "8,9" stays one
    // element, as nothing is split at commas here.
    if (!receivers.isEmpty())
        out.receiverUids = QStringList { receivers };
    if (!nickname.isEmpty())
        out.receiverNames = QStringList { nickname };
    return out;
}

NoteDetailFields parseNoteDetail(const QStringList &args)
{
    NoteDetailFields out;
    if (args.size() >= 2)
        out.kind = args.at(1);
    // The position stands third only in the four-argument form; with three the third is the note.
    if (args.size() >= 4) {
        out.position = args.at(2);
        out.note = args.at(3);
    } else if (args.size() == 3) {
        out.note = args.at(2);
    }
    return out;
}

} // namespace

QString windowRoleName(WindowRole role)
{
    switch (role) {
    case WindowRole::ChatWindow:
        return kRoleChatWindow;
    case WindowRole::ImageWindow:
        return kRoleImageWindow;
    case WindowRole::NoteWindow:
        return kRoleNoteWindow;
    case WindowRole::NoteDetailWindow:
        return kRoleNoteDetailWindow;
    case WindowRole::Main:
        break;
    }
    return kRoleMain;
}

WindowRole windowRoleOf(const QString &word)
{
    // Comparing with windowRoleName keeps each word tied to its role in one place. A role left out
    // of this list would be read as the main window.
    for (WindowRole role : { WindowRole::ChatWindow, WindowRole::ImageWindow, WindowRole::NoteWindow,
                             WindowRole::NoteDetailWindow }) {
        if (word == windowRoleName(role))
            return role;
    }
    return WindowRole::Main;
}

QStringList chatWindowArguments(const QString &roomId, const QString &title, const QString &uid)
{
    return { kRoleChatWindow, roomId, title, uid };
}

QStringList imageWindowArguments(const QString &imageUrl)
{
    return { kRoleImageWindow, imageUrl };
}

QStringList noteWindowArguments(const QString &receivers, const QString &nickname)
{
    return { kRoleNoteWindow, receivers, nickname };
}

QStringList noteDetailWindowArguments(const QString &kind, const QString &position, const QString &note)
{
    return { kRoleNoteDetailWindow, kind, position, note };
}

WindowArguments parseWindowArguments(const QStringList &args)
{
    WindowArguments out;
    if (args.isEmpty())
        return out;
    out.roleWord = args.first();
    out.role = windowRoleOf(out.roleWord);
    switch (out.role) {
    case WindowRole::ChatWindow:
        // The size checks protect the defaults: with only a role and a room id, the title keeps
        // its preset text. An argument that is present but empty does replace it.
        if (args.size() > 1)
            out.chat.roomId = args.at(1);
        if (args.size() > 2)
            out.chat.title = args.at(2);
        if (args.size() > 3)
            out.chat.uid = args.at(3);
        break;
    case WindowRole::ImageWindow:
        out.imageUrl = args.value(1);
        break;
    case WindowRole::NoteWindow:
        out.note = parseNoteWindow(args);
        break;
    case WindowRole::NoteDetailWindow:
        out.noteDetail = parseNoteDetail(args);
        break;
    case WindowRole::Main:
        break;
    }
    return out;
}

} // namespace quillmere::channel
