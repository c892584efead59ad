/*
 * Reads a room's messages through the documents REST interface and polls for new ones.
 * WindowsChatRead::query() sends one request, and pageOf() turns the answer into documents or an
 * exception. WindowsChatWatch::poll() gets its pages through a Reader of the same signature,
 * converts each document and passes it to the callback. Its lasting cursor, a creation time and
 * document name, carries the position from one poll to the next. start() polls at once and sets a
 * timer, m_busy keeps polls from overlapping, and a failed poll is recorded so that the next tick
 * tries again from the cursor.
 */
#include "app/services/history/chat_watch.h"

#include "app/services/history/bounded_wait.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/message_merge.h"
#include "app/services/presence/forward_target_source.h"
#include "app/services/presence/rest_value_codec.h"
#include "cloud/net/http_call.h"
#include "cloud/net/tokens.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTimer>

#include <chrono>

namespace quillmere::app::history {

using namespace std::chrono_literals;
using presence::StateError;

namespace {

// The two limits add up: a query may wait 5 s for the token and then 10 s for the answer, longer
// than the watch's default interval of 10 s.
constexpr auto kTokenLimit = 5s;
constexpr int kRequestLimitMs = 10000;
const QString kCollection = QStringLiteral("messages");
const QString kCreatedAt = QStringLiteral("createdAt");
const QString kTimestampValue = QStringLiteral("timestampValue");

// A recorder that was passed in replaces the shared ChatDiagnostics; an empty one falls back to
// it.
void recordWith(const DiagnosticsRecorder &record, const QString &event, const DiagnosticFields &fields)
{
    if (record)
        record(event, fields);
    else
        ChatDiagnostics::record(event, fields);
}

// The document name breaks ties between messages with the same creation time, so a cursor can
// stand between two of them without repeating or losing one. Cursor values must follow this order:
// time first, then name.
QJsonArray creationOrder()
{
    const auto order = [](const char *field) {
        return QJsonObject { { QStringLiteral("field"),
                               QJsonObject { { QStringLiteral("fieldPath"), QLatin1String(field) } } },
                             { QStringLiteral("direction"), QStringLiteral("ASCENDING") } };
    };
    return { order("createdAt"), order("__name__") };
}

} // namespace

QVariantMap ChatReadDoc::data() const
{
    return presence::ForwardTargetSource::decodeFields(fields);
}

// ---- one request ----

WindowsChatRead::WindowsChatRead(cloud::TokenSource &account, QUrl endpoint, QString projectId,
                                 QNetworkAccessManager *network, DiagnosticsRecorder record)
    : m_account(&account)
    , m_endpoint(std::move(endpoint))
    , m_projectId(std::move(projectId))
    , m_network(network)
    , m_record(std::move(record))
{
}

QString WindowsChatRead::root() const
{
    return QStringLiteral("projects/") + m_projectId + QStringLiteral("/databases/(default)/documents");
}

// Works on copies and calls itself for maps and lists, so a list holding a time of 1.5 s comes
// back holding 1500 and the caller's value is unchanged. Other types pass through as they are.
QVariant WindowsChatRead::toWire(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<cloud::Timestamp>())
        return value.value<cloud::Timestamp>().toMillis();
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QVariantMap out = value.toMap();
        for (auto it = out.begin(); it != out.end(); ++it)
            *it = toWire(*it);
        return out;
    }
    if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        QVariantList out = value.toList();
        for (QVariant &item : out)
            item = toWire(item);
        return out;
    }
    return value;
}

namespace {

QByteArray queryBody(int limit, const QJsonArray &orderBy, const std::optional<QJsonObject> &startAt)
{
    QJsonObject structured { { QStringLiteral("from"),
                               QJsonArray {
                                   QJsonObject { { QStringLiteral("collectionId"), kCollection } } } },
                             { QStringLiteral("orderBy"), orderBy } };
    // Without a cursor the key is left out, and the query begins at the first document in the
    // given order.
    if (startAt)
        structured.insert(QStringLiteral("startAt"), *startAt);
    structured.insert(QStringLiteral("limit"), limit);
    return QJsonDocument(QJsonObject { { QStringLiteral("structuredQuery"), structured } })
        .toJson(QJsonDocument::Compact);
}

// The documents of a successful answer; the failure of any other.
ChatReadPage pageOf(const cloud::HttpResult &answer, const DiagnosticsRecorder &record)
{
    // Status 0 stands for no HTTP answer at all; a timeout gets its own exception type, so callers
    // can tell it from other transport failures.
    if (answer.status == 0) {
        if (answer.timedOut)
            throw TimeoutError(QStringLiteral("Chat read timed out"));
        throw StateError(QStringLiteral("Chat read network error: ") + answer.transportError);
    }
    const QJsonDocument body = QJsonDocument::fromJson(answer.body);
    if (answer.status < 200 || answer.status > 299) {
        // Stays invalid when the body is not JSON or holds no error object; the message below then
        // falls back to the number. A body with the status "PERMISSION_DENIED" gives "Chat read
        // failed: PERMISSION_DENIED", while a 502 with an HTML page gives "Chat read failed: 502".
        QVariant status;
        const QJsonValue error = body.object().value(QLatin1String("error"));
        if (body.isObject() && error.isObject())
            status = error.toObject().value(QLatin1String("status")).toVariant();
        recordWith(record, QStringLiteral("chat_rest_failed"),
                   { { QStringLiteral("collection"), kCollection },
                     { QStringLiteral("http"), answer.status },
                     { QStringLiteral("status"), status } });
        const QString named = status.toString();
        throw StateError(QStringLiteral("Chat read failed: ")
                         + (named.isEmpty() ? QString::number(answer.status) : named));
    }
    // Thrown rather than returned as an empty page, which poll() would take for the end of the
    // messages.
    if (!body.isArray())
        throw FormatError(QStringLiteral("Unexpected chat read response"));
    ChatReadPage page;
    for (const QJsonValue &element : body.array()) {
        // Entries without a document carry only the read time.
        const QJsonValue document = element.toObject().value(QLatin1String("document"));
        if (!document.isObject())
            continue;
        // A name ending in "chatRooms/r1/messages/m1" gives the id "m1". The full name is kept as
        // well, because the cursor refers to documents by it.
        const QString name = document.toObject().value(QLatin1String("name")).toString();
        page.documents.append(
            { name.section(u'/', -1), name, document.toObject().value(QLatin1String("fields")).toObject() });
    }
    return page;
}

} // namespace

QNetworkRequest WindowsChatRead::request(const QString &parent, const QString &token) const
{
    QUrl url = m_endpoint;
    // For the parent "chatRooms/r1" the path ends in "/documents/chatRooms/r1:runQuery". Decoded
    // mode takes the text literally, so a percent sign in a room id is not read as an escape.
    url.setPath(cloud::joinUrl(m_endpoint.path(),
                               QStringLiteral("v1/") + root() + u'/' + parent + QStringLiteral(":runQuery")),
                QUrl::DecodedMode);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", QByteArray("Bearer ").append(token.toUtf8()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

QCoro::Task<ChatReadPage> WindowsChatRead::query(int limit, QJsonArray orderBy, QString parent,
                                                 std::optional<QJsonObject> startAt)
{
    // What the request needs of this object is taken before the first suspension.
    const QPointer<cloud::TokenSource> account(m_account);
    const DiagnosticsRecorder record = m_record;
    QNetworkAccessManager *const network = m_network ? m_network : cloud::defaultNetwork();
    const QByteArray body = queryBody(limit, orderBy, startAt);
    // Remembered so that the account can be compared once the answer is there.
    const QString uid = account->uid();
    if (uid.isEmpty())
        throw StateError(QStringLiteral("Sign-in required"));
    // Built with an empty token because the address comes from members, which may be gone after
    // the wait. Setting the header again below replaces the empty one.
    QNetworkRequest request = this->request(parent, QString());
    const cloud::AccessToken token
        = co_await within(account->accessToken(false), kTokenLimit, QStringLiteral("ID token timed out"));
    if (token.token.isEmpty())
        throw StateError(QStringLiteral("Authentication unavailable"));
    request.setRawHeader("Authorization", QByteArray("Bearer ").append(token.token.toUtf8()));
    cloud::HttpOptions options;
    options.deadlineMs = kRequestLimitMs;
    QElapsedTimer elapsed;
    elapsed.start();
    const cloud::HttpResult answer
        = co_await cloud::httpCall(network, request, QByteArray("POST"), body, options);
    // The account may have been destroyed or switched during the waits. The answer then belongs to
    // the earlier user and is dropped before any document is read from it.
    if (!account || account->uid() != uid)
        throw StateError(QStringLiteral("Account changed during chat read"));
    // Throws for every failed answer, so the success event is recorded only for a usable page. Its
    // "ms" covers the request alone, as the clock starts after the token wait.
    const ChatReadPage page = pageOf(answer, record);
    recordWith(record, QStringLiteral("chat_rest_ok"),
               { { QStringLiteral("collection"), kCollection },
                 { QStringLiteral("count"), int(page.documents.size()) },
                 { QStringLiteral("ms"), elapsed.elapsed() } });
    co_return page;
}

// ---- the watch ----

WindowsChatWatch::WindowsChatWatch(QString roomId, Reader reader, std::function<bool()> isActive,
                                   std::function<void(data::ChatMessage)> onMessage,
                                   cloud::Timestamp watermark, DiagnosticsRecorder record, QObject *parent)
    : QObject(parent)
    , m_roomId(std::move(roomId))
    , m_reader(std::move(reader))
    , m_isActive(std::move(isActive))
    , m_onMessage(std::move(onMessage))
    , m_record(std::move(record))
{
    // The first cursor holds only a time, and m_cursorAfter is still false, so the first query
    // includes messages created exactly at the watermark.
    m_cursor.append(QJsonObject { { kTimestampValue, presence::formatPresenceTimestamp(watermark) } });
}

WindowsChatWatch::~WindowsChatWatch() = default;

void WindowsChatWatch::recordEvent(const QString &event, const DiagnosticFields &fields) const
{
    recordWith(m_record, event, fields);
}

void WindowsChatWatch::start(int intervalMs)
{
    // A second call changes nothing, not even the interval, and a closed watch cannot be started
    // again.
    if (m_closed || m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer->start();
    // The timer fires for the first time only after a full interval.
    poll();
}

void WindowsChatWatch::close()
{
    m_closed = true;
    if (m_timer) {
        m_timer->stop();
        // Deletion is deferred because close() may be called from the message callback, while the
        // timer's own signal is still being handled.
        m_timer->deleteLater();
        m_timer = nullptr;
    }
}

QCoro::Task<void> WindowsChatWatch::poll()
{
    // The timer keeps ticking while a query is on its way, and two polls at once would deliver the
    // same messages from the same cursor.
    if (m_closed || m_busy)
        co_return;
    m_busy = true;
    const QPointer<WindowsChatWatch> self(this);
    const QString roomId = m_roomId;
    // The room id alone picks the collection: "dm_x" is read below "privateChats/dm_x", "r1" below
    // "chatRooms/r1".
    const QString parent = (roomId.startsWith(QLatin1String("dm_")) ? QStringLiteral("privateChats/")
                                                                    : QStringLiteral("chatRooms/"))
        + roomId;
    std::exception_ptr failure;
    try {
        // Within one poll the page cursor also moves past documents that are skipped; the lasting cursor
        // only past delivered ones.
        QJsonArray pageCursor = m_cursor;
        bool pageAfter = m_cursorAfter;
        // Activity is asked before each page too, so no request is sent for a room no longer in
        // use. After five full pages the rest waits for the next poll.
        for (int pageNo = 0; pageNo < kPagesPerPoll && m_isActive(); ++pageNo) {
            // "before" set to true starts at the cursor position itself, false starts just behind
            // it. Once a document has been read it is false, so that document does not come again.
            const QJsonObject startAt { { QStringLiteral("values"), pageCursor },
                                        { QStringLiteral("before"), !pageAfter } };
            const ChatReadPage page = co_await m_reader(kPageLimit, creationOrder(), parent, startAt);
            // During the wait the watch may have been destroyed or closed. Leaving the loop
            // instead of returning lets a living watch reach the reset of m_busy below.
            if (!self || m_closed || !m_isActive())
                break;
            for (const ChatReadDoc &doc : page.documents) {
                const QJsonValue createdAt = doc.fields.value(kCreatedAt);
                // Uses the time exactly as the server sent it; the converted fields hold
                // milliseconds, and a cursor cut to those could miss its place between two
                // messages.
                pageCursor = QJsonArray { createdAt,
                                          QJsonObject { { QStringLiteral("referenceValue"), doc.name } } };
                pageAfter = true;
                // A creation time that is not a time sorts after every real one (the order puts other
                // kinds of values behind times): it is skipped, and the lasting cursor stays where the
                // next message will come.
                if (!createdAt.toObject().value(kTimestampValue).isString()) {
                    recordEvent(QStringLiteral("receive_watch_skipped"),
                                { { QStringLiteral("room"), roomId },
                                  { QStringLiteral("id"), doc.id },
                                  { QStringLiteral("reason"),
                                    QStringLiteral("Committed message timestamp missing") } });
                    continue;
                }
                QVariantMap fields = doc.data();
                for (auto it = fields.begin(); it != fields.end(); ++it)
                    *it = WindowsChatRead::toWire(*it);
                data::ChatMessage message = data::ChatMessage::fromMap(fields, doc.id);
                // Deleted messages are still delivered, as tombstones, so the receiver learns of
                // them.
                if (message.isDeleted)
                    message.makeTombstone();
                // Moved before the callback runs: if that throws, the poll ends and the next one
                // goes on behind this message.
                m_cursor = pageCursor;
                m_cursorAfter = true;
                m_onMessage(message);
                // The callback may destroy the watch, and then no member may be touched, m_busy
                // included.
                if (!self)
                    co_return;
                recordEvent(QStringLiteral("receive_watch_message"),
                            { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), doc.id } });
                if (m_closed)
                    break;
            }
            // A page that is not full is the last one. With 250 messages waiting, the pages hold
            // 100, 100 and 50; with exactly 200, a third, empty page ends the loop. Skipped
            // documents count too, since the size is the server's.
            if (m_closed || page.documents.size() < kPageLimit)
                break;
        }
    } catch (...) {
        // Kept instead of passed on, so that m_busy is cleared on this path as well; otherwise
        // every later poll would return at once.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_busy = false;
    if (failure)
        recordEvent(QStringLiteral("receive_watch_failed"),
                    { { QStringLiteral("room"), roomId },
                      { QStringLiteral("type"), ChatDiagnostics::typeNameOf(failure) },
                      { QStringLiteral("stack"), ChatDiagnostics::stackTrace() } });
}

} // namespace quillmere::app::history
