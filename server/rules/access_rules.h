#pragma once

#include "cloud/core/query.h"
#include "cloud/core/status.h"
#include "server/store/document_store.h"
#include "server/tokens.h"

#include <QDateTime>
#include <QHash>

#include <functional>

// Who may read and write what: one table of document path patterns and one of storage folders, each with
// a read rule and a write rule over the caller's uid, the stored document and the written one. Every
// route of the server asks here before it answers; the server's own functions write without asking.
namespace quillmere::server::rules {

// The signed-in user a request comes from.
struct Caller {
    QString uid;
    // A token minted with the server's own key for its administration (tests seed data with it); no
    // sign-in gives one, so rules do not apply to it, as they do not to the hosted service accounts.
    bool service = false;

    static Caller from(const TokenClaims &claims);
};

// The ID-token claim that marks a service token.
inline constexpr const char *kServiceClaim = "qm_service";

// What a rule sees of a request: the caller, the pattern's variables, the documents around it (paths
// relative to the documents root, "chatRooms/r1"), the documents a write request creates and the
// server's clock.
class RuleContext {
public:
    RuleContext(const Caller &caller, const QHash<QString, QString> &vars, const StateLookup &lookup,
                QString root, qint64 nowMs, const QList<WrittenDocument> *written = nullptr)
        : m_caller(caller)
        , m_vars(vars)
        , m_lookup(lookup)
        , m_root(std::move(root))
        , m_nowMs(nowMs)
        , m_written(written)
    {
    }

    const QString &uid() const { return m_caller.uid; }
    QString var(const QString &name) const { return m_vars.value(name); }
    // A document as it was before the request, or as the request leaves it.
    std::optional<cloud::Map> before(const QString &path) const;
    std::optional<cloud::Map> after(const QString &path) const;
    // The documents directly in a collection ("privateChats/dm_a_b/messages") that the request creates,
    // as it leaves them; none for a read.
    QList<cloud::Map> createdIn(const QString &collectionPath) const;
    qint64 nowMs() const { return m_nowMs; }

private:
    const Caller &m_caller;
    const QHash<QString, QString> &m_vars;
    const StateLookup &m_lookup;
    QString m_root;
    qint64 m_nowMs;
    const QList<WrittenDocument> *m_written;
};

// A document's fields, or nothing when it does not exist.
using Fields = const cloud::Map *;

// A field of the document that names its reader: equal to the caller's uid, or a list holding it.
struct Owner {
    enum class Kind { Equals, Contains };
    QString field;
    Kind kind = Kind::Equals;
};

struct DocumentRule {
    QString pattern; // "chatRooms/{roomId}/messages/{messageId}"; "{rest=**}" takes one or more segments
    // Every document of the collection is readable: decided by the path above the document.
    std::function<bool(const RuleContext &)> readCollection;
    // Or this document is: by its own id or fields (doc missing: nothing to show but that).
    std::function<bool(const RuleContext &, Fields doc)> readDocument;
    // A query whose filters name the caller in one of these fields returns only readable documents.
    QList<Owner> owners;
    std::function<bool(const RuleContext &, Fields before, Fields after)> write;
    // Fields no query may filter or order on, though the collection is readable: a query on them would
    // tell others which document holds a value they cannot read.
    QStringList unqueryable = {};
};

enum class ObjectAccess { Read, Create, Overwrite, Delete, List };

struct StorageRule {
    QString pattern; // "chat_files/{roomId}/{rest=**}"; the part before "{rest=**}" is a listable folder
    std::function<bool(const RuleContext &, ObjectAccess)> allow;
};

const QList<DocumentRule> &documentRules();
const QList<StorageRule> &storageRules();

// Variables of a pattern matched against a path's segments; nothing when the path is not of its shape.
std::optional<QHash<QString, QString>> matchPattern(const QString &pattern, const QStringList &segments);

// The table applied to one project. With enabled false every request is allowed (the server's own
// tests of the storage engine turn it off).
class AccessRules {
public:
    AccessRules(QString projectId, bool enabled);

    bool enabled() const { return m_enabled; }
    // A clock for the rules that look at time; the wall clock unless a test sets one.
    void setClock(std::function<qint64()> nowMs) { m_now = std::move(nowMs); }

    // One document read by get, batchGet or a documents listen target (doc: its stored state).
    bool canRead(const Caller &caller, const QString &fullName, const std::optional<cloud::Document> &doc,
                 const StateLookup &lookup) const;
    // A query, count or query listen target: allowed when every document it can return is readable.
    bool canQuery(const Caller &caller, const cloud::Query &query, const StateLookup &lookup) const;
    // listCollectionIds under a document (or the root).
    bool canListCollections(const Caller &caller, const QString &parentFullName) const;
    // Every document of a commit, as the commit leaves it.
    cloud::Status checkWrites(const Caller &caller, const QList<WrittenDocument> &written,
                              const StateLookup &lookup) const;
    // A check for the writer that refuses a request any of whose writes the caller may not make.
    WriteCheck writeCheck(const Caller &caller) const;

    // Storage: metadata reads and downloads with an ID token, uploads, metadata updates, deletes.
    bool canAccessObject(const Caller &caller, const QString &objectName, ObjectAccess access,
                         const StateLookup &lookup) const;
    // A listing of the objects under a prefix.
    bool canList(const Caller &caller, const QString &prefix, const StateLookup &lookup) const;

    static cloud::Status denied();

private:
    const DocumentRule *ruleFor(const QStringList &segments, QHash<QString, QString> *vars) const;
    bool readable(const Caller &caller, const QStringList &segments, Fields doc,
                  const StateLookup &lookup) const;
    QStringList relativeSegments(const QString &fullName, bool *ok) const;

    QString m_projectId;
    QString m_root;
    bool m_enabled;
    std::function<qint64()> m_now = [] { return QDateTime::currentMSecsSinceEpoch(); };
};

// The lookup for reads: every document as the store holds it now.
class StoreLookup : public StateLookup {
public:
    explicit StoreLookup(DocumentStore &store)
        : m_store(store.reader())
    {
    }
    explicit StoreLookup(StoreReader &reader)
        : m_store(reader)
    {
    }
    // A document that cannot be read counts as missing here; the request that reads it fails on it anyway.
    std::optional<cloud::Document> before(const QString &fullName) const override
    {
        cloud::Status status;
        return m_store.get(fullName, status);
    }
    std::optional<cloud::Document> after(const QString &fullName) const override { return before(fullName); }

private:
    StoreReader &m_store;
};

} // namespace quillmere::server::rules
