/*
 * Gathers everything stored for a user into one list, deletes it in a single conditional commit,
 * and only then removes the account. run checks the caller, reads the user record, walks the tree
 * below it with collectBelow and adds the sender copies; the same reads fill the ReadSet that is
 * handed to the commit. The list travels on into the commit callback, because removeAccount needs
 * the old contents to put them back when the account step fails. A commit lost to a concurrent
 * change starts run again from the top.
 */
#include "server/functions/account_deletion.h"

#include "server/auth/account_service.h"
#include "server/http.h"
#include "server/server_context.h"

#include <QDateTime>

namespace quillmere::server {

namespace {

cloud::Query collectionQuery(const QString &parent, const QString &collectionId)
{
    cloud::Query query;
    query.parent = parent;
    query.collectionId = collectionId;
    return query;
}

// Every document below docName, also those whose parent documents do not exist (a friend group's
// members outlive a group document that was never written). Listing the collection ids under a
// collection's path yields the ids of its documents that have collections of their own, present or not.
bool collectBelow(DocumentStore &store, const QString &docName, QList<cloud::Document> &out, ReadSet &reads)
{
    // The recursion ends at a name with no collections below it, where this loop has nothing to
    // do. A failed query stops the whole walk, since a partial list would leave documents behind.
    for (const QString &collectionId : store.collectionIds(docName)) {
        const QString collection = docName + u'/' + collectionId;
        const cloud::Query query = collectionQuery(docName, collectionId);
        cloud::Status status;
        const QList<cloud::Document> docs = store.runQuery(query, status);
        if (!status.ok())
            return false;
        // Recorded even when the query finds nothing, so the commit is also told which listings
        // were empty.
        ReadSet::QueryRead read { query, {} };
        QStringList ids;
        for (const cloud::Document &doc : docs) {
            read.results.append({ doc.name, doc.updateTime.toMicros() });
            out.append(doc);
            // Cutting off the collection path and its slash leaves the bare id: for collection a/b
            // and document a/b/c, mid(4) gives c.
            ids.append(doc.name.mid(collection.size() + 1));
        }
        reads.queries.append(read);
        // Ids found only here add nothing to out themselves but are still descended into. The
        // contains test keeps a parent that does exist from being walked twice, which would list
        // its descendants twice.
        for (const QString &parentId : store.collectionIds(collection)) {
            if (!ids.contains(parentId))
                ids.append(parentId);
        }
        for (const QString &id : std::as_const(ids)) {
            if (!collectBelow(store, collection + u'/' + id, out, reads))
                return false;
        }
    }
    return true;
}

} // namespace

AccountDeletion::AccountDeletion(ServerContext &context, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_recentLoginSeconds(AuthSettings::from(context).recentLoginSeconds)
    , m_failAccountStep(
          context.settings().extra(QStringLiteral("functions/deleteUserAccountFault")).toString()
          == u"account")
{
    QString error;
    // A failed open is only logged; the object stays usable and run answers Unavailable.
    m_open = m_accounts.open(context.dataDir().filePath(QStringLiteral("accounts.sqlite3")), &error);
    if (!m_open)
        qCritical("functions: cannot open the account store: %s", qPrintable(error));
}

void AccountDeletion::run(const TokenClaims &caller, HttpResponder responder, int attemptsLeft)
{
    const QString uid = caller.uid;
    if (!m_open)
        return responder.sendError(cloud::StatusCode::Unavailable,
                                   QStringLiteral("Accounts are unavailable."));
    if (!m_accounts.byUid(uid))
        return responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("USER_NOT_FOUND"));
    // A token without an integer auth_time falls back to its issue time. With a limit of 300
    // seconds, a sign-in 300 seconds ago still passes and one 301 seconds ago is refused.
    const qint64 authTime = caller.claims.value(u"auth_time").toInteger(caller.issuedAt);
    if (QDateTime::currentSecsSinceEpoch() - authTime > m_recentLoginSeconds)
        return responder.sendError(cloud::StatusCode::FailedPrecondition,
                                   QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"));

    DocumentStore &store = m_context.store();
    const QString root = cloud::documentsRoot(m_context.projectId());
    const QString userName = root + QStringLiteral("/users/") + uid;
    QList<cloud::Document> docs;
    ReadSet reads;
    cloud::Status status;
    const std::optional<cloud::Document> record = store.get(userName, status);
    if (!status.ok())
        return responder.sendError(status);
    // Time 0 stands for a user record that was absent when read. The walk goes on regardless,
    // because documents can exist below it.
    reads.documents.insert(userName, record ? record->updateTime.toMicros() : 0);
    if (record)
        docs.append(*record);
    if (!collectBelow(store, userName, docs, reads))
        return responder.sendError(cloud::StatusCode::Internal,
                                   QStringLiteral("The user's data could not be read."));
    cloud::Query sent = collectionQuery(root, QStringLiteral("sent_notes"));
    sent.where = cloud::Filter::where(cloud::FieldPath({ QStringLiteral("fromUid") }), cloud::FilterOp::Equal,
                                      cloud::Value::string(uid));
    const QList<cloud::Document> sentCopies = store.runQuery(sent, status);
    if (!status.ok())
        return responder.sendError(status);
    ReadSet::QueryRead sentRead { sent, {} };
    for (const cloud::Document &doc : sentCopies) {
        sentRead.results.append({ doc.name, doc.updateTime.toMicros() });
        docs.append(doc);
    }
    reads.queries.append(sentRead);

    QList<WriteOp> deletes;
    for (const cloud::Document &doc : std::as_const(docs)) {
        WriteOp op;
        op.kind = WriteOp::Kind::Delete;
        op.name = doc.name;
        // Ties each delete to the version that was read, so content that was not collected, and
        // could not be restored, is not deleted.
        op.precondition.kind = Precondition::Kind::UpdateTime;
        op.precondition.updateMicros = doc.updateTime.toMicros();
        deletes.append(op);
    }
    store.commit(deletes, reads,
                 [this, caller, uid, docs, responder, attemptsLeft](const CommitOutcome &outcome) mutable {
                     if (outcome.status.ok())
                         return removeAccount(uid, docs, responder);
                     // Both codes are taken to mean that something changed since the reads, so a
                     // retry collects everything afresh. Starting from 5 attempts, the fifth such
                     // failure goes to the caller.
                     const bool raced = outcome.status.code == cloud::StatusCode::Aborted
                         || outcome.status.code == cloud::StatusCode::FailedPrecondition;
                     if (raced && attemptsLeft > 1)
                         return run(caller, responder, attemptsLeft - 1);
                     responder.sendError(outcome.status);
                 });
}

void AccountDeletion::removeAccount(const QString &uid, const QList<cloud::Document> &deleted,
                                    HttpResponder responder)
{
    // The fault flag is tested first, so when it is set the account is left alone and the restore
    // below runs. Revocation is announced only after the account is really gone.
    if (!m_failAccountStep && m_accounts.remove(uid)) {
        m_context.tokens().notifyRevoked(uid);
        return responder.sendJson(QJsonObject { { QStringLiteral("deleted"), true } });
    }
    QList<WriteOp> restore;
    for (const cloud::Document &doc : deleted) {
        WriteOp op;
        op.name = doc.name;
        op.fields = doc.fields;
        op.precondition.kind = Precondition::Kind::Exists;
        // A document created under the same name since the delete must not be overwritten by its
        // older contents.
        op.precondition.exists = false;
        restore.append(op);
    }
    // The caller gets the same error whether or not the restore worked; only the log tells the two
    // apart.
    m_context.store().commit(restore, {}, [uid, responder](const CommitOutcome &outcome) mutable {
        if (!outcome.status.ok())
            qCritical("functions: the data of %s could not be put back after a failed account deletion: %s",
                      qPrintable(uid), qPrintable(outcome.status.message));
        responder.sendError(cloud::StatusCode::Internal, QStringLiteral("The account could not be deleted."));
    });
}

} // namespace quillmere::server
