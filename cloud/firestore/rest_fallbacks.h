#pragma once

#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"
#include "cloud/firestore/rest_client.h"
#include "cloud/firestore/snapshot.h"
#include "cloud/firestore/view.h"

#include <QTimer>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillmere::cloud {

// How one REST call of the client ended: its answer or its failure, and whether the client closed or
// another account signed in while it was out (then neither may be used).
template<typename R> struct RestOutcome {
    std::optional<R> value;
    std::optional<FirestoreError> error;
    bool closed = false;
    bool accountChanged = false;
    bool stale() const { return closed || accountChanged; }
};

// What the client reads over REST rather than from the listen stream: one-off gets (from the cache when
// the server cannot be reached), and polling of every target when the endpoint has no listen socket.
class RestFallbacks {
public:
    explicit RestFallbacks(Firestore::Private &d);

    bool isPolling() const { return m_polling; }
    // The last poll failed for a passing reason (the client counts as offline until one succeeds).
    bool pollFailed() const { return m_pollFailed; }
    // The endpoint turned the listen socket away: the targets poll from now on.
    void switchToPolling();
    void startPolling();
    void stopPolling() { m_pollTimer.stop(); }
    void clearPollFailure() { m_pollFailed = false; }
    void pollAll();
    void pollTarget(int id);

    QCoro::Task<DocumentSnapshot> getDocument(QString name, Source source);
    QCoro::Task<QuerySnapshot> getQuery(ListenQuery query, Source source);

    // Awaits a call made for the signed-in account, catching its failure (BatchGetResult, QueryResult).
    template<typename R> QCoro::Task<RestOutcome<R>> guarded(QCoro::Task<R> call);

private:
    Firestore::Private &m_d;
    bool m_polling = false;
    bool m_pollFailed = false;
    QTimer m_pollTimer;
};

} // namespace quillmere::cloud
