#pragma once

#include "cloud/core/query.h"
#include "cloud/firestore/field_value.h"
#include "cloud/firestore/snapshot.h"
#include "cloud/firestore/view.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillmere::cloud {

class Firestore;
class FirestoreError;
class CollectionReference;

enum class Source { Default, Server, Cache };
enum class MetadataChanges { Exclude, Include };

struct SetOptions {
    bool merge = false;
    QList<FieldPath> mergeFields;
    static SetOptions mergeAll() { return { true, {} }; }
    static SetOptions mergeOnly(QList<FieldPath> fields) { return { false, std::move(fields) }; }
};

// How a query's listener listens.
struct QueryListenOptions {
    MetadataChanges metadataChanges = MetadataChanges::Exclude;
    // Over a query without limit: the listener's view keeps only the last this many documents of the
    // query's order (0: all). Documents pushed out by later ones leave without a change and are not
    // reported again; the server still follows the whole query, so a restart resumes from its token.
    int keepLast = 0;
    // What the listener this one replaces (of the same query and options) last heard: the first snapshot
    // tells only what differs from it, instead of every document as added.
    std::optional<QuerySnapshot> since;
};

using DocumentListener = std::function<void(const DocumentSnapshot &, const FirestoreError *)>;
using QueryListener = std::function<void(const QuerySnapshot &, const FirestoreError *)>;

// Keeps a listener alive; removing it (or destroying the handle) stops its callbacks at once.
class ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> remove)
        : m_remove(std::move(remove))
    {
    }
    ListenerRegistration(ListenerRegistration &&other) noexcept
        : m_remove(std::exchange(other.m_remove, nullptr))
    {
    }
    ListenerRegistration &operator=(ListenerRegistration &&other) noexcept
    {
        if (this != &other) {
            remove();
            m_remove = std::exchange(other.m_remove, nullptr);
        }
        return *this;
    }
    ListenerRegistration(const ListenerRegistration &) = delete;
    ListenerRegistration &operator=(const ListenerRegistration &) = delete;
    ~ListenerRegistration() { remove(); }

    void remove()
    {
        if (auto r = std::exchange(m_remove, nullptr))
            r();
    }
    bool isActive() const { return bool(m_remove); }

private:
    std::function<void()> m_remove;
};

class DocumentReference {
public:
    DocumentReference() = default;
    DocumentReference(Firestore *db, QString path);

    Firestore *firestore() const { return m_db; }
    QString id() const { return m_path.section(u'/', -1); }
    QString path() const { return m_path; } // relative: "rooms/abc"
    QString name() const; // full resource name
    CollectionReference parent() const;
    CollectionReference collection(const QString &path) const;

    QCoro::Task<DocumentSnapshot> get(Source source = Source::Default) const;
    QCoro::Task<void> set(const MapFieldValue &data, const SetOptions &options = {}) const;
    QCoro::Task<void> update(const MapFieldValue &dottedFields) const;
    QCoro::Task<void> update(const QList<std::pair<FieldPath, FieldValue>> &fields) const;
    QCoro::Task<void> remove() const;

    [[nodiscard]] ListenerRegistration
    addSnapshotListener(DocumentListener listener, MetadataChanges changes = MetadataChanges::Exclude) const;

    friend bool operator==(const DocumentReference &a, const DocumentReference &b)
    {
        return a.m_path == b.m_path;
    }

private:
    Firestore *m_db = nullptr;
    QString m_path;
};

class QueryReference {
public:
    QueryReference() = default;
    QueryReference(Firestore *db, ListenQuery query);

    // op: "==", "!=", "<", "<=", ">", ">=", "array-contains", "array-contains-any", "in", "not-in".
    QueryReference where(const QString &field, const QString &op, const FieldValue &value) const;
    QueryReference where(const FieldPath &field, FilterOp op, const FieldValue &value) const;
    QueryReference where(const Filter &filter) const;
    QueryReference orderBy(const QString &field, bool descending = false) const;
    QueryReference orderBy(const FieldPath &field, bool descending = false) const;
    QueryReference limit(int n) const;
    QueryReference limitToLast(int n) const;
    QueryReference startAt(const Array &values) const;
    QueryReference startAfter(const Array &values) const;
    QueryReference endAt(const Array &values) const;
    QueryReference endBefore(const Array &values) const;
    QueryReference startAt(const DocumentSnapshot &doc) const;
    QueryReference startAfter(const DocumentSnapshot &doc) const;
    QueryReference endAt(const DocumentSnapshot &doc) const;
    QueryReference endBefore(const DocumentSnapshot &doc) const;

    QCoro::Task<QuerySnapshot> get(Source source = Source::Default) const;
    [[nodiscard]] ListenerRegistration
    addSnapshotListener(QueryListener listener, MetadataChanges changes = MetadataChanges::Exclude) const;
    [[nodiscard]] ListenerRegistration addSnapshotListener(QueryListener listener,
                                                           QueryListenOptions options) const;

    Firestore *firestore() const { return m_db; }
    const ListenQuery &listenQuery() const { return m_query; }

protected:
    Firestore *m_db = nullptr;
    ListenQuery m_query;

private:
    Array cursorValues(const DocumentSnapshot &doc) const;
    QString referenceName(const QString &idOrPath) const;
    QueryReference withCursor(bool start, Array values, bool before) const;
};

// A new document id as the cloud makes them: 20 random letters and digits.
QString newDocumentId();

class CollectionReference : public QueryReference {
public:
    CollectionReference() = default;
    CollectionReference(Firestore *db, QString path);

    QString id() const { return m_path.section(u'/', -1); }
    QString path() const { return m_path; }
    std::optional<DocumentReference> parent() const;
    DocumentReference doc(const QString &path) const;
    DocumentReference doc() const; // a new random id
    QCoro::Task<DocumentReference> add(const MapFieldValue &data) const;

private:
    QString m_path;
};

} // namespace quillmere::cloud
