/*
 * Turns a process's command-line words into a WindowLaunch. parseWindowLaunch matches the first
 * word against windowRoleName, so both directions share one list of names, and hands the two note
 * roles to parsers of their own, which may draw on LaunchEnvironment for the signed-in uid or a
 * note passed by path. No failure is reported to the caller: missing or unreadable arguments leave
 * defaults or a nearly empty note.
 */
#include "app/main/window_roles.h"

#include "app/main/note_hand_over.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace quillmere::app {

namespace {

const QString kSenderSeparator = QStringLiteral("|||");

// Takes two forms, counting the role word: four arguments carry sender, receivers and nickname
// apart, three carry sender and receivers in one text. With any other count just the signed-in uid
// is filled in.
NoteWindowArgs parseNoteWindow(const QStringList &args, const LaunchEnvironment &env)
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
        // "u1|||u2,u3" gives sender "u1" and receivers "u2,u3"; a text starting with the separator
        // leaves the sender empty for the fallback below.
        const qsizetype cut = receivers.indexOf(kSenderSeparator);
        if (cut >= 0) {
            sender = receivers.left(cut);
            receivers = receivers.mid(cut + kSenderSeparator.size());
        } else {
            sender = args.at(1);
        }
    }
    if (sender.trimmed().isEmpty())
        sender = env.signedInUid;

    NoteWindowArgs out;
    out.senderUid = sender;
    if (!receivers.isEmpty())
        out.receiverUids = QStringList { receivers };
    if (!nickname.isEmpty())
        out.receiverNames = QStringList { nickname };
    return out;
}

QVariantMap decodeNote(const QString &argument, const LaunchEnvironment &env)
{
    QByteArray text;
    if (NoteHandOver::isHandOver(argument)) {
        // The path goes over without its leading mark. An environment that has no reader counts as
        // a refusal.
        const auto taken = env.takeHandOver ? env.takeHandOver(argument.mid(1)) : std::nullopt;
        if (!taken) {
            qDebug() << "note_detail_window: note file refused";
            return {};
        }
        text = *taken;
    } else {
        text = argument.toUtf8();
    }
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // A JSON array parses without error, hence the separate object test.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qDebug() << "note_detail_window: note is not a JSON object:"
                 << (error.error != QJsonParseError::NoError ? error.errorString()
                                                             : QStringLiteral("not an object"));
        return {};
    }
    return doc.object().toVariantMap();
}

NoteDetailArgs parseNoteDetail(const QStringList &args, const LaunchEnvironment &env)
{
    NoteDetailArgs out;
    if (args.size() >= 2)
        out.kind = args.at(1);
    QVariantMap note;
    if (args.size() >= 4) {
        out.position = args.at(2);
        note = decodeNote(args.at(3), env);
    } else if (args.size() == 3) {
        note = decodeNote(args.at(2), env);
    }
    // Inserted after decoding, so it replaces a key of that name in the note and is present even
    // when decoding failed and gave an empty map.
    note.insert(QStringLiteral("_popupPosition"), out.position);
    out.note = note;
    out.isSent = out.kind == QStringLiteral("sent");
    return out;
}

} // namespace

QString windowRoleName(WindowRole role)
{
    switch (role) {
    case WindowRole::ChatWindow:
        return QStringLiteral("chat_window");
    case WindowRole::ImageWindow:
        return QStringLiteral("image_window");
    case WindowRole::NoteWindow:
        return QStringLiteral("note_window");
    case WindowRole::NoteDetailWindow:
        return QStringLiteral("note_detail_window");
    case WindowRole::Main:
        break;
    }
    return QStringLiteral("main");
}

WindowLaunch parseWindowLaunch(const QStringList &args, const LaunchEnvironment &env)
{
    WindowLaunch launch;
    if (args.isEmpty())
        return launch;
    const QString &first = args.first();
    // Set before the role is matched: an unknown word leaves the role at Main but is still
    // recorded here.
    launch.diagnosticsRole = first;

    if (first == windowRoleName(WindowRole::ChatWindow)) {
        launch.role = WindowRole::ChatWindow;
        // The size checks keep the defaults of ChatWindowArgs; args.value() would overwrite the
        // title with an empty string when it is missing.
        if (args.size() > 1)
            launch.chat.roomId = args.at(1);
        if (args.size() > 2)
            launch.chat.title = args.at(2);
        if (args.size() > 3)
            launch.chat.uid = args.at(3);
    } else if (first == windowRoleName(WindowRole::ImageWindow)) {
        launch.role = WindowRole::ImageWindow;
        launch.imageUrl = args.value(1);
    } else if (first == windowRoleName(WindowRole::NoteWindow)) {
        launch.role = WindowRole::NoteWindow;
        launch.note = parseNoteWindow(args, env);
    } else if (first == windowRoleName(WindowRole::NoteDetailWindow)) {
        launch.role = WindowRole::NoteDetailWindow;
        launch.noteDetail = parseNoteDetail(args, env);
    }
    return launch;
}

} // namespace quillmere::app
