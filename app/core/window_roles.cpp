/*
 * Turns program arguments into a WindowLaunch: the channel parser splits the fields, then a switch
 * fills the part that belongs to the role and leaves the others at their defaults. The note of a
 * detail window is decoded on the way, from the argument itself or from a file read through the
 * injected takeHandOver. A note that cannot be read or decoded becomes an empty map and a log
 * line, so the launch goes on.
 */
#include "app/core/window_roles.h"

#include "app/core/note_hand_over.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace quillmere::app {

namespace {

QVariantMap decodeNote(const QString &argument, const LaunchEnvironment &env)
{
    QByteArray text;
    if (NoteHandOver::isHandOver(argument)) {
        // mid(1) drops the "@". An unset callback counts as a refusal, since calling an empty
        // std::function would throw.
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
    // Both tests are needed: "[1]" parses without an error but is not an object.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qDebug() << "note_detail_window: note is not a JSON object:"
                 << (error.error != QJsonParseError::NoError ? error.errorString()
                                                             : QStringLiteral("not an object"));
        return {};
    }
    return doc.object().toVariantMap();
}

} // namespace

WindowLaunch parseWindowLaunch(const QStringList &args, const LaunchEnvironment &env)
{
    const channel::WindowArguments fields = channel::parseWindowArguments(args);
    WindowLaunch launch;
    launch.role = fields.role;
    launch.diagnosticsRole = fields.roleWord;
    switch (fields.role) {
    case WindowRole::ChatWindow:
        launch.chat = fields.chat;
        break;
    case WindowRole::ImageWindow:
        launch.imageUrl = fields.imageUrl;
        break;
    case WindowRole::NoteWindow:
        launch.note = fields.note;
        // A sender named in the arguments wins over the signed-in user.
        if (launch.note.senderUid.isEmpty())
            launch.note.senderUid = env.signedInUid;
        break;
    case WindowRole::NoteDetailWindow: {
        NoteDetailArgs &detail = launch.noteDetail;
        detail.kind = fields.noteDetail.kind;
        detail.position = fields.noteDetail.position;
        QVariantMap note = fields.noteDetail.note ? decodeNote(*fields.noteDetail.note, env) : QVariantMap {};
        // Inserted after decoding, so it replaces a "_popupPosition" the note brought along and is
        // there even when decoding gave an empty map.
        note.insert(QStringLiteral("_popupPosition"), detail.position);
        detail.note = note;
        detail.isSent = detail.kind == QStringLiteral("sent");
        break;
    }
    case WindowRole::Main:
        break;
    }
    return launch;
}

} // namespace quillmere::app
