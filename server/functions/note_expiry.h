#pragma once

#include "server/store/document_store.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <set>

namespace quillmere::server {

// The expireAt of a secret note's copy below the documents root `root`; 0 when doc is no note copy, not
// secret, or names no time.
qint64 secretNoteExpiry(const QString &root, const cloud::Document &doc);

// Deletes the copies of secret notes once their time is up: a receiver's copy users/{uid}/notes/{id} or a
// sender's copy sent_notes/{id} whose isSecret is true and whose expireAt (epoch milliseconds, above 0)
// has passed. Other notes carry an expireAt too and are kept. The copies waiting for their time are
// learnt from the store at start (those whose time passed while the server was down go at once) and then
// from every commit; one timer is armed for the earliest of them. Each copy is deleted by a commit of its
// own, so the listen streams see it go like any other delete; the commit checks that the copy is still a
// secret note that is due, and a copy changed meanwhile is judged again by what the change made of it.
class SecretNoteExpiry : public QObject {
    Q_OBJECT
public:
    explicit SecretNoteExpiry(DocumentStore &store, QObject *parent = nullptr);

    // Reads the secret notes already stored and arms the timer. False (and error says why) when the store
    // could not be read; the notes written from then on are still deleted in time.
    bool start(QString *error = nullptr);

private:
    void onCommitted(const QList<CommitRecord> &commits);
    void track(const QString &name, qint64 expireAt);
    void forget(const QString &name);
    void arm();
    void deleteDue();
    void recheck(const QString &name);

    DocumentStore &m_store;
    QString m_root;
    QHash<QString, qint64> m_expireAt; // full name → expireAt
    std::set<std::pair<qint64, QString>> m_queue; // (expireAt, full name), earliest first
    QTimer m_timer;
};

} // namespace quillmere::server
