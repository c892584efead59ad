#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace quillmere::app {

// One message of the editor page: {type, value}, value read as text (empty when missing or null).
struct PageMessage {
    QString type;
    QString value;
};

// The page message in what the page posted: only a JSON text that encodes an object is one. Anything else
// (an object posted as is, a number, text that is not JSON, JSON that is not an object) gives none and
// the reason in `error`.
std::optional<PageMessage> decodePageMessage(const QJsonValue &posted, QString *error = nullptr);

// The scripts run in the editor page.
QString sendEditorContentScript(); // "sendEditorContent();"
QString clearEditorScript(); // "clearEditor();"
// Takes only `sent` out of the editor: what was typed after it while the send was under way stays.
QString clearEditorScript(const QString &sent);
QString focusEditorScript();
// Inserts `text` at the caret, as text.
QString pasteTextScript(const QString &text);

// A picture pasted into the editor ("sendImage"), decoded once.
struct PastedImage {
    QByteArray bytes;
    QString extension; // jpg, webp, gif, bmp or png
    QString text; // what the editor held when the picture was pasted
};

// Pasted picture data above this is refused before it is decoded.
constexpr qint64 kMaxPastedImageBytes = 20 * 1024 * 1024;

// The file extension a data address's header names (png when it names no known type).
QString pastedImageExtension(const QString &header);

// The picture of a "sendImage" value: the JSON text of {image: data address, text}. None, with the reason
// in `error`, when the value is not such a text, the image is empty or has no ",", its data is not
// Base64 or it is larger than kMaxPastedImageBytes; `error` stays empty when there was simply no image.
std::optional<PastedImage> decodePastedImage(const QString &value, QString *error = nullptr);

} // namespace quillmere::app
