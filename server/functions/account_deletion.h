#pragma once

#include "cloud/core/document.h"
#include "server/auth/account_store.h"
#include "server/http.h"
#include "server/tokens.h"

#include <QObject>

namespace quillmere::server {

class HttpResponder;
class ServerContext;
struct WriteOp;

// Deletes a user's own data and account together. Refused with nothing touched unless the caller signed
// in recently (auth/recentLoginSeconds, as for the account service's own deletion). Otherwise one commit
// deletes users/{uid} with every document below it and the user's sender copies in sent_notes, each as
// it was read (a document that changes meanwhile makes the commit start again); then the account goes
// with its refresh tokens and codes. When the account cannot go, the documents are put back, so the
// caller finds everything as it was.
// functions/deleteUserAccountFault=account makes the account step fail, for the server's own tests.
class AccountDeletion : public QObject {
    Q_OBJECT
public:
    explicit AccountDeletion(ServerContext &context, QObject *parent = nullptr);

    void run(const TokenClaims &caller, HttpResponder responder, int attemptsLeft = 5);

private:
    void removeAccount(const QString &uid, const QList<cloud::Document> &deleted, HttpResponder responder);

    ServerContext &m_context;
    AccountStore m_accounts; // a connection of its own to the accounts file
    bool m_open = false;
    qint64 m_recentLoginSeconds;
    bool m_failAccountStep;
};

} // namespace quillmere::server
