#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/data/records.h"
#include "cloud/core/value.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QTimer;

namespace quillmere::cloud {
class TokenSource;
} // namespace quillmere::cloud

namespace quillmere::app::history {

using DiagnosticsRecorder = std::function<void(const QString &event, const DiagnosticFields &fields)>;

// An answer that does not have the shape of a query result.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &what)
        : std::runtime_error(what.toStdString())
    {
    }
};

// One document of a query result, as the server gave it.
struct ChatReadDoc {
    QString id; // the last segment of the name
    QString name; // the full document name
    QJsonObject fields; // the typed REST fields
    // The fields as plain values, read leniently.
    QVariantMap data() const;
};

struct ChatReadPage {
    QList<ChatReadDoc> documents;
};

// One runQuery request over the documents REST interface, as the signed-in account, on its own bounds: 5 s
// for the ID token, 10 s for the answer.
class WindowsChatRead {
public:
    WindowsChatRead(cloud::TokenSource &account, QUrl endpoint, QString projectId,
                    QNetworkAccessManager *network = nullptr, DiagnosticsRecorder record = {});

    // "projects/<project>/databases/(default)/documents"
    QString root() const;
    // The messages below parent ("chatRooms/<room>"), in orderBy, from startAt when given.
    QCoro::Task<ChatReadPage> query(int limit, QJsonArray orderBy, QString parent,
                                    std::optional<QJsonObject> startAt);

    // A plain value as windows get it: times as epoch milliseconds, at every depth.
    static QVariant toWire(const QVariant &value);

private:
    QNetworkRequest request(const QString &parent, const QString &token) const;

    cloud::TokenSource *m_account;
    QUrl m_endpoint;
    QString m_projectId;
    QNetworkAccessManager *m_network;
    DiagnosticsRecorder m_record;
};

// A room's safety net: polls the room's messages in creation order from the receive watermark and hands
// every message it reads to the callback, which drops what the live listener delivered already.
class WindowsChatWatch : public QObject {
    Q_OBJECT
public:
    using Reader = std::function<QCoro::Task<ChatReadPage>(int limit, QJsonArray orderBy, QString parent,
                                                           std::optional<QJsonObject> startAt)>;
    static constexpr int kPageLimit = 100;
    static constexpr int kPagesPerPoll = 5;

    WindowsChatWatch(QString roomId, Reader reader, std::function<bool()> isActive,
                     std::function<void(data::ChatMessage)> onMessage, cloud::Timestamp watermark,
                     DiagnosticsRecorder record = {}, QObject *parent = nullptr);
    ~WindowsChatWatch() override;

    // Polls at once and then every interval.
    void start(int intervalMs = 10000);
    // Nothing is delivered after this, not even from a query already on its way.
    void close();
    bool isClosed() const { return m_closed; }
    // The activity test: the signed-in user still has a window of the room open.
    bool isActive() const { return m_isActive(); }
    const QString &roomId() const { return m_roomId; }

    // One poll: at most 5 pages of 100 documents. A poll that finds one running does nothing.
    QCoro::Task<void> poll();

    // The lasting cursor: the watermark, or the last delivered message.
    QJsonArray cursor() const { return m_cursor; }

private:
    void recordEvent(const QString &event, const DiagnosticFields &fields) const;

    QString m_roomId;
    Reader m_reader;
    std::function<bool()> m_isActive;
    std::function<void(data::ChatMessage)> m_onMessage;
    QTimer *m_timer = nullptr;
    bool m_busy = false;
    bool m_closed = false;
    QJsonArray m_cursor;
    bool m_cursorAfter = false; // the cursor stands on a delivered message: start after it
    DiagnosticsRecorder m_record;
};

} // namespace quillmere::app::history
