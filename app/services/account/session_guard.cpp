/*
 * Watches the account's private document and turns each snapshot into a verdict by comparing its
 * token with the local one. The decision sits in a static function without I/O, whose only memory
 * is the seen token passed in; the listener supplies its inputs and acts on the result. A sign-out
 * verdict is carried out one event loop turn later, when the guard stops itself and then emits its
 * signal.
 */
#include "app/services/account/session_guard.h"

#include "app/core/preferences.h"
#include "app/services/account/user_records.h"
#include "cloud/firestore/error.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

namespace quillmere::app {

namespace {

constexpr auto kSessionTokenKey = "session_token";

// Tokens double as sign-in times, stored as an integer or as decimal text; other kinds and
// unparsable text give no time.
std::optional<qint64> signInTime(const cloud::Value &v)
{
    if (v.kind() == cloud::Value::Kind::Integer)
        return v.integerValue();
    if (v.kind() == cloud::Value::Kind::String) {
        bool ok = false;
        const qint64 ms = v.stringValue().toLongLong(&ok);
        if (ok)
            return ms;
    }
    return std::nullopt;
}

} // namespace

SessionGuard::Verdict SessionGuard::judge(const std::optional<cloud::Value> &remote,
                                          const std::optional<QString> &local,
                                          std::optional<QString> &seenToken)
{
    // With either side absent there is nothing to compare, so a missing document, field or local
    // token never ends the session.
    if (!local || !remote || remote->isNull())
        return Verdict::Keep;
    // A number never equals the text.
    if (remote->kind() == cloud::Value::Kind::String && remote->stringValue() == *local) {
        seenToken = *local;
        return Verdict::Keep;
    }
    // The leniency lasts only until the record has shown our token. With local "2000" and nothing
    // seen, a remote "1000" is kept; once "2000" was seen, the same "1000" signs out. A remote
    // "3000" signs out in both cases, and so does a token that is not a number.
    if (seenToken != local) {
        bool ok = false;
        const qint64 mine = local->toLongLong(&ok);
        const std::optional<qint64> theirs = signInTime(*remote);
        if (ok && theirs && *theirs < mine)
            return Verdict::Keep; // an earlier sign-in's token: the record has not caught up with ours
    }
    return Verdict::SignOut;
}

SessionGuard::SessionGuard(UserRecords &users, const Preferences &preferences, QObject *parent)
    : QObject(parent)
    , m_users(users)
    , m_preferences(preferences)
{
}

void SessionGuard::start(const QString &uid)
{
    stop();
    // A token seen in an earlier run must not count for this one, or a record that lags behind
    // would sign the user out at once.
    m_seenToken.reset();
    QPointer<SessionGuard> self(this);
    m_registration = m_users.privateDocument(uid).addSnapshotListener(
        [self, uid](const cloud::DocumentSnapshot &snapshot, const cloud::FirestoreError *error) {
            // Listener errors give no verdict and leave the session alone.
            if (!self || error)
                return;
            const std::optional<cloud::Value> remote = snapshot.get(QStringLiteral("sessionToken"));
            const std::optional<QString> local
                = self->m_preferences.getString(QString::fromLatin1(kSessionTokenKey));
            const Verdict verdict = judge(remote, local, self->m_seenToken);
            Q_EMIT self->judged(verdict);
            if (verdict == Verdict::Keep)
                return;
            qDebug().noquote() << QStringLiteral("🚫 다른 기기 로그인 감지 → 로그아웃");
            // Not from inside the listener's own callback: removing the registration there would end the
            // callback's owner while it runs.
            QTimer::singleShot(0, self, [self, uid] {
                // Several snapshots may have queued this call; the first one stops the guard and
                // the rest return here.
                if (!self || !self->isRunning())
                    return;
                // Stopped before the signal, so a slot finds the guard idle and may start it
                // again.
                self->stop();
                Q_EMIT self->signedInElsewhere(uid);
            });
        });
}

void SessionGuard::stop()
{
    // Also reached from the first start, when no listener has been registered yet.
    m_registration.remove();
}

} // namespace quillmere::app
