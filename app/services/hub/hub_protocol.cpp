#include "app/services/hub/hub_protocol.h"

#include "app/services/hub/hub_keys.h"
#include "cloud/firestore/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocketServer>

#include <cmath>

namespace quillmere::app::hub {

Q_LOGGING_CATEGORY(lcHub, "quillmere.hub", QtInfoMsg)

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

bool isFinalSendFailure(const std::exception &error)
{
    if (const auto *cloudError = dynamic_cast<const cloud::FirestoreError *>(&error)) {
        switch (cloudError->statusCode()) {
        case cloud::StatusCode::NotFound:
        case cloud::StatusCode::PermissionDenied:
        case cloud::StatusCode::InvalidArgument:
        case cloud::StatusCode::FailedPrecondition:
        case cloud::StatusCode::AlreadyExists:
            return true;
        default:
            return false;
        }
    }
    // The hub's own refusals come before anything is written; its time limits and lost connections say
    // nothing of a write already under way.
    if (const auto *hubError = dynamic_cast<const HubError *>(&error))
        return hubError->kind() != QLatin1String("TimeoutException")
            && hubError->kind() != QLatin1String("ConnectionClosed")
            && hubError->kind() != QLatin1String("SendStillPending");
    return false;
}

QString sendFailureReason(const std::exception &error)
{
    if (const auto *serviceError = dynamic_cast<const cloud::ServiceError *>(&error))
        return serviceError->code();
    return errorKind(error);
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

namespace {
// JSON text straight from the variants (QJsonObject's per-key inserts dominated every fan-out). Keys come in
// map order, as QJsonDocument writes them; a value of a kind JSON has no form for goes through QJsonValue.
void writeString(QString &out, QStringView text)
{
    out += QLatin1Char('"');
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x20 && c != u'"' && c != u'\\')
            continue;
        out += text.mid(run, i - run);
        run = i + 1;
        switch (c) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\b':
            out += QLatin1String("\\b");
            break;
        case u'\f':
            out += QLatin1String("\\f");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        }
    }
    out += text.mid(run);
    out += QLatin1Char('"');
}

void writeValue(QString &out, const QVariant &value);

void writeMember(QString &out, bool &first, const QString &key, const QVariant &value)
{
    if (!first)
        out += QLatin1Char(',');
    first = false;
    writeString(out, key);
    out += QLatin1Char(':');
    writeValue(out, value);
}

void writeValue(QString &out, const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        out += QLatin1String("null");
        return;
    case QMetaType::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        return;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        out += QString::number(value.toLongLong());
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        out += QString::number(value.toULongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        out += std::isfinite(d) ? QString::number(d, 'g', QLocale::FloatingPointShortest)
                                : QStringLiteral("null");
        return;
    }
    case QMetaType::QString:
        writeString(out, value.toString());
        return;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        out += QLatin1Char('{');
        bool first = true;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            writeMember(out, first, it.key(), it.value());
        out += QLatin1Char('}');
        return;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        out += QLatin1Char('[');
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += QLatin1Char(',');
            writeValue(out, list[i]);
        }
        out += QLatin1Char(']');
        return;
    }
    default: {
        // "[<value>]": the one form in which QJsonDocument writes a single value.
        const QByteArray wrapped
            = QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact);
        out += QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
    }
    }
}

QString writeFrame(const QVariant *typeOverride, const QVariantMap &frame)
{
    const QString &typeKey = keys::type;
    QString out;
    out.reserve(256);
    out += QLatin1Char('{');
    bool first = true;
    const auto type = frame.constFind(typeKey);
    if (typeOverride)
        writeMember(out, first, typeKey, *typeOverride);
    else if (type != frame.cend())
        writeMember(out, first, typeKey, type.value());
    for (auto it = frame.cbegin(); it != frame.cend(); ++it) {
        if (it != type)
            writeMember(out, first, it.key(), it.value());
    }
    out += QLatin1Char('}');
    return out;
}
} // namespace

QString encodeFrame(const QVariantMap &frame)
{
    return writeFrame(nullptr, frame);
}

QString encodeFrameAs(const QString &type, const QVariantMap &frame)
{
    const QVariant given(type);
    return writeFrame(&given, frame);
}

QTcpServer *listenWithoutDelay(QWebSocketServer *server, const QHostAddress &address, quint16 port,
                               std::function<void(QTcpSocket *)> accepted)
{
    auto *listener = new QTcpServer(server);
    // Connections the system completed wait in its queue until the loop comes round to accept them. Qt's
    // queue of 50 overflows under a burst while the process waits for a core; the system then drops the
    // connection's last handshake step, the peer believes it is connected and, once the retries run out,
    // nobody ever closes it. A queue as long as the system allows keeps each one until it is accepted, and
    // then the handshake deadline and the cap deal with it.
    listener->setListenBacklogSize(4096);
    QObject::connect(listener, &QTcpServer::newConnection, server, [listener, server, accepted] {
        while (QTcpSocket *socket = listener->nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (accepted)
                accepted(socket);
            server->handleConnection(socket);
        }
    });
    listener->listen(address, port);
    return listener;
}

} // namespace quillmere::app::hub
