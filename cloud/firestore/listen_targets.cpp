/*
 * Works out which listen targets a document change concerns, brings their views up to date and
 * calls their listeners. A change only marks names dirty and touches targets; scheduleFlush() then
 * queues one flush() on the event loop, which turns the dirty names into view changes and passes
 * them to deliver() for each listener. A member of a target holds its entry in the local store,
 * and that hold is given back when the member or the target goes. A live target sits in m_targets,
 * m_byKey and one of the coverage indexes; a retired one sits only in m_retired, until ensure()
 * meets its key again or it expires.
 */
#include "cloud/firestore/listen_targets.h"

#include "cloud/firestore/firestore_p.h"

#include <QPointer>
#include <QTimer>

#include <functional>

namespace quillmere::cloud {

namespace {

// index(), unindex() and the lookup in covering() must all build this key the same way, or a
// target is filed where no document finds it.
QString collectionKey(const QString &parent, const QString &collectionId)
{
    return parent + u'|' + collectionId;
}

// Splits off the last two path segments: "rooms/r1/msgs/m1" has the parent "rooms/r1" and the
// collection "msgs", so its key is "rooms/r1|msgs".
QString collectionKeyOf(const QString &documentName)
{
    return collectionKey(documentName.section(u'/', 0, -3), documentName.section(u'/', -2, -2));
}

// Stops an exception at the listener that threw it, so the flush goes on to the remaining
// listeners and nothing unwinds into the event loop.
void guarded(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        qWarning("firestore: a snapshot listener threw: %s", e.what());
    } catch (...) {
        qWarning("firestore: a snapshot listener threw");
    }
}

} // namespace

ListenTargets::ListenTargets(Firestore::Private &d)
    : m_d(d)
{
}

// ---- which targets cover what ----

QList<ListenTarget *> ListenTargets::covering(const QString &name) const
{
    // Exact documents and plain collections are found by hash lookup; only collection group
    // targets need a scope test one by one. A target is filed in just one of the three indexes, so
    // it cannot appear twice in the result.
    QList<ListenTarget *> out;
    if (auto it = m_docTargets.constFind(name); it != m_docTargets.cend()) {
        for (int id : *it)
            out << m_targets.value(id).get();
    }
    if (auto it = m_collectionTargets.constFind(collectionKeyOf(name)); it != m_collectionTargets.cend()) {
        for (int id : *it)
            out << m_targets.value(id).get();
    }
    for (int id : m_groupTargets) {
        ListenTarget *t = m_targets.value(id).get();
        if (t->query.query.inScope(name))
            out << t;
    }
    // value() gives a null pointer for an id that is not in m_targets. Callers dereference the
    // result without a check, so nulls must not get out.
    out.removeAll(nullptr);
    return out;
}

// Tests one target directly, without the indexes. Retired targets are no longer indexed, so
// markDirty() has to ask this for each of them.
bool ListenTargets::covers(const ListenTarget &t, const QString &name) const
{
    return t.isDocument ? name == t.docName : t.query.query.inScope(name);
}

void ListenTargets::markDirty(const QString &name)
{
    for (ListenTarget *t : covering(name)) {
        t->dirty.insert(name);
        touch(*t);
    }
    // A retained view looks again when it is resumed.
    for (const ListenTargetPtr &t : std::as_const(m_retired)) {
        if (covers(*t, name))
            t->dirty.insert(name);
    }
    scheduleFlush();
}

void ListenTargets::markDirty(const QSet<QString> &names)
{
    for (const QString &n : names)
        markDirty(n);
}

void ListenTargets::deliverAllMetadata()
{
    for (const ListenTargetPtr &t : std::as_const(m_targets)) {
        // Without this flag flush() would skip a target that has no dirty names. Whether a
        // listener really hears something is decided in deliver(), by comparing with what it was
        // last told.
        t->deliver = true;
        touch(*t);
    }
    scheduleFlush();
}

void ListenTargets::index(const ListenTarget &t)
{
    if (t.isDocument)
        m_docTargets[t.docName].insert(t.id);
    else if (t.query.query.allDescendants)
        m_groupTargets.insert(t.id);
    else
        m_collectionTargets[collectionKey(t.query.query.parent, t.query.query.collectionId)].insert(t.id);
}

void ListenTargets::unindex(const ListenTarget &t)
{
    // Erases a key together with its last target, so the maps do not keep empty sets for queries
    // nobody listens to any more.
    auto drop = [&t](QHash<QString, QSet<int>> &map, const QString &key) {
        auto it = map.find(key);
        if (it == map.end())
            return;
        it->remove(t.id);
        if (it->isEmpty())
            map.erase(it);
    };
    if (t.isDocument)
        drop(m_docTargets, t.docName);
    else if (t.query.query.allDescendants)
        m_groupTargets.remove(t.id);
    else
        drop(m_collectionTargets, collectionKey(t.query.query.parent, t.query.query.collectionId));
}

void ListenTargets::addMember(ListenTarget &t, const QString &name)
{
    // One hold per member, however often the server names it. A second hold for the same name
    // would outlive the single release in removeMember() and keep the entry in the cache.
    if (t.members.contains(name))
        return;
    t.members.insert(name);
    m_d.m_store.hold(name);
    t.dirty.insert(name);
    touch(t);
}

void ListenTargets::removeMember(ListenTarget &t, const QString &name)
{
    if (!t.members.remove(name))
        return;
    m_d.m_store.release(name);
    // The view still shows the document at this point; the next flush sees that it is no longer a
    // member and takes it out, unless a pending write keeps it there.
    t.dirty.insert(name);
    touch(t);
}

// ---- targets and listeners come and go ----

int ListenTargets::ensure(const QString &key, bool isDocument, const QString &docName,
                          const ListenQuery &query)
{
    // A further listener of the same query shares the running target: nothing is restarted and the
    // id stays the same.
    if (auto it = m_byKey.constFind(key); it != m_byKey.cend())
        return *it;
    ListenTargetPtr t = m_retired.take(key);
    if (t) {
        // Resumed under a new id: anything the stream still says of the old one is about the old one.
        m_retiredOrder.removeOne(key);
        // Retirements are numbered from 1, so 0 matches no expiry timer still waiting from the
        // time it was kept.
        t->retiredAs = 0;
        t->resumed = true;
        t->id = m_nextTargetId++;
        // Changes left from before have nobody to hear them. The new listener's first snapshot is
        // built from the view itself.
        t->changes.clear();
    } else {
        t = std::make_shared<ListenTarget>();
        t->id = m_nextTargetId++;
        t->key = key;
        t->isDocument = isDocument;
        t->docName = docName;
        t->query = query;
        t->view = std::make_unique<TargetView>(query, isDocument);
        // The new view is empty, so the first flush must look through all candidates, not just the
        // names that change from now on.
        t->dirtyAll = true;
        if (isDocument)
            m_d.m_store.hold(docName); // a document target keeps even the knowledge that it is missing
    }
    t->deliver = true;
    // touch() records the id, so it has to come after the new id is assigned.
    touch(*t);
    m_targets.insert(t->id, t);
    m_byKey.insert(key, t->id);
    index(*t);
    // The target is registered and indexed before it is started, so it can already be found by its
    // id. With the network off it is only registered here.
    if (m_d.m_networkEnabled) {
        if (m_d.m_fallbacks.isPolling())
            m_d.m_fallbacks.pollTarget(t->id);
        else
            m_d.m_listen.addTarget(*t);
    }
    scheduleFlush();
    return t->id;
}

ListenerRegistration ListenTargets::addListener(int targetId, bool includeMetadata, DocumentListener onDoc,
                                                QueryListener onQuery, std::optional<QList<ViewRowPtr>> since)
{
    Listener l;
    l.since = std::move(since);
    l.id = m_nextListenerId++;
    l.target = targetId;
    l.includeMetadata = includeMetadata;
    l.onDocument = std::move(onDoc);
    l.onQuery = std::move(onQuery);
    m_listeners.insert(l.id, l);
    // targetId has to name a live target, such as the one ensure() just returned; the lookup is
    // used without a check.
    const ListenTargetPtr t = m_targets.value(targetId);
    t->listeners << l.id;
    // Makes the next flush visit the target for the new listener even when no document changes.
    t->deliver = true;
    touch(*t);
    scheduleFlush();
    QPointer<Firestore> guard(m_d.m_q);
    // The registration may outlive the client. The shared flag is read first, because this must
    // not be used once the client is gone.
    return ListenerRegistration([alive = m_d.m_alive, guard, this, id = l.id] {
        if (*alive && guard)
            removeListener(id);
    });
}

// The target leaves: its holds go, and the writes it kept from settling may settle now.
void ListenTargets::drop(const ListenTargetPtr &t)
{
    unindex(*t);
    m_byKey.remove(t->key);
    m_targets.remove(t->id);
    for (const QString &m : std::as_const(t->members))
        m_d.m_store.release(m);
    t->members.clear();
    if (t->isDocument)
        m_d.m_store.release(t->docName);
    // Has to follow unindex(): settleCovered() asks covering(), which would otherwise still find
    // this target and let its horizon hold the writes back.
    settleCovered();
    collectGarbage();
}

void ListenTargets::removeListener(int id)
{
    auto it = m_listeners.find(id);
    if (it == m_listeners.end())
        return;
    // Read before the erase, which invalidates the iterator.
    const int targetId = it->target;
    m_listeners.erase(it);
    const ListenTargetPtr t = m_targets.value(targetId);
    if (!t)
        return;
    t->listeners.removeAll(id);
    if (!t->listeners.isEmpty())
        return;
    m_d.m_listen.removeTarget(targetId);
    // A target that cannot be kept comes back from retire() unchanged, so drop() still finds it
    // registered and indexed.
    if (!retire(t))
        drop(t);
}

bool ListenTargets::retire(const ListenTargetPtr &t)
{
    if (!m_d.m_networkEnabled || m_d.m_fallbacks.isPolling() || !t->everCurrent
        || m_d.m_listen.resumeToken(*t).isEmpty())
        return false;
    // Its read time and token stay those of the last point it followed.
    m_d.m_listen.unfollow(*t);
    // The members, their holds and everCurrent stay, so the kept result remains in the cache and
    // can be shown again. Only the claim to be up to date is given up.
    t->current = t->synced = false;
    unindex(*t);
    m_byKey.remove(t->key);
    m_targets.remove(t->id);
    m_touched.remove(t->id);
    t->retiredAs = ++m_retirements;
    m_retired.insert(t->key, t);
    m_retiredOrder << t->key;
    // Adding a 17th kept target makes the list one longer than the limit of 16, so the oldest is
    // released and 16 remain.
    while (m_retiredOrder.size() > kRetainedTargets)
        releaseRetired(m_retiredOrder.first());
    // The number tells retirements of one key apart. A target retired as 3, resumed and retired
    // again as 4 is left alone by the first timer, which finds 4 instead of 3, and expires with
    // the second.
    QTimer::singleShot(
        kRetainedMs, m_d.m_q, [this, alive = m_d.m_alive, key = t->key, retiredAs = t->retiredAs] {
            if (!*alive)
                return;
            if (const ListenTargetPtr kept = m_retired.value(key); kept && kept->retiredAs == retiredAs)
                releaseRetired(key);
        });
    // Nothing covers its documents for now: writes to them settle without it.
    settleCovered();
    return true;
}

void ListenTargets::releaseRetired(const QString &key)
{
    // Nothing to unindex here: retire() took the target out of the indexes already. Only its holds
    // remain to be given back.
    const ListenTargetPtr t = m_retired.take(key);
    m_retiredOrder.removeOne(key);
    if (!t)
        return;
    for (const QString &m : std::as_const(t->members))
        m_d.m_store.release(m);
    t->members.clear();
    if (t->isDocument)
        m_d.m_store.release(t->docName);
    collectGarbage();
}

void ListenTargets::fail(int targetId, const Status &status)
{
    const ListenTargetPtr t = m_targets.value(targetId);
    if (!t)
        return;
    const FirestoreError error(status);
    for (int id : std::as_const(t->listeners)) {
        auto l = m_listeners.find(id);
        if (l == m_listeners.end())
            continue;
        // Copied out before the erase destroys the listener. The queued call must own everything
        // it uses, because it runs later, at the end of a flush.
        const DocumentListener onDocument = l->onDocument;
        const QueryListener onQuery = l->onQuery;
        m_listeners.erase(l);
        m_errors << [onDocument, onQuery, error] {
            if (onDocument)
                onDocument(DocumentSnapshot(), &error);
            else if (onQuery)
                onQuery(QuerySnapshot(), &error);
        };
    }
    t->listeners.clear();
    // A failed target is dropped, not retired, so a later listener of the same query starts with a
    // new target and an empty view.
    drop(t);
    scheduleFlush();
}

void ListenTargets::resetForAccount()
{
    // Kept results are the previous account's.
    while (!m_retiredOrder.isEmpty())
        releaseRetired(m_retiredOrder.first());
    // Targets, ids and listeners stay; what goes is what the server told them. The hold a document
    // target has on its own name also stays, since the target still needs it.
    for (const ListenTargetPtr &t : std::as_const(m_targets)) {
        for (const QString &m : std::as_const(t->members))
            m_d.m_store.release(m);
        t->members.clear();
        t->current = t->everCurrent = t->synced = t->follows = false;
        t->syncedAt.reset();
        t->resumeToken.clear();
        t->dirty.clear();
        // What clear() reports joins the undelivered changes, so listeners that already raised a
        // snapshot are told about it at the next flush.
        t->changes << t->view->clear();
        t->dirtyAll = true;
        t->deliver = true;
        touch(*t);
    }
}

void ListenTargets::closeListeners()
{
    m_listeners.clear();
    m_errors.clear();
}

// ---- views ----

// How one document stands for a target now.
TargetView::Update ListenTargets::updateFor(const ListenTarget &t, const QString &name) const
{
    // An update without a document tells the view that the name does not belong in it. This is the
    // answer for names out of scope and for those neither known nor pending.
    TargetView::Update u { name, std::nullopt, false };
    if (!covers(t, name))
        return u;
    // The horizon belongs to this target, so two targets may show the same document differently:
    // one still with the local write laid over it, the other with the server's state that contains
    // it.
    const LocalStore::Horizon horizon = m_d.m_listen.syncedAt(t);
    const bool pending = m_d.m_store.hasPendingWrites(name, horizon);
    // Until the target was current once, its member set means nothing, so any cached document in
    // scope counts. Afterwards a cached document outside the members is shown only while a local
    // write to it is pending.
    const bool known = t.everCurrent ? t.members.contains(name) : m_d.m_store.entry(name) != nullptr;
    if (!known && !pending)
        return u;
    u.doc = m_d.m_store.localView(name, horizon);
    u.pending = pending;
    return u;
}

QSet<QString> ListenTargets::allCandidates(const ListenTarget &t) const
{
    QSet<QString> names;
    // Names shown now are included even if nothing else lists them, so that a document which no
    // longer belongs gets an update that removes it.
    for (const QString &n : t.view->names())
        names.insert(n);
    if (t.isDocument) {
        names.insert(t.docName);
        return names;
    }
    if (t.everCurrent) {
        names.unite(t.members);
    } else {
        for (const QString &n : m_d.m_store.cachedNames()) {
            if (t.query.query.inScope(n))
                names.insert(n);
        }
    }
    // A document created locally may have neither a cache entry nor a membership; the write queue
    // is the only place that knows its name.
    for (auto it = m_d.m_store.touched().cbegin(); it != m_d.m_store.touched().cend(); ++it) {
        if (t.query.query.inScope(it.key()))
            names.insert(it.key());
    }
    return names;
}

bool ListenTargets::targetPending(const ListenTarget &t) const
{
    // deliver() treats a view without rows as a missing document, so a pending delete may have no
    // row to carry the flag. The store is asked instead.
    if (t.isDocument)
        return m_d.m_store.hasPendingWrites(t.docName, m_d.m_listen.syncedAt(t));
    return t.view->hasPendingWrites();
}

void ListenTargets::scheduleFlush()
{
    // Any number of marks in one turn of the event loop ends in a single flush. Because the call
    // is queued, listeners never run inside the code that made the change.
    if (m_flushScheduled || m_d.m_closing)
        return;
    m_flushScheduled = true;
    QMetaObject::invokeMethod(
        m_d.m_q,
        [this, alive = m_d.m_alive] {
            if (*alive)
                flush();
        },
        Qt::QueuedConnection);
}

// Brings every changed view up to date, then tells the listeners, one at a time.
void ListenTargets::flush()
{
    // Cleared before any work, and the touched set is taken out whole, so that marks made during
    // this flush schedule another one instead of being lost.
    m_flushScheduled = false;
    // Only the targets something happened to, the newest first: the listen a window opened just now (the
    // conversation on screen) hears before the lists that were there all along.
    QList<int> touched = std::exchange(m_touched, {}).values();
    std::sort(touched.begin(), touched.end(), std::greater<>());
    QList<ListenTargetPtr> work;
    bool trimmed = false;
    for (int id : std::as_const(touched)) {
        const ListenTargetPtr t = m_targets.value(id);
        if (!t)
            continue;
        if (!t->dirtyAll && t->dirty.isEmpty() && !t->deliver && t->changes.isEmpty())
            continue;
        QSet<QString> names = t->dirtyAll ? allCandidates(*t) : t->dirty;
        t->dirtyAll = false;
        t->dirty.clear();
        t->deliver = false;
        if (!names.isEmpty()) {
            QList<TargetView::Update> updates;
            updates.reserve(names.size());
            for (const QString &n : std::as_const(names))
                updates << updateFor(*t, n);
            t->changes << t->view->apply(std::move(updates));
            // What left the target's window is no longer held for it.
            for (const QString &n : t->view->takeTrimmed()) {
                trimmed = true;
                if (t->members.remove(n))
                    m_d.m_store.release(n);
            }
        }
        // No listener is called in this first pass. A callback therefore finds all touched views
        // already up to date, not some new and some old.
        work << t;
    }
    // Dropped names are marked dirty again, which may schedule a further flush.
    if (trimmed)
        collectGarbage();
    // A copy of the shared flag, because a callback may destroy the client, and then neither m_d
    // nor this object can be read.
    const std::shared_ptr<bool> alive = m_d.m_alive;
    for (const ListenTargetPtr &t : std::as_const(work)) {
        if (!*alive)
            return;
        // An earlier callback may have removed this target's last listener. The list of work keeps
        // the object alive, but it has nothing more to tell.
        if (!m_targets.contains(t->id))
            continue;
        // Taken out before the calls, so these changes are not delivered a second time and new
        // ones gather for the next flush.
        const QList<ViewChange> changes = std::exchange(t->changes, {});
        // A copy, since a callback may add or remove listeners. One removed meanwhile is not found
        // by deliver(); one added waits for the next flush.
        const QList<int> ids = t->listeners;
        for (int id : ids) {
            if (!*alive)
                return;
            deliver(id, *t, changes);
        }
    }
    const QList<std::function<void()>> errors = std::exchange(m_errors, {});
    for (const auto &call : errors) {
        if (!*alive)
            return;
        guarded(call);
    }
}

void ListenTargets::deliver(int listenerId, ListenTarget &t, const QList<ViewChange> &changes)
{
    if (t.synced)
        t.resumed = false;
    auto it = m_listeners.find(listenerId);
    if (it == m_listeners.end())
        return;
    Listener &l = *it;
    // Losing the connection turns even a synced target's snapshots into cached ones; both
    // conditions must hold for a server snapshot.
    const bool fromCache = !(t.synced && m_d.online());
    const bool pending = targetPending(t);
    const QList<ViewRowPtr> rows = t.view->rows();
    QList<ViewChange> chosen;
    // While online, a new query without cached rows stays silent until the server has answered.
    // Offline it raises an empty snapshot at once, since no answer is to be expected.
    if (!l.raised) {
        // A first snapshot from the cache only when it has something to show, or the client is offline.
        if (fromCache && (rows.isEmpty() || t.resumed) && m_d.online())
            return;
        // The first snapshot describes the whole view, not the latest changes, because this
        // listener has heard none of the earlier ones.
        chosen = l.since ? t.view->changesSince(*l.since) : t.view->everythingAdded();
        if (!l.includeMetadata)
            chosen.removeIf([](const ViewChange &c) { return c.metadataOnly; });
        l.since.reset();
    } else {
        bool metadataChanged = fromCache != l.lastFromCache || pending != l.lastPending;
        QList<ViewChange> data;
        for (const ViewChange &c : changes) {
            if (c.metadataOnly)
                metadataChanged = true;
            else
                data << c;
        }
        // When a target only goes from cached to synced, a listener that did not ask for metadata
        // hears nothing, and the state last told to it stays as it was.
        if (data.isEmpty() && !(metadataChanged && l.includeMetadata))
            return;
        chosen = l.includeMetadata ? changes : data;
    }
    // Recorded before the callback runs, since the callback may remove this listener and leave the
    // reference dangling.
    l.raised = true;
    l.lastFromCache = fromCache;
    l.lastPending = pending;
    const SnapshotMetadata meta { pending, fromCache };
    if (l.onDocument) {
        // The copy keeps the function alive while it runs, even if it removes its own listener.
        const DocumentListener callback = l.onDocument;
        const std::optional<Document> doc
            = rows.isEmpty() ? std::nullopt : std::optional<Document>(rows.first()->doc);
        const DocumentSnapshot snapshot(m_d.m_q, t.docName, doc, meta);
        guarded([&] { callback(snapshot, nullptr); });
        return;
    }
    QList<DocumentChange> docChanges;
    docChanges.reserve(chosen.size());
    for (const ViewChange &c : std::as_const(chosen)) {
        // The pending flag is the row's own, whereas the snapshot's flag covers the whole target;
        // from-cache is the same for both.
        docChanges.emplace_back(DocumentChange {
            c.type, DocumentSnapshot(m_d.m_q, c.row->doc.name, c.row->doc, { c.row->pending, fromCache }),
            c.oldIndex, c.newIndex });
    }
    const QueryListener callback = l.onQuery;
    const QuerySnapshot snapshot(m_d.m_q, rows, std::move(docChanges), meta);
    guarded([&] { callback(snapshot, nullptr); });
}

// ---- the cache and the overlays under the views ----

void ListenTargets::applyRead(const QList<std::pair<QString, std::optional<Document>>> &docs,
                              Timestamp readTime, bool collect)
{
    for (const auto &[name, doc] : docs) {
        // Asked first, because applyRemote() may settle the last overlay on this name and clear
        // its touched mark. The view then still has to look again, even if the cached document did
        // not change.
        const bool touched = m_d.m_store.touched().contains(name);
        if (m_d.m_store.applyRemote(name, doc, doc ? doc->updateTime : readTime) || touched)
            markDirty(name);
    }
    if (collect)
        collectGarbage();
}

void ListenTargets::settleCovered()
{
    // Walks a copy of the pairs, so settle() can take batches out of the queue meanwhile.
    for (const auto &[batchId, name] : m_d.m_store.unsettled()) {
        const LocalStore::Batch *b = m_d.m_store.batch(batchId);
        if (!b)
            continue;
        const Timestamp version = b->unsettled.value(name);
        bool all = true;
        for (ListenTarget *t : covering(name)) {
            const LocalStore::Horizon at = m_d.m_listen.syncedAt(*t);
            // For a write at version 10 with covering targets at 12 and 8, the second one still
            // needs the overlay and the write stays. Once that target reaches 10, it settles. A
            // target without a horizon holds it back too; with no covering target it settles at
            // once.
            if (!at || *at < version) {
                all = false;
                break;
            }
        }
        if (all) {
            m_d.m_store.settle(batchId, name);
            markDirty(name);
        }
    }
    m_d.m_writes.checkWaiters();
}

void ListenTargets::collectGarbage()
{
    // A view that was never current shows whatever is cached, so it must look again when an entry
    // disappears.
    for (const QString &name : m_d.m_store.collectGarbage())
        markDirty(name);
}

void ListenTargets::markUnsettledDirty()
{
    // When a horizon moves from 8 to 12, a write at 10 stops being pending in that view although
    // no document changed, and only this mark makes the view notice.
    for (const auto &[batchId, name] : m_d.m_store.unsettled())
        markDirty(name);
}

} // namespace quillmere::cloud
