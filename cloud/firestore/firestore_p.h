#pragma once

#include "cloud/firestore/firestore.h"
#include "cloud/firestore/listen_driver.h"
#include "cloud/firestore/listen_targets.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/rest_fallbacks.h"
#include "cloud/firestore/write_queue.h"

#include <memory>

namespace quillmere::cloud {

// What the parts of the client share (the account, the network switch, the REST client and the cache),
// and the parts themselves, which reach each other through it.
class Firestore::Private {
public:
    Private(Firestore *owner, FirestoreSettings s, TokenProvider tokens);

    static Status closedStatus()
    {
        return { StatusCode::Cancelled, QStringLiteral("The client was closed.") };
    }

    bool online() const;
    CallOptions callOptions(const QString &uid) const;
    void onAccountChanged(const QString &uid);

    Firestore *m_q;
    FirestoreSettings m_settings;
    RestClient m_rest;
    LocalStore m_store;
    // Coroutines of the client check it after every suspension: false once the client is being destroyed.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_closing = false;
    bool m_networkEnabled = true;
    bool m_followsAccounts = false;
    QString m_uid;
    int m_accountGeneration = 0;

    ListenTargets m_targets;
    ListenDriver m_listen;
    WriteQueue m_writes;
    RestFallbacks m_fallbacks;
};

} // namespace quillmere::cloud
