/*
 * Sets, clears and checks the passwords of chat rooms. Setting hashes the text on a queue and then
 * commits the hash and the room's flag together, while clearing skips the hashing. Checking passes
 * the failure limiter first, then compares the typed text with the stored hash on the same queue,
 * and a match writes a time-limited admission record for that user. Each step hands its copy of
 * the responder on to the next, so the request is answered wherever the chain ends. The callbacks
 * use members, so this object has to outlive the work it has queued or committed.
 */
#include "server/functions/room_passwords.h"

#include "server/http.h"
#include "server/server_context.h"

#include <QDateTime>

namespace quillmere::server {

namespace {

const QString kHash = QStringLiteral("passwordHash");
const QString kHasPassword = QStringLiteral("hasPassword");
constexpr qsizetype kMaxPasswordChars = 256;

QString fullName(const ServerContext &context, const QString &relative)
{
    return cloud::documentsRoot(context.projectId()) + u'/' + relative;
}

// A room id as the rooms collection has them: one path segment.
std::optional<QString> roomIdOf(const QJsonObject &body)
{
    const QString id = body.value(u"roomId").toString();
    // The id becomes part of a document path, so a slash would address another document: "a/b" is
    // refused. A missing or non-text roomId reads as empty and is refused too.
    if (id.isEmpty() || id.contains(u'/') || id == u"." || id == u"..")
        return std::nullopt;
    return id;
}

QString text(const cloud::Document &doc, const QString &field)
{
    const cloud::Value v = doc.fields.value(field);
    // A missing field and one of another type both read as empty, which callers treat as no host
    // or no hash.
    return v.kind() == cloud::Value::Kind::String ? v.stringValue() : QString();
}

void sendBadRequest(HttpResponder &responder)
{
    responder.sendError(cloud::StatusCode::InvalidArgument,
                        QStringLiteral("The body must be {\"roomId\": text, \"password\": text}."));
}

} // namespace

QString roomSecretPath(const QString &roomId)
{
    return QStringLiteral("roomSecrets/") + roomId;
}

QString roomAdmissionPath(const QString &roomId, const QString &uid)
{
    return roomSecretPath(roomId) + QStringLiteral("/admissions/") + uid;
}

RoomPasswords::RoomPasswords(ServerContext &context, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_cost(AuthSettings::from(context).hashCost)
    , m_admissionMs(
          context.settings().extra(QStringLiteral("functions/roomAdmissionMs"), 120000).toLongLong())
    , m_hashing(32, 4, this)
    , m_failures(
          context.settings().extra(QStringLiteral("functions/roomPasswordFailures"), 10).toInt(),
          context.settings().extra(QStringLiteral("functions/roomPasswordWindowSeconds"), 300).toLongLong()
              * 1000)
{
}

void RoomPasswords::set(const QString &uid, const QJsonObject &body, HttpResponder responder)
{
    const std::optional<QString> roomId = roomIdOf(body);
    const QJsonValue password = body.value(u"password");
    // Null or absent is accepted here, unlike in check(), because it means clearing the password.
    // The length is measured before trimming, in UTF-16 units: 256 pass and 257 do not, even if
    // the extra one is a space.
    if (!roomId || !(password.isString() || password.isNull() || password.isUndefined())
        || password.toString().size() > kMaxPasswordChars)
        return sendBadRequest(responder);
    // The dialog trims what is typed, so the stored password is the trimmed text too.
    const QString trimmed = password.toString().trimmed();
    // An empty hash is the signal to storeHash that the password is to be removed.
    if (trimmed.isEmpty())
        return storeHash(uid, *roomId, {}, responder, 10);
    // Copied so that the queued job holds only values and touches no member while it runs.
    const HashCost cost = m_cost;
    const bool queued = m_hashing.submit<QByteArray>(
        uid, [trimmed, cost] { return hashPassword(trimmed, cost); },
        [this, uid, id = *roomId, responder](QByteArray hash) mutable {
            if (hash.isEmpty())
                return responder.sendError(cloud::StatusCode::Internal, QStringLiteral("Hashing failed."));
            storeHash(uid, id, hash, responder, 10);
        });
    if (!queued)
        responder.sendError(cloud::StatusCode::ResourceExhausted, QStringLiteral("Busy; try again later."));
}

// The hash (or its removal) and the room's flag in one commit, decided on the room as it stands: a room
// that changed meanwhile is read again, so a host who lost the room meanwhile sets nothing.
void RoomPasswords::storeHash(const QString &uid, const QString &roomId, const QByteArray &hash,
                              HttpResponder responder, int attemptsLeft)
{
    DocumentStore &store = m_context.store();
    const QString roomName = fullName(m_context, QStringLiteral("chatRooms/") + roomId);
    cloud::Status status;
    const std::optional<cloud::Document> room = store.get(roomName, status);
    if (!status.ok())
        return responder.sendError(status);
    if (!room)
        return responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("The room does not exist."));
    // Judged on the room just read, and the precondition below ties the commit to that same state.
    // A room without a text hostUid reads as an empty host and matches no real user.
    if (text(*room, QStringLiteral("hostUid")) != uid)
        return responder.sendError(cloud::StatusCode::PermissionDenied,
                                   QStringLiteral("Only the room's host sets its password."));
    WriteOp flag;
    flag.name = roomName;
    flag.fields.insert(kHasPassword, cloud::Value::boolean(!hash.isEmpty()));
    // A password stored in the room by an older version goes in the same commit.
    flag.mask = QList<cloud::FieldPath> { cloud::FieldPath({ kHasPassword }),
                                          cloud::FieldPath({ QStringLiteral("password") }) };
    // This guards both writes: if the room changed since the read, neither the flag nor the secret
    // is stored, so the two cannot drift apart.
    flag.precondition.kind = Precondition::Kind::UpdateTime;
    flag.precondition.updateMicros = room->updateTime.toMicros();
    WriteOp secret;
    secret.name = fullName(m_context, roomSecretPath(roomId));
    if (hash.isEmpty()) {
        secret.kind = WriteOp::Kind::Delete;
    } else {
        secret.fields.insert(kHash, cloud::Value::string(QString::fromLatin1(hash)));
        cloud::FieldTransform at;
        at.path = cloud::FieldPath({ QStringLiteral("updatedAt") });
        at.kind = cloud::FieldTransform::Kind::ServerTime;
        secret.transforms << at;
    }
    const bool set = !hash.isEmpty();
    store.commit(
        { flag, secret }, {},
        [this, uid, roomId, hash, responder, attemptsLeft, set](const CommitOutcome &outcome) mutable {
            if (outcome.status.ok())
                return responder.sendJson(QJsonObject { { kHasPassword, set } });
            // Only a changed room is worth another read; other failures are final. Starting from
            // 10, at most 10 commits are tried, and the hash is reused, so a retry costs no new
            // hashing.
            if (outcome.status.code == cloud::StatusCode::FailedPrecondition && attemptsLeft > 1)
                return storeHash(uid, roomId, hash, responder, attemptsLeft - 1);
            responder.sendError(outcome.status);
        });
}

void RoomPasswords::check(const QString &uid, const QJsonObject &body, HttpResponder responder)
{
    const std::optional<QString> roomId = roomIdOf(body);
    const QJsonValue password = body.value(u"password");
    if (!roomId || !password.isString() || password.toString().size() > kMaxPasswordChars)
        return sendBadRequest(responder);
    // A room id holds no slash, so the last slash in the key parts user and room without
    // ambiguity. Wrong tries in one room do not lock the user out of another.
    const QString key = uid + u'/' + *roomId;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Asked before the store is read or anything is hashed, so a locked user is turned away
    // cheaply, even with the right password.
    if (m_failures.locked(key, now))
        return responder.sendError(cloud::StatusCode::ResourceExhausted,
                                   QStringLiteral("Too many wrong passwords; try again later."));
    DocumentStore &store = m_context.store();
    cloud::Status status;
    const std::optional<cloud::Document> secret
        = store.get(fullName(m_context, roomSecretPath(*roomId)), status);
    if (!status.ok())
        return responder.sendError(status);
    const QByteArray hash = secret ? text(*secret, kHash).toLatin1() : QByteArray();
    // No secret leaves two cases to tell apart, an open room and a missing one, and only the room
    // document can do that. Nothing is counted as a failure on this path.
    if (hash.isEmpty()) {
        const std::optional<cloud::Document> room
            = store.get(fullName(m_context, QStringLiteral("chatRooms/") + *roomId), status);
        if (!status.ok())
            return responder.sendError(status);
        if (!room)
            return responder.sendError(cloud::StatusCode::NotFound,
                                       QStringLiteral("The room does not exist."));
        // A room marked as having a password whose hash is not stored yet admits nobody.
        const cloud::Value flagged = room->fields.value(kHasPassword);
        // A flag that is absent or not a boolean counts as no password, so such a room admits.
        const bool locked = flagged.kind() == cloud::Value::Kind::Boolean && flagged.booleanValue();
        return responder.sendJson(QJsonObject { { QStringLiteral("admitted"), !locked } });
    }
    // Counted before the answer, so parallel guesses cannot pass the limit.
    m_failures.fail(key, now);
    // Trimmed as in set(), or a password typed with a trailing space would not match its own hash.
    const QString typed = password.toString().trimmed();
    const bool queued = m_hashing.submit<bool>(
        uid, [hash, typed] { return verifyPassword(hash, typed); },
        [this, uid, id = *roomId, key, responder](bool right) mutable {
            if (!right)
                return responder.sendJson(QJsonObject { { QStringLiteral("admitted"), false } });
            // The try was counted in advance; a right password must not use one up, so the count
            // is taken back.
            m_failures.forgetLast(key);
            admit(uid, id, responder);
        });
    if (!queued) {
        // No password was compared, so a full queue must not cost the user a try.
        m_failures.forgetLast(key);
        responder.sendError(cloud::StatusCode::ResourceExhausted, QStringLiteral("Busy; try again later."));
    }
}

void RoomPasswords::admit(const QString &uid, const QString &roomId, HttpResponder responder)
{
    // Computed once so that the record and the reply name the same moment: at 1000000 with the
    // default of 120000 it is 1120000. The record's path is fixed per user and room, so a later
    // right password writes a new expiry to the same place.
    const qint64 expiresAtMs = QDateTime::currentMSecsSinceEpoch() + m_admissionMs;
    WriteOp admission;
    admission.name = fullName(m_context, roomAdmissionPath(roomId, uid));
    admission.fields.insert(QStringLiteral("expiresAt"),
                            cloud::Value::timestamp(cloud::Timestamp::fromMillis(expiresAtMs)));
    m_context.store().commit(
        { admission }, {}, [responder, expiresAtMs](const CommitOutcome &outcome) mutable {
            if (!outcome.status.ok())
                return responder.sendError(outcome.status);
            // Sent only after the commit, so a client told it is admitted can rely on the record
            // being there.
            responder.sendJson(QJsonObject { { QStringLiteral("admitted"), true },
                                             { QStringLiteral("expiresAtMs"), expiresAtMs } });
        });
}

} // namespace quillmere::server
