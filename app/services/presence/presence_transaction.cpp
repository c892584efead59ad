/*
 * Runs a read, decide and write cycle on one Firestore document over REST and repeats it on
 * conflict. PresenceTransaction::run makes a RestTransaction for each attempt, hands it to the
 * action, then commits whatever the action staged. Within an attempt get must come before a write
 * is staged, because it fixes the path and the update time the write relies on. A failed request
 * surfaces as a RestFailure, and its status name decides whether run tries again.
 */
#include "app/services/presence/presence_transaction.h"

#include "app/services/presence/presence_clock.h"

#include "cloud/auth/auth.h"
#include "cloud/core/path.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/rest_client.h"

#include <QJsonArray>
#include <QRandomGenerator>

namespace quillmere::app::presence {

namespace {

constexpr int kRequestTimeoutMs = 15000;

} // namespace

RestFailure::RestFailure(QString status, int httpCode)
    : std::runtime_error(
        QStringLiteral("Presence transaction failed: %1 (%2)").arg(status).arg(httpCode).toStdString())
    , m_status(std::move(status))
    , m_httpCode(httpCode)
{
}

RestTransaction::RestTransaction(PresenceCloud cloud, QString uid, bool entryWrites)
    : m_cloud(cloud)
    , m_uid(std::move(uid))
    , m_entryWrites(entryWrites)
{
}

// A read that finds no document gives an empty answer and sets the not-found flag; any other failure is one
// line on the error stream and the RestFailure of the answer's status.
QCoro::Task<QJsonObject> RestTransaction::send(QByteArray verb, QString operation, QString resource,
                                               QList<std::pair<QString, QString>> params, QJsonValue body)
{
    cloud::CallOptions options;
    options.deadlineMs = kRequestTimeoutMs;
    options.asUid = m_uid;
    std::optional<cloud::FirestoreError> failure;
    try {
        const QCoro::Task<QJsonValue> call
            = m_cloud.rest->call(verb, resource, body, std::move(params), options);
        const QJsonValue answer = co_await call;
        co_return answer.toObject();
    } catch (const cloud::FirestoreError &error) {
        failure = error;
    }
    // Only a read turns a missing document into an empty answer. For a write it means the document
    // went after the read, so NOT_FOUND has to reach run, which starts another attempt.
    if (verb == "GET" && failure->statusCode() == cloud::StatusCode::NotFound) {
        m_notFound = true;
        co_return {};
    }
    const QString status = cloud::statusName(failure->statusCode());
    qWarning().noquote() << QStringLiteral("Presence %1: %2 %3").arg(operation, status, failure->message());
    throw RestFailure(status, cloud::httpStatusFor(failure->statusCode()));
}

QCoro::Task<PresenceSnapshot> RestTransaction::peek(QString path)
{
    // A second RestTransaction does the read, so the path, update time and not-found flag of this
    // attempt stay as they are.
    RestTransaction other(m_cloud, m_uid);
    co_return co_await other.get(std::move(path));
}

QCoro::Task<PresenceSnapshot> RestTransaction::get(QString path)
{
    // An attempt holds one update time and one staged write, so a further get may only name the
    // same path.
    if (!m_path.isEmpty() && path != m_path)
        throw StateError(QStringLiteral("Presence conditional writes support one document only"));
    m_path = path;
    const QCoro::Task<QJsonObject> read
        = send("GET", QStringLiteral("read"), m_cloud.rest->documentsRoot() + u'/' + m_path, {},
               QJsonValue::Undefined);
    const QJsonObject body = co_await read;
    if (m_notFound)
        co_return PresenceSnapshot();
    // This time lets the server notice a write made after the read; an attempt without it cannot
    // continue.
    m_updateTime = body.value(QLatin1String("updateTime")).toString();
    if (m_updateTime.isEmpty())
        throw StateError(
            QStringLiteral("Presence document updateTime missing; refusing unconditional write"));
    co_return PresenceSnapshot(decodeFields(body.value(QLatin1String("fields")).toObject()));
}

// The gate for all three kinds of write: the path must be the one given to get, the document must
// exist, and nothing may be staged yet. Nothing is sent here; that waits for commit.
void RestTransaction::stage(const QString &path, Staged kind)
{
    if (m_path.isEmpty() || path != m_path || m_staged != Staged::None)
        throw StateError(QStringLiteral("Presence requires one read followed by at most one write"));
    if (m_notFound)
        throw StateError(QStringLiteral("Presence document does not exist"));
    m_staged = kind;
}

void RestTransaction::update(const QString &path, FieldList fields)
{
    // Staging comes first because it throws on misuse, which leaves the fields of an earlier
    // staged write untouched.
    stage(path, Staged::Update);
    m_fields = std::move(fields);
}

void RestTransaction::remove(const QString &path)
{
    stage(path, Staged::Delete);
}

void RestTransaction::updateEntry(const QString &path, EntryWrite write)
{
    if (!m_entryWrites)
        throw StateError(QStringLiteral("Presence entry writes are off for this attempt"));
    stage(path, Staged::Entry);
    m_entry = std::move(write);
}

// One write of the commit call: the entry (or its absence) and the fields under a mask that names them
// alone, the list changes as transforms, and the document's existence as the only precondition.
QJsonObject RestTransaction::entryCommitBody() const
{
    QJsonObject fields = encodeFields(m_entry.fields);
    QJsonArray mask;
    // The mask goes one level into the map, for example presenceDevices.d1 for key d1, so the
    // server leaves the entries of other devices alone. Masking the whole map would replace them
    // all.
    mask.append(cloud::FieldPath({ m_entry.mapField, m_entry.key }).canonical());
    // Without an entry the path stays in the mask but has no value in the fields, which Firestore
    // takes as an order to delete it.
    if (m_entry.entry) {
        fields.insert(m_entry.mapField, encodeValue(QVariantMap { { m_entry.key, *m_entry.entry } }));
    }
    for (const auto &field : m_entry.fields)
        mask.append(cloud::FieldPath({ field.first }).canonical());
    QJsonArray transforms;
    // Elements are sent as text values, and the server applies them to the list as it stands at
    // commit, so list changes made by others since the read survive.
    auto transform = [&transforms](const QString &field, const char *kind, const QStringList &elements) {
        QJsonArray values;
        for (const QString &e : elements)
            values.append(QJsonObject { { QStringLiteral("stringValue"), e } });
        transforms.append(QJsonObject {
            { QStringLiteral("fieldPath"), cloud::FieldPath({ field }).canonical() },
            { QString::fromLatin1(kind), QJsonObject { { QStringLiteral("values"), values } } } });
    };
    for (const auto &[field, elements] : m_entry.appendMissing)
        transform(field, "appendMissingElements", elements);
    for (const auto &[field, elements] : m_entry.removeAll)
        transform(field, "removeAllFromArray", elements);
    QJsonObject write {
        { QStringLiteral("update"),
          QJsonObject { { QStringLiteral("name"), QString(m_cloud.rest->documentsRoot() + u'/' + m_path) },
                        { QStringLiteral("fields"), fields } } },
        { QStringLiteral("updateMask"), QJsonObject { { QStringLiteral("fieldPaths"), mask } } },
        { QStringLiteral("currentDocument"), QJsonObject { { QStringLiteral("exists"), true } } },
    };
    if (!transforms.isEmpty())
        write.insert(QStringLiteral("updateTransforms"), transforms);
    return QJsonObject { { QStringLiteral("writes"), QJsonArray { write } } };
}

QCoro::Task<void> RestTransaction::commit()
{
    // An action may read, decide that nothing needs changing and stage nothing; no write request
    // goes out then.
    if (m_staged == Staged::None)
        co_return;
    if (m_staged == Staged::Entry) {
        const QCoro::Task<QJsonObject> write
            = send("POST", QStringLiteral("update"),
                   m_cloud.rest->databaseName() + QStringLiteral("/documents:commit"), {}, entryCommitBody());
        co_await write;
        co_return;
    }
    const QString resource = m_cloud.rest->documentsRoot() + u'/' + m_path;
    // If the document has changed since the read, this precondition makes the server refuse the
    // write or deletion, and run starts over with a new read.
    QList<std::pair<QString, QString>> params { { QStringLiteral("currentDocument.updateTime"),
                                                  m_updateTime } };
    if (m_staged == Staged::Delete) {
        const QCoro::Task<QJsonObject> removal
            = send("DELETE", QStringLiteral("delete"), resource, std::move(params), QJsonValue::Undefined);
        co_await removal;
        co_return;
    }
    // The parameter is repeated for each field. Without a mask the PATCH would replace the whole
    // document and drop the fields not listed here.
    for (const auto &field : std::as_const(m_fields))
        params.append({ QStringLiteral("updateMask.fieldPaths"), field.first });
    const QJsonObject body { { QStringLiteral("fields"), encodeFields(m_fields) } };
    const QCoro::Task<QJsonObject> write
        = send("PATCH", QStringLiteral("update"), resource, std::move(params), body);
    co_await write;
}

int PresenceTransaction::backoffMs(int attempt)
{
    // The upper bound of bounded is exclusive, so the added 1 makes the full step reachable:
    // attempt 0 waits 0 to 100 ms, attempt 3 waits 0 to 400 ms.
    return int(QRandomGenerator::global()->bounded((attempt + 1) * kBackoffStepMs + 1));
}

// NOT_FOUND counts as a conflict because the document can be deleted between read and write; the
// next get then returns an empty snapshot and the action can decide on that. PERMISSION_DENIED is
// absent because run accepts it for entry writes alone.
bool PresenceTransaction::isRetryable(const QString &status)
{
    return status == QLatin1String("ABORTED") || status == QLatin1String("FAILED_PRECONDITION")
        || status == QLatin1String("ALREADY_EXISTS") || status == QLatin1String("NOT_FOUND");
}

QCoro::Task<void> PresenceTransaction::run(PresenceCloud cloud, Action action)
{
    if (!cloud.auth->currentUser())
        throw StateError(QStringLiteral("Sign-in required"));
    const QCoro::Task<cloud::AccessToken> fetch = cloud.auth->accessToken(false);
    const cloud::AccessToken token = co_await fetch;
    if (token.token.isEmpty())
        throw StateError(QStringLiteral("Authentication token unavailable"));
    bool entryWrites = true;
    for (int attempt = 0;; ++attempt) {
        // A new object drops the path, update time and staged write of the failed attempt. The
        // action therefore runs from its start each time, and must bear being run up to five
        // times.
        RestTransaction transaction(cloud, token.uid, entryWrites);
        bool refusedEntry = false;
        try {
            co_await action(transaction);
            co_await transaction.commit();
            co_return;
        } catch (const RestFailure &failure) {
            // With five attempts, attempt 4 is the last, and its failure goes to the caller even
            // if the status could be retried.
            const bool last = attempt + 1 >= kAttempts;
            // A read refused with PERMISSION_DENIED has nothing staged, so it ends the run instead
            // of starting another attempt.
            refusedEntry
                = transaction.stagedEntryWrite() && failure.status() == QLatin1String("PERMISSION_DENIED");
            if (last || (!refusedEntry && !isRetryable(failure.status())))
                throw;
        }
        // This uses up one attempt but skips the wait. The flag stays off for the rest of the run,
        // so this branch is taken at most once.
        if (refusedEntry) {
            entryWrites = false;
            continue;
        }
        // C++ does not allow co_await inside a catch handler, so the handler only decides and the
        // wait happens here.
        co_await cloud.clock->sleep(backoffMs(attempt));
    }
}

} // namespace quillmere::app::presence
