#include "app/services/hub/hub_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpSocket>

namespace quillmere::app::hub {

QString errorKind(const std::exception &error)
{
    if (const auto *hubError = dynamic_cast<const HubError *>(&error))
        return hubError->kind();
    if (dynamic_cast<const std::bad_alloc *>(&error))
        return QStringLiteral("OutOfMemory");
    if (dynamic_cast<const std::out_of_range *>(&error))
        return QStringLiteral("RangeError");
    if (dynamic_cast<const std::invalid_argument *>(&error))
        return QStringLiteral("ArgumentError");
    return QStringLiteral("Exception");
}

bool isDirectRoom(const QString &roomId)
{
    return roomId.startsWith(QLatin1String("dm_"));
}

bool isPseudoRoom(const QString &roomId)
{
    return roomId == QLatin1String(kMainRoom) || roomId == QLatin1String(kNoteRoom);
}

bool isGroupRoom(const QString &roomId)
{
    return !roomId.isEmpty() && !isPseudoRoom(roomId) && !isDirectRoom(roomId);
}

QString textOf(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double: {
        const double d = value.toDouble();
        // JSON numbers arrive as doubles; a whole number reads as its integer text ("12", not "12.0").
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    default:
        return value.toString();
    }
}

QString textOf(const QVariantMap &frame, const QString &key)
{
    return textOf(frame.value(key));
}

bool flagOf(const QVariantMap &frame, const QString &key)
{
    const QVariant v = frame.value(key);
    return v.typeId() == QMetaType::Bool && v.toBool();
}

QVariantList listOf(const QVariantMap &frame, const QString &key)
{
    const QVariant v = frame.value(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList {};
}

QStringList textListOf(const QVariant &value)
{
    QStringList out;
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return out;
    for (const QVariant &entry : value.toList())
        out.append(textOf(entry));
    return out;
}

bool isPresent(const QVariantMap &frame, const QString &key)
{
    const auto it = frame.constFind(key);
    return it != frame.constEnd() && it->isValid() && !it->isNull();
}

std::optional<qint64> integerOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

QVariantMap decodeFrame(const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw HubError(QStringLiteral("FormatException"), error.errorString());
    if (!doc.isObject())
        throw HubError(QStringLiteral("NotAnObject"), QStringLiteral("The frame is not a JSON object"));
    return doc.object().toVariantMap();
}

QString encodeFrame(const QVariantMap &frame)
{
    if (!frame.contains(QStringLiteral("type")))
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(frame)).toJson(QJsonDocument::Compact));
    QVariantMap rest = frame;
    const QVariant type = rest.take(QStringLiteral("type"));
    const QByteArray typeJson
        = QJsonDocument(QJsonArray { QJsonValue::fromVariant(type) }).toJson(QJsonDocument::Compact);
    const QByteArray restJson
        = QJsonDocument(QJsonObject::fromVariantMap(rest)).toJson(QJsonDocument::Compact);
    // typeJson is "[<value>]"; restJson is "{...}".
    QByteArray out = "{\"type\":" + typeJson.mid(1, typeJson.size() - 2);
    if (restJson.size() > 2)
        out += ',' + restJson.mid(1);
    else
        out += '}';
    return QString::fromUtf8(out);
}

void sendFramesWithoutDelay(QObject *webSocket)
{
    // The WebSocket keeps its TCP socket as a child; Qt offers no other way to reach it.
    for (QTcpSocket *tcp : webSocket->findChildren<QTcpSocket *>())
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

QVariantMap metaForConnection(const QVariantMap &meta, const QString &connectionUid)
{
    QVariantMap copy = meta;
    const QString host = textOf(meta, QStringLiteral("hostUid"));
    if (connectionUid.isEmpty() || host != connectionUid)
        copy.remove(QStringLiteral("password"));
    copy.insert(QStringLiteral("myUid"), connectionUid);
    return copy;
}

QString historySortKey(qint64 createdAtMs, const QString &messageId)
{
    return QStringLiteral("%1_%2").arg(createdAtMs, 16, 10, QLatin1Char('0')).arg(messageId);
}

} // namespace quillmere::app::hub
