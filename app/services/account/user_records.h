#pragma once

#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::cloud {
class Firestore;
}

namespace quillmere::app {

// The writes the account screens and the sign-in gate make to a user's record users/{uid}, one call per
// writer, each with exactly its own field set. Every signed-in user reads that record; what only its owner
// may read, the e-mail address and the session token, lives beside it in users/{uid}/private/account.
class UserRecords {
public:
    explicit UserRecords(cloud::Firestore &db);

    cloud::DocumentReference document(const QString &uid) const;
    // users/{uid}/private/account: email (from sign-up) and sessionToken (from the sign-in screen).
    cloud::DocumentReference privateDocument(const QString &uid) const;

    // Sign-up, one batch: a plain set that replaces the record by exactly the nine public fields of a new
    // account (uid, nickname, nickname_lower, profileImageUrl and statusMessage empty, createdAt and
    // lastLoginAt server time, isDeleted false, isOnline true), and a plain set of the private document
    // to {email}.
    QCoro::Task<> createOnSignUp(QString uid, QString email, QString nickname) const;
    // The sign-in screen after an e-mail sign-in, one batch: a merge of isOnline and lastLoginAt into the
    // record (removing a sessionToken an older version left there) and of sessionToken into the private
    // document.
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
