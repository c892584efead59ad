/*
 * Translates between the editor page and the program. Incoming JSON text is parsed into a type and
 * a value, and the value of a pasted picture is parsed a second time into bytes, a file extension
 * and text. Outgoing requests are built as JavaScript source, with user text embedded as JSON so
 * that it stays data. The functions keep no state; a decoder that gives no result can say why
 * through an optional error string.
 */
#include "app/features/chat/composer/composer_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quillmere::app {

namespace {

// Reads a JSON value of whatever kind as text. Objects and arrays become compact JSON, so a
// picture value posted as a nested object can still be parsed by decodePastedImage; true becomes
// "true", and null or missing gives an empty string.
QString textOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default:
        return value.toVariant().toString();
    }
}

// `what` opens the error text, which tells a broken page message from a broken picture value. On
// success `error` is left as it was.
std::optional<QJsonObject> objectOf(const QString &text, QString *error, const char *what)
{
    QJsonParseError parse {};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 is not JSON: %2").arg(QLatin1String(what), parse.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("%1 is not a JSON object").arg(QLatin1String(what));
        return std::nullopt;
    }
    return doc.object();
}

} // namespace

std::optional<PageMessage> decodePageMessage(const QJsonValue &posted, QString *error)
{
    if (!posted.isString()) {
        if (error)
            *error = QStringLiteral("message is not a JSON text");
        return std::nullopt;
    }
    const auto object = objectOf(posted.toString(), error, "message");
    if (!object)
        return std::nullopt;
    // A missing type is not an error here: it comes out as an empty string.
    return PageMessage { textOf(object->value(QStringLiteral("type"))),
                         textOf(object->value(QStringLiteral("value"))) };
}

QString sendEditorContentScript()
{
    return QStringLiteral("sendEditorContent();");
}

QString clearEditorScript()
{
    return QStringLiteral("clearEditor();");
}

QString clearEditorScript(const QString &sent)
{
    // A JSON string is a JavaScript string literal.
    const QByteArray literal = QJsonDocument(QJsonArray { sent }).toJson(QJsonDocument::Compact);
    // The document needs an array or object at the top, so the text is wrapped in an array and the
    // brackets are cut off again. For hi the array is ["hi"], six bytes; the middle four are "hi"
    // with its quotes. Quotes and line breaks in the text arrive escaped.
    return QStringLiteral("clearEditor(") + QString::fromUtf8(literal.mid(1, literal.size() - 2))
        + QStringLiteral(");");
}

QString focusEditorScript()
{
    return QStringLiteral("(function(){var e=document.getElementById(\"editor\");if(e){e.focus();}})();");
}

QString pasteTextScript(const QString &text)
{
    const QJsonObject message { { QStringLiteral("type"), QStringLiteral("pasteText") },
                                { QStringLiteral("value"), text } };
    return QStringLiteral("window.receiveFromVantle(")
        + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)) + QStringLiteral(");");
}

// The match is case-sensitive and looks anywhere in the header: data:image/jpeg;base64 gives jpg.
QString pastedImageExtension(const QString &header)
{
    if (header.contains(QLatin1String("image/jpeg")) || header.contains(QLatin1String("image/jpg")))
        return QStringLiteral("jpg");
    if (header.contains(QLatin1String("image/webp")))
        return QStringLiteral("webp");
    if (header.contains(QLatin1String("image/gif")))
        return QStringLiteral("gif");
    if (header.contains(QLatin1String("image/bmp")))
        return QStringLiteral("bmp");
    return QStringLiteral("png");
}

std::optional<PastedImage> decodePastedImage(const QString &value, QString *error)
{
    // Cleared first because callers read an empty error as "there was no image", so an old message
    // must not remain.
    if (error)
        error->clear();
    const auto object = objectOf(value, error, "pasted image");
    if (!object)
        return std::nullopt;
    const QString image = textOf(object->value(QStringLiteral("image")));
    if (image.isEmpty())
        return std::nullopt;
    // The first comma ends the header; Base64 data has none of its own.
    const qsizetype comma = image.indexOf(QLatin1Char(','));
    if (comma < 0) {
        if (error)
            *error = QStringLiteral("❌ 붙여넣기 이미지 형식 오류");
        return std::nullopt;
    }
    const QStringView data = QStringView(image).mid(comma + 1);
    // Four Base64 characters carry three bytes: the length alone tells when the picture is too large.
    if (qint64(data.size()) / 4 * 3 > kMaxPastedImageBytes + 3) {
        if (error)
            *error = QStringLiteral("pasted image is larger than %1 bytes").arg(kMaxPastedImageBytes);
        return std::nullopt;
    }
    // Aborting on errors refuses data with a stray character, where the default would skip it and
    // give damaged bytes. Empty data after the comma is refused here too.
    auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        if (error)
            *error = QStringLiteral("pasted image data is not Base64");
        return std::nullopt;
    }
    // The length test is only an estimate. A picture of exactly 20971520 bytes takes 27962028
    // characters, estimated as 20971521, so the test above leaves a margin of three and the exact
    // limit is applied here.
    if (decoded.decoded.size() > kMaxPastedImageBytes) {
        if (error)
            *error = QStringLiteral("pasted image is larger than %1 bytes").arg(kMaxPastedImageBytes);
        return std::nullopt;
    }
    return PastedImage { std::move(decoded.decoded), pastedImageExtension(image.left(comma)),
                         textOf(object->value(QStringLiteral("text"))) };
}

} // namespace quillmere::app
