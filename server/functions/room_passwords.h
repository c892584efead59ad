#pragma once

#include "server/auth/account_service.h"
#include "server/auth/password_hash.h"
#include "server/http.h"

#include <QJsonObject>
#include <QObject>

namespace quillmere::server {

class HttpResponder;
class ServerContext;

// Room passwords, kept where no client reads them: roomSecrets/{roomId} holds the argon2id hash of the
// trimmed password; the room document only says whether one is set (hasPassword). A right password
// admits its user to the room for a while (roomSecrets/{roomId}/admissions/{uid}, {expiresAt}); the
// access rules let a non-member register presence in a room with a password only while that lasts.
// Settings: functions/roomAdmissionMs (default 120000), functions/roomPasswordFailures (wrong tries per
// user and room, default 10) within functions/roomPasswordWindowSeconds (default 300).
class RoomPasswords : public QObject {
    Q_OBJECT
public:
    explicit RoomPasswords(ServerContext &context, QObject *parent = nullptr);

    // {"roomId", "password"} → {"hasPassword": bool}. The host only; an empty or blank password clears it.
    void set(const QString &uid, const QJsonObject &body, HttpResponder responder);
    // {"roomId", "password"} → {"admitted": bool, "expiresAtMs"?}. A room without a password admits
    // without a record; members need none either way.
    void check(const QString &uid, const QJsonObject &body, HttpResponder responder);

private:
    void storeHash(const QString &uid, const QString &roomId, const QByteArray &hash, HttpResponder responder,
                   int attemptsLeft);
    void admit(const QString &uid, const QString &roomId, HttpResponder responder);

    ServerContext &m_context;
    HashCost m_cost;
    qint64 m_admissionMs;
    HashQueue m_hashing;
    FailureLimiter m_failures;
};

// roomSecrets/{roomId} and its admissions, relative to the documents root.
QString roomSecretPath(const QString &roomId);
QString roomAdmissionPath(const QString &roomId, const QString &uid);

} // namespace quillmere::server
