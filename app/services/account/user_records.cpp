#include "app/services/account/user_records.h"

#include "app/data/paths.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app {

namespace {

using cloud::FieldValue;
using cloud::MapFieldValue;

// The field sets, built outside the coroutines: GCC 12 cannot hold an initializer list in a coroutine frame.
const QString kSessionToken = QStringLiteral("sessionToken");

MapFieldValue signUpFields(const QString &uid, const QString &nickname)
{
    return {
        { QStringLiteral("uid"), uid },
        { QStringLiteral("nickname"), nickname },
        { QStringLiteral("nickname_lower"), nickname.toLower() },
        { QStringLiteral("profileImageUrl"), QString() },
        { QStringLiteral("statusMessage"), QString() },
        { QStringLiteral("createdAt"), FieldValue::serverTimestamp() },
        { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() },
        { QStringLiteral("isDeleted"), false },
        { QStringLiteral("isOnline"), true },
    };
}

MapFieldValue emailFields(const QString &email)
{
    return { { QStringLiteral("email"), email } };
}

MapFieldValue signedInFields()
{
    return { { QStringLiteral("isOnline"), true },
             { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() },
             { kSessionToken, FieldValue::deleteField() } };
}

MapFieldValue tokenFields(const QString &sessionToken)
{
    return { { kSessionToken, sessionToken } };
}

MapFieldValue onlineFields()
{
    return { { QStringLiteral("isOnline"), true },
             { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() } };
}

MapFieldValue themeFields(const QString &mode)
{
    return { { QStringLiteral("themeMode"), mode } };
}

MapFieldValue signedOutFields()
{
    return { { QStringLiteral("isOnline"), false },
             { QStringLiteral("lastLogoutAt"), FieldValue::serverTimestamp() } };
}

} // namespace

UserRecords::UserRecords(cloud::Firestore &db)
    : m_db(db)
{
}

cloud::DocumentReference UserRecords::document(const QString &uid) const
{
    return m_db.doc(data::paths::user(uid));
}

cloud::DocumentReference UserRecords::privateDocument(const QString &uid) const
{
    return m_db.doc(data::paths::privateAccount(uid));
}

QCoro::Task<> UserRecords::createOnSignUp(QString uid, QString email, QString nickname) const
{
    cloud::WriteBatch batch = m_db.batch();
    batch.set(document(uid), signUpFields(uid, nickname));
    batch.set(privateDocument(uid), emailFields(email));
    co_await batch.commit();
}

QCoro::Task<> UserRecords::markSignedIn(QString uid, QString sessionToken) const
{
    cloud::WriteBatch batch = m_db.batch();
    batch.set(document(uid), signedInFields(), cloud::SetOptions::mergeAll());
    batch.set(privateDocument(uid), tokenFields(sessionToken), cloud::SetOptions::mergeAll());
    co_await batch.commit();
}

QCoro::Task<> UserRecords::markOnline(QString uid) const
{
    co_await document(uid).set(onlineFields(), cloud::SetOptions::mergeAll());
}

QCoro::Task<> UserRecords::saveThemeMode(QString uid, QString mode) const
{
    co_await document(uid).update(themeFields(mode));
}

QCoro::Task<> UserRecords::markSignedOut(QString uid) const
{
    co_await document(uid).update(signedOutFields());
}

QCoro::Task<> UserRecords::markOffline(QString uid) const
{
    const MapFieldValue fields { { QStringLiteral("isOnline"), false },
                                 { QStringLiteral("lastOfflineAt"), FieldValue::serverTimestamp() } };
    co_await document(uid).set(fields, cloud::SetOptions::mergeAll());
}

QCoro::Task<cloud::DocumentSnapshot> UserRecords::fetch(QString uid) const
{
    co_return co_await document(uid).get();
}

} // namespace quillmere::app
