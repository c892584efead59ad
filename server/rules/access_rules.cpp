/*
 * Decides whether a caller may read, query, write or list, by applying the document and storage
 * tables. The checks let everything through when rules are off or the caller is a service, and
 * otherwise refuse a caller without a uid. Most then split the name into segments, take the first
 * rule whose pattern matches and run its function on a RuleContext, which shows the rule the
 * stored state and the state the request leaves. Writes are checked together, through a closure
 * handed to the writer, so a rule can weigh one document against others of the same commit.
 */
#include "server/rules/access_rules.h"

namespace quillmere::server::rules {

using namespace cloud;

namespace {

std::optional<Map> fieldsOf(const std::optional<Document> &doc)
{
    if (!doc)
        return std::nullopt;
    return doc->fields;
}

// Borrows from the optional, so the result is valid only while that optional lives; null tells a
// rule that the document does not exist.
Fields pointer(const std::optional<Document> &doc)
{
    return doc ? &doc->fields : nullptr;
}

// The plain conditions a query's filter requires of every result (the terms of its top-level "and").
void conjuncts(const Filter &filter, QList<const Filter *> &out)
{
    // Any other composite adds nothing, since a result need not meet each of its terms. A term
    // collected here therefore holds for every result.
    if (filter.type == Filter::Type::Field)
        out << &filter;
    else if (filter.type == Filter::Type::And) {
        for (const Filter &f : filter.filters)
            conjuncts(f, out);
    }
}

// Whether a filter anywhere in the tree looks at one of the fields.
bool filtersOn(const Filter &filter, const QStringList &fields)
{
    // Only the first segment counts, so a filter on a path inside "email" is also one on "email".
    // Unlike conjuncts, this looks into every branch, because a single one is enough to probe a
    // value.
    if (filter.type == Filter::Type::Field)
        return !filter.field.segments().isEmpty() && fields.contains(filter.field.segments().first());
    return std::any_of(filter.filters.cbegin(), filter.filters.cend(),
                       [&](const Filter &f) { return filtersOn(f, fields); });
}

bool looksAt(const Query &query, const QStringList &fields)
{
    if (fields.isEmpty())
        return false;
    if (query.where && filtersOn(*query.where, fields))
        return true;
    return std::any_of(query.orderBy.cbegin(), query.orderBy.cend(), [&](const OrderBy &o) {
        return !o.field.segments().isEmpty() && fields.contains(o.field.segments().first());
    });
}

bool namesCaller(const Query &query, const QList<Owner> &owners, const QString &uid)
{
    if (!query.where || uid.isEmpty())
        return false;
    QList<const Filter *> terms;
    conjuncts(*query.where, terms);
    for (const Filter *f : std::as_const(terms)) {
        if (f->field.segments().size() != 1 || f->value.kind() != Value::Kind::String
            || f->value.stringValue() != uid)
            continue;
        for (const Owner &o : owners) {
            if (f->field.segments().first() != o.field)
                continue;
            // The operator must fit the kind of owner. For privateChats, "users" array-contains
            // "u1" proves that u1 is in each result, while "users" equal to "u1" proves nothing of
            // the sort.
            if ((o.kind == Owner::Kind::Equals && f->op == FilterOp::Equal)
                || (o.kind == Owner::Kind::Contains && f->op == FilterOp::ArrayContains))
                return true;
        }
    }
    return false;
}

} // namespace

Caller Caller::from(const TokenClaims &claims)
{
    return Caller { claims.uid, claims.claims.value(QLatin1String(kServiceClaim)).toBool() };
}

std::optional<Map> RuleContext::before(const QString &path) const
{
    return fieldsOf(m_lookup.before(m_root + u'/' + path));
}

std::optional<Map> RuleContext::after(const QString &path) const
{
    return fieldsOf(m_lookup.after(m_root + u'/' + path));
}

QList<Map> RuleContext::createdIn(const QString &collectionPath) const
{
    QList<Map> out;
    if (!m_written)
        return out;
    const QString prefix = m_root + u'/' + collectionPath + u'/';
    for (const WrittenDocument &w : *m_written) {
        // Counts creations only, not updates or verifications, and only direct children: under
        // "chatRooms/r1/messages", "m1" counts but "m1/x/y" does not.
        if (!w.before && w.after && !w.verifyOnly && w.name.startsWith(prefix)
            && !w.name.mid(prefix.size()).contains(u'/'))
            out << w.after->fields;
    }
    return out;
}

// Compares by position: a literal must be equal and "{name}" takes one segment, so "users/{uid}"
// against users, u1 gives uid = u1.
std::optional<QHash<QString, QString>> matchPattern(const QString &pattern, const QStringList &segments)
{
    const QStringList parts = pattern.split(u'/');
    QHash<QString, QString> vars;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &p = parts[i];
        const bool variable = p.startsWith(u'{') && p.endsWith(u'}');
        if (variable && p.endsWith(QLatin1String("=**}"))) {
            // The tail needs at least one segment: "users/{uid}/{rest=**}" takes "users/u1/a/b"
            // with rest = "a/b", but not "users/u1".
            if (segments.size() <= i)
                return std::nullopt;
            vars.insert(p.mid(1, p.size() - 5), segments.mid(i).join(u'/'));
            return vars;
        }
        if (i >= segments.size())
            return std::nullopt;
        if (variable)
            vars.insert(p.mid(1, p.size() - 2), segments[i]);
        else if (p != segments[i])
            return std::nullopt;
    }
    // The loop refuses a path shorter than the pattern; this refuses a longer one.
    if (segments.size() != parts.size())
        return std::nullopt;
    return vars;
}

// The root is built from the member, as the parameter has been moved from by then. This relies on
// m_projectId being declared before m_root.
AccessRules::AccessRules(QString projectId, bool enabled)
    : m_projectId(std::move(projectId))
    , m_root(documentsRoot(m_projectId))
    , m_enabled(enabled)
{
}

Status AccessRules::denied()
{
    return Status { StatusCode::PermissionDenied, QStringLiteral("Missing or insufficient permissions.") };
}

// An empty list with ok true is the root itself; ok false is a name outside it. Comparing with the
// slash keeps out names that merely begin with the same text as the root.
QStringList AccessRules::relativeSegments(const QString &fullName, bool *ok) const
{
    *ok = fullName == m_root || fullName.startsWith(m_root + u'/');
    if (!*ok || fullName == m_root)
        return {};
    return fullName.mid(m_root.size() + 1).split(u'/');
}

// Table order matters: "users/u1/private/account" also fits "users/{uid}/{rest=**}", so the
// narrower entry must come first. The pointer leads into the static table and stays valid.
const DocumentRule *AccessRules::ruleFor(const QStringList &segments, QHash<QString, QString> *vars) const
{
    for (const DocumentRule &rule : documentRules()) {
        if (auto matched = matchPattern(rule.pattern, segments)) {
            *vars = std::move(*matched);
            return &rule;
        }
    }
    return nullptr;
}

bool AccessRules::readable(const Caller &caller, const QStringList &segments, Fields doc,
                           const StateLookup &lookup) const
{
    QHash<QString, QString> vars;
    const DocumentRule *rule = ruleFor(segments, &vars);
    if (!rule || caller.uid.isEmpty())
        return false;
    const RuleContext context(caller, vars, lookup, m_root, m_now());
    // Either function is enough to grant the read, and an absent one grants nothing, so a rule
    // with neither is closed to all but service callers.
    return (rule->readCollection && rule->readCollection(context))
        || (rule->readDocument && rule->readDocument(context, doc));
}

bool AccessRules::canRead(const Caller &caller, const QString &fullName, const std::optional<Document> &doc,
                          const StateLookup &lookup) const
{
    if (!m_enabled || caller.service)
        return true;
    bool ok = false;
    const QStringList segments = relativeSegments(fullName, &ok);
    return ok && readable(caller, segments, pointer(doc), lookup);
}

bool AccessRules::canQuery(const Caller &caller, const Query &query, const StateLookup &lookup) const
{
    if (!m_enabled || caller.service)
        return true;
    // A collection group spans collections under rules of their own; no reader of this system needs one.
    if (query.allDescendants || caller.uid.isEmpty())
        return false;
    bool ok = false;
    QStringList segments = relativeSegments(query.parent, &ok);
    if (!ok)
        return false;
    // The blank id lets a document pattern match: "chatRooms" finds "chatRooms/{roomId}". A
    // literal last segment cannot match it, so a query on "users/u1/private" falls to the
    // "{rest=**}" rule.
    segments << query.collectionId << QString(); // any document of the collection
    QHash<QString, QString> vars;
    const DocumentRule *rule = ruleFor(segments, &vars);
    if (!rule || looksAt(query, rule->unqueryable))
        return false;
    const RuleContext context(caller, vars, lookup, m_root, m_now());
    if (rule->readCollection && rule->readCollection(context))
        return true;
    // There is no single document to give readDocument, so the query itself must prove that its
    // results belong to the caller.
    return namesCaller(query, rule->owners, caller.uid);
}

bool AccessRules::canListCollections(const Caller &caller, const QString &parentFullName) const
{
    if (!m_enabled || caller.service)
        return true;
    // Only below the caller's own user document, where everything is the caller's.
    bool ok = false;
    const QStringList segments = relativeSegments(parentFullName, &ok);
    return ok && !caller.uid.isEmpty() && segments.size() >= 2 && segments[0] == QLatin1String("users")
        && segments[1] == caller.uid;
}

Status AccessRules::checkWrites(const Caller &caller, const QList<WrittenDocument> &written,
                                const StateLookup &lookup) const
{
    if (!m_enabled || caller.service)
        return {};
    if (caller.uid.isEmpty())
        return denied();
    // Read once, so that every write of the commit is judged at the same time.
    const qint64 now = m_now();
    for (const WrittenDocument &w : written) {
        bool ok = false;
        const QStringList segments = relativeSegments(w.name, &ok);
        if (!ok)
            return denied();
        // Deleting what is not there changes nothing; a second recall or delete of a note succeeds.
        if (!w.before && !w.after)
            continue;
        // A verification changes nothing, but its outcome tells something about the stored
        // document, so it needs the right to read.
        if (w.verifyOnly) {
            if (!readable(caller, segments, pointer(w.before), lookup))
                return denied();
            continue;
        }
        QHash<QString, QString> vars;
        const DocumentRule *rule = ruleFor(segments, &vars);
        if (!rule || !rule->write)
            return denied();
        // Passing the whole list makes createdIn work: directRoomWrite uses it to cap the rise of
        // the other user's unread count at the messages sent in this commit.
        const RuleContext context(caller, vars, lookup, m_root, now, &written);
        if (!rule->write(context, pointer(w.before), pointer(w.after)))
            return denied();
    }
    return {};
}

// The caller is captured by value because the check runs after this call returns. It also reads
// m_now on the writer thread without a lock, so setClock belongs before any request is queued.
WriteCheck AccessRules::writeCheck(const Caller &caller) const
{
    if (!m_enabled || caller.service)
        return {};
    // The writer thread calls it; the table and this object outlive every queued request.
    return [this, caller](const QList<WrittenDocument> &written, const StateLookup &lookup) {
        return checkWrites(caller, written, lookup);
    };
}

bool AccessRules::canAccessObject(const Caller &caller, const QString &objectName, ObjectAccess access,
                                  const StateLookup &lookup) const
{
    if (!m_enabled || caller.service)
        return true;
    if (caller.uid.isEmpty())
        return false;
    const QStringList segments = objectName.split(u'/');
    for (const StorageRule &rule : storageRules()) {
        if (auto vars = matchPattern(rule.pattern, segments)) {
            const RuleContext context(caller, *vars, lookup, m_root, m_now());
            // The first matching pattern decides, even when it refuses; later ones are not tried.
            return rule.allow(context, access);
        }
    }
    return false;
}

bool AccessRules::canList(const Caller &caller, const QString &prefix, const StateLookup &lookup) const
{
    if (!m_enabled || caller.service)
        return true;
    if (caller.uid.isEmpty())
        return false;
    // The prefix must name a whole folder of a rule (and maybe more): "chat_files/r1/" or deeper, never
    // "chat_files/r", which would also list the folders of every room whose id starts with "r".
    const QStringList parts = prefix.split(u'/');
    for (const StorageRule &rule : storageRules()) {
        QStringList folder = rule.pattern.split(u'/');
        if (!folder.last().endsWith(QLatin1String("=**}")))
            continue;
        folder.removeLast();
        // "chat_files/r1/" splits into three parts, the last one empty, against a folder of two,
        // and goes on. "chat_files/r1" has only two and is passed over, since it would also list
        // "chat_files/r12/".
        if (parts.size() <= folder.size())
            continue;
        if (auto vars = matchPattern(folder.join(u'/'), parts.mid(0, folder.size()))) {
            const RuleContext context(caller, *vars, lookup, m_root, m_now());
            return rule.allow(context, ObjectAccess::List);
        }
    }
    return false;
}

} // namespace quillmere::server::rules
