#pragma once

#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::cloud {
class Firestore;
}

namespace quillmere::app {

// The writes the account screens and the sign-in gate make to a user's record users/{uid}, one call per
// writer, each with exactly its own field set.
class UserRecords {
public:
    explicit UserRecords(cloud::Firestore &db);

    cloud::DocumentReference document(const QString &uid) const;

    // Sign-up: a plain set that replaces the record by exactly the ten fields of a new account (uid,
    // email, nickname, nickname_lower, profileImageUrl and statusMessage empty, createdAt and lastLoginAt
    // server time, isDeleted false, isOnline true).
    QCoro::Task<> createOnSignUp(QString uid, QString email, QString nickname) const;
    // The sign-in screen after an e-mail sign-in: a merge of isOnline, lastLoginAt and sessionToken.
    QCoro::Task<> markSignedIn(QString uid, QString sessionToken) const;
    // The sign-in gate on every newly seen account: a merge of isOnline and lastLoginAt.
    QCoro::Task<> markOnline(QString uid) const;
    // The theme controller: an update of themeMode (fails when the record is missing).
    QCoro::Task<> saveThemeMode(QString uid, QString mode) const;
    // Sign-out: an update of isOnline false and lastLogoutAt.
    QCoro::Task<> markSignedOut(QString uid) const;
    // The main window's end: a merge of isOnline false and lastOfflineAt (made when missing).
    QCoro::Task<> markOffline(QString uid) const;

    // The record as the database client reads it (nothing when it does not exist).
    QCoro::Task<cloud::DocumentSnapshot> fetch(QString uid) const;

private:
    cloud::Firestore &m_db;
};

} // namespace quillmere::app
