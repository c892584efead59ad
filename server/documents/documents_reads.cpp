// Reads of the documents interface: get, list, batchGet, runQuery, runAggregationQuery, listCollectionIds.
#include "server/documents/documents_module.h"

#include "cloud/core/codec.h"
#include "server/documents/proto_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace quillmere::server {

using namespace cloud;

namespace {

// Keeps an absent parameter apart from an empty one: "?transaction=" gives an empty string, which
// readContext counts as given, while a missing key gives undefined and is not counted.
QJsonValue queryParam(const HttpRequest &request, const char *key)
{
    const QString k = QLatin1String(key);
    return request.hasQueryValue(k) ? QJsonValue(request.queryValue(k)) : QJsonValue(QJsonValue::Undefined);
}

// Writes the standard alphabet, which transactionId reads back to the same bytes.
QString transactionText(const QByteArray &id)
{
    return QString::fromLatin1(id.toBase64());
}

// Cuts only the fields; name and times come along with the copy. An empty mask stands for the
// whole document, not for none of it.
Document masked(const Document &doc, const QList<FieldPath> &mask)
{
    if (mask.isEmpty())
        return doc;
    Document out = doc;
    out.fields = projectFields(doc.fields, mask);
    return out;
}

// Notes what a read-write transaction has seen, for the check at commit. A missing document is
// noted too, with 0 in place of an update time, because its absence is also something the
// transaction relied on.
void recordDocument(Transaction *t, const QString &name, const std::optional<Document> &doc)
{
    if (t && !t->readOnly)
        t->reads.documents.insert(name, doc ? doc->updateTime.toMicros() : 0);
}

} // namespace

// The URL's resource becomes the query's parent, so the same structured query covers different
// data under the root and under a document. An empty result has already been answered.
std::optional<Query> DocumentsModule::parseQuery(Call &call, const QJsonValue &structuredQuery)
{
    if (!structuredQuery.isObject()) {
        call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("structuredQuery is required."));
        return std::nullopt;
    }
    QString reason;
    auto query = Query::fromJson(structuredQuery.toObject(), call.resource.fullName(), &reason);
    if (!query)
        call.responder.sendError(StatusCode::InvalidArgument, reason);
    return query;
}

std::optional<QList<Document>> DocumentsModule::queryInContext(Call &call, const Query &query,
                                                               ReadContext &context, Timestamp &readTime)
{
    Status status;
    QList<Document> docs = m_context.store().runQuery(query, status, &readTime);
    if (!status.ok()) {
        call.responder.sendError(status);
        return std::nullopt;
    }
    if (context.transaction && !context.transaction->readOnly) {
        // The query is kept beside the names and update times it returned. The results alone could
        // not show that another document has since come to match.
        ReadSet::QueryRead read { query, {} };
        for (const Document &d : docs)
            read.results << qMakePair(d.name, d.updateTime.toMicros());
        context.transaction->reads.queries << read;
    }
    return docs;
}

// Takes the document as an optional because the rules are also asked about one that does not
// exist. On false the denial has been sent and the caller must not answer again.
bool DocumentsModule::mayRead(Call &call, const QString &name, const std::optional<Document> &doc)
{
    if (m_context.rules().canRead(rules::Caller::from(call.user), name, doc,
                                  rules::StoreLookup(m_context.store())))
        return true;
    call.responder.sendError(rules::AccessRules::denied());
    return false;
}

// The rules judge the query itself, not the documents it would return, so this is called once the
// query is complete and before it runs.
bool DocumentsModule::mayQuery(Call &call, const Query &query)
{
    if (m_context.rules().canQuery(rules::Caller::from(call.user), query,
                                   rules::StoreLookup(m_context.store())))
        return true;
    call.responder.sendError(rules::AccessRules::denied());
    return false;
}

// A URL can name an existing transaction or a read time but cannot begin a transaction, so that
// input is passed as undefined.
std::optional<DocumentsModule::ReadContext> DocumentsModule::urlReadContext(Call &call)
{
    return readContext(call, queryParam(call.request, "transaction"), QJsonValue(QJsonValue::Undefined),
                       queryParam(call.request, "readTime"));
}

void DocumentsModule::getDocument(Call &call)
{
    auto fields = mask(call);
    if (!fields)
        return;
    auto rc = urlReadContext(call);
    if (!rc)
        return;
    const QString name = call.resource.fullName();
    Status status;
    auto doc = m_context.store().get(name, status);
    if (!status.ok()) {
        call.responder.sendError(status);
        return;
    }
    // Asked before absence is reported, so a refused caller gets the denial and not a "not found".
    if (!mayRead(call, name, doc))
        return;
    // Recorded ahead of the test below, so that a read ending in "not found" still counts as a
    // read of the transaction.
    recordDocument(rc->transaction, name, doc);
    if (!doc) {
        call.responder.sendError(StatusCode::NotFound,
                                 QStringLiteral("Document \"%1\" not found.").arg(name));
        return;
    }
    call.responder.sendJson(encodeDocument(masked(*doc, *fields)));
}

// Builds a Query from the URL's parameters and then follows the same path as runQuery: rules
// first, then the store, with the results recorded in the transaction.
void DocumentsModule::listDocuments(Call &call)
{
    auto fields = mask(call);
    if (!fields)
        return;
    auto rc = urlReadContext(call);
    if (!rc)
        return;
    Query query;
    // The URL names the collection, while a query wants its parent and its id apart: notes/n1/tags
    // becomes the parent notes/n1 and the collection id tags.
    query.parent = call.resource.parent().fullName();
    query.collectionId = call.resource.id();
    // orderBy is text: "priority desc, __name__"
    const QString orderText = call.request.queryValue(QStringLiteral("orderBy"));
    // "priority desc, __name__" gives priority descending and then __name__ ascending. Empty parts
    // between commas are skipped, but a part made of blanks has no words, hence no path, and is
    // refused.
    for (const QString &part : orderText.split(u',', Qt::SkipEmptyParts)) {
        const QStringList words = part.trimmed().split(u' ', Qt::SkipEmptyParts);
        auto path = words.isEmpty() ? std::nullopt : FieldPath::parse(words[0]);
        const QString dir = words.value(1).toLower();
        if (!path || words.size() > 2
            || !(dir.isEmpty() || dir == QLatin1String("asc") || dir == QLatin1String("desc"))) {
            call.responder.sendError(StatusCode::InvalidArgument,
                                     QStringLiteral("Invalid orderBy: %1").arg(orderText));
            return;
        }
        query.orderBy << OrderBy { *path, dir == QLatin1String("desc") };
    }
    // Stays true when pageSize is absent, since toInt is then not called. Absent and 0 both mean
    // 300; "abc" and "-1" are refused.
    bool ok = true;
    const QString sizeText = call.request.queryValue(QStringLiteral("pageSize"));
    const int pageSize = sizeText.isEmpty() ? 300 : sizeText.toInt(&ok);
    if (!ok || pageSize < 0) {
        call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid pageSize."));
        return;
    }
    query.limit = pageSize == 0 ? 300 : pageSize;
    // The page token is the cursor after the last document of the previous page.
    const QString token = call.request.queryValue(QStringLiteral("pageToken"));
    if (!token.isEmpty()) {
        // Text that is not an encoded JSON array gives an empty array here, so it reaches the
        // count check below with no values.
        const QJsonArray values
            = QJsonDocument::fromJson(QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding))
                  .array();
        Cursor cursor;
        for (const QJsonValue &v : values) {
            auto value = decodeValue(v);
            if (!value) {
                call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid pageToken."));
                return;
            }
            cursor.values << *value;
        }
        // The cursor needs one value for each normalized order, just as it was written at the end
        // of the previous page. This catches a token used with an orderBy of another length.
        if (cursor.values.size() != query.normalizedOrderBy().size()) {
            call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid pageToken."));
            return;
        }
        query.startAt = cursor;
    }
    // By now the order, limit and cursor are set, so the rules see the query exactly as it will
    // run.
    if (!mayQuery(call, query))
        return;
    Timestamp readTime;
    const auto results = queryInContext(call, query, *rc, readTime);
    if (!results)
        return;
    const QList<Document> &docs = *results;
    QJsonArray out;
    for (const Document &d : docs)
        out.append(encodeDocument(masked(d, *fields)));
    QJsonObject answer;
    if (!out.isEmpty())
        answer.insert(QStringLiteral("documents"), out);
    // A full page is taken to mean that more may follow. With 600 documents and pages of 300, the
    // second page still gets a token, and the third comes back empty and without one.
    if (docs.size() == *query.limit && !docs.isEmpty()) {
        QJsonArray cursor;
        // Read from the unmasked document, since the mask may have dropped a field the order
        // needs. A field without a value still adds a default one, so the count matches when the
        // token returns.
        for (const OrderBy &o : query.normalizedOrderBy())
            cursor.append(encodeValue(queryFieldValue(docs.last(), o.field).value_or(Value())));
        answer.insert(QStringLiteral("nextPageToken"),
                      QString::fromLatin1(QJsonDocument(cursor)
                                              .toJson(QJsonDocument::Compact)
                                              .toBase64(QByteArray::Base64UrlEncoding)));
    }
    call.responder.sendJson(answer);
}

void DocumentsModule::batchGet(Call &call)
{
    QStringList names;
    for (const QJsonValue &v : protoField(call.body, "documents").toArray()) {
        Status error;
        auto name = m_parser.documentName(v, &error);
        if (!name) {
            call.responder.sendError(error);
            return;
        }
        // A repeated name is dropped, so a, b, a is read and answered as a, b, in order of first
        // mention.
        if (!names.contains(*name))
            names << *name;
    }
    QStringList maskPaths;
    for (const QJsonValue &p : protoField(protoField(call.body, "mask").toObject(), "fieldPaths").toArray())
        maskPaths << p.toString();
    Status error;
    auto fields = m_parser.fieldPaths(maskPaths, &error);
    if (!fields) {
        call.responder.sendError(error);
        return;
    }
    // Comes after the names and the mask have been parsed, because it may begin a transaction and
    // a malformed request should not open one.
    auto rc = readContext(call, protoField(call.body, "transaction"), protoField(call.body, "newTransaction"),
                          protoField(call.body, "readTime"));
    if (!rc)
        return;
    Timestamp readTime;
    Status status;
    // One call fetches the whole batch and gives it a single read time. The two lists run in
    // parallel: docs[i] belongs to names[i].
    const QList<std::optional<Document>> docs = m_context.store().getAll(names, status, &readTime);
    if (!status.ok()) {
        call.responder.sendError(status);
        return;
    }
    // The whole batch is checked before anything is recorded or added to the answer. One refusal
    // denies the request, and mayRead has then already answered.
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (!mayRead(call, names[i], docs[i]))
            return;
    }
    QJsonArray out;
    for (qsizetype i = 0; i < names.size(); ++i) {
        recordDocument(rc->transaction, names[i], docs[i]);
        QJsonObject element { { QStringLiteral("readTime"), formatTimestamp(readTime) } };
        if (docs[i])
            element.insert(QStringLiteral("found"), encodeDocument(masked(*docs[i], *fields)));
        else
            element.insert(QStringLiteral("missing"), names[i]);
        out.append(element);
    }
    if (!rc->newTransaction.isEmpty()) {
        // The new transaction's id travels on the first element, so a request that names no
        // documents still needs an element to carry it.
        if (out.isEmpty())
            out.append(QJsonObject { { QStringLiteral("readTime"), formatTimestamp(readTime) } });
        // Taking an element out of the array gives a copy, so the changed object has to be put
        // back.
        QJsonObject first = out.first().toObject();
        first.insert(QStringLiteral("transaction"), transactionText(rc->newTransaction));
        out.replace(0, first);
    }
    call.responder.sendJson(out);
}

// Answers with one element for each document. The query is parsed before readContext is called, so
// an invalid one does not begin a transaction.
void DocumentsModule::runQuery(Call &call)
{
    auto query = parseQuery(call, protoField(call.body, "structuredQuery"));
    if (!query)
        return;
    auto rc = readContext(call, protoField(call.body, "transaction"), protoField(call.body, "newTransaction"),
                          protoField(call.body, "readTime"));
    if (!rc || !mayQuery(call, *query))
        return;
    Timestamp readTime;
    const auto results = queryInContext(call, *query, *rc, readTime);
    if (!results)
        return;
    const QList<Document> &docs = *results;
    const QString readTimeText = formatTimestamp(readTime);
    QJsonArray out;
    for (const Document &d : docs)
        out.append(QJsonObject { { QStringLiteral("document"), encodeDocument(d) },
                                 { QStringLiteral("readTime"), readTimeText } });
    // An empty result is still reported with its read time, and this also guarantees the first
    // element that the transaction id needs below.
    if (out.isEmpty())
        out.append(QJsonObject { { QStringLiteral("readTime"), readTimeText } });
    if (!rc->newTransaction.isEmpty()) {
        QJsonObject first = out.first().toObject();
        first.insert(QStringLiteral("transaction"), transactionText(rc->newTransaction));
        out.replace(0, first);
    }
    call.responder.sendJson(out);
}

// Answers up to five counts over one query in a single element. The aggregations are validated in
// full before the read context is set up, so a bad one neither begins a transaction nor costs a
// read.
void DocumentsModule::runAggregationQuery(Call &call)
{
    const QJsonObject aggregation = protoField(call.body, "structuredAggregationQuery").toObject();
    auto query = parseQuery(call, protoField(aggregation, "structuredQuery"));
    if (!query)
        return;
    const QJsonArray aggregations = protoField(aggregation, "aggregations").toArray();
    if (aggregations.isEmpty() || aggregations.size() > 5) {
        call.responder.sendError(StatusCode::InvalidArgument,
                                 QStringLiteral("Between 1 and 5 aggregations are needed."));
        return;
    }
    struct Count {
        QString alias;
        std::optional<qint64> upTo;
    };
    QList<Count> counts;
    QSet<QString> aliases;
    for (qsizetype i = 0; i < aggregations.size(); ++i) {
        const QJsonObject a = aggregations[i].toObject();
        const QJsonValue count = protoField(a, "count");
        if (!count.isObject()) {
            call.responder.sendError(StatusCode::InvalidArgument,
                                     QStringLiteral("Only count aggregations are supported."));
            return;
        }
        Count c;
        c.alias = protoField(a, "alias").toString();
        // The number is the position among all aggregations, not among the unnamed ones: with
        // "total" first and no alias on the second, the second becomes field_2.
        if (c.alias.isEmpty())
            c.alias = QStringLiteral("field_%1").arg(i + 1);
        // Tested after the default name is filled in, so an explicit "field_2" in first place
        // collides with an unnamed second. Results are keyed by alias, and a duplicate would
        // overwrite the earlier count.
        if (aliases.contains(c.alias)) {
            call.responder.sendError(StatusCode::InvalidArgument,
                                     QStringLiteral("Duplicate alias: %1").arg(c.alias));
            return;
        }
        aliases.insert(c.alias);
        const QJsonValue upTo = protoField(count.toObject(), "upTo");
        if (!upTo.isUndefined()) {
            auto n = parseInt64(upTo);
            if (!n || *n < 0) {
                call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid upTo."));
                return;
            }
            c.upTo = *n;
        }
        counts << c;
    }
    auto rc = readContext(call, protoField(call.body, "transaction"), protoField(call.body, "newTransaction"),
                          protoField(call.body, "readTime"));
    if (!rc || !mayQuery(call, *query))
        return;
    QJsonObject fields;
    Timestamp readTime;
    for (const Count &c : counts) {
        qint64 n;
        // In a read-write transaction the count is taken by running the query, since that is what
        // records the documents it rests on. Elsewhere the store counts directly and nothing is
        // recorded.
        if (rc->transaction && !rc->transaction->readOnly) {
            // Works on a copy, because each count has its own upTo, which can only lower the
            // limit: limit 50 with upTo 20 runs with 20, limit 10 with upTo 20 keeps 10. An upTo
            // beyond 32 bits is capped at 2147483647, as the limit is a qint32.
            Query limited = *query;
            if (c.upTo && (!limited.limit || *limited.limit > *c.upTo))
                limited.limit = qint32(std::min<qint64>(*c.upTo, std::numeric_limits<qint32>::max()));
            const auto results = queryInContext(call, limited, *rc, readTime);
            if (!results)
                return;
            n = results->size();
        } else {
            Status status;
            n = m_context.store().count(*query, c.upTo, status, &readTime);
            if (!status.ok()) {
                call.responder.sendError(status);
                return;
            }
        }
        fields.insert(c.alias, encodeValue(Value::integer(n)));
    }
    QJsonObject element { { QStringLiteral("result"),
                            QJsonObject { { QStringLiteral("aggregateFields"), fields } } },
                          { QStringLiteral("readTime"), formatTimestamp(readTime) } };
    if (!rc->newTransaction.isEmpty())
        element.insert(QStringLiteral("transaction"), transactionText(rc->newTransaction));
    call.responder.sendJson(QJsonArray { element });
}

void DocumentsModule::listCollectionIds(Call &call)
{
    if (!m_context.rules().canListCollections(rules::Caller::from(call.user), call.resource.fullName())) {
        call.responder.sendError(rules::AccessRules::denied());
        return;
    }
    QStringList ids = m_context.store().collectionIds(call.resource.fullName());
    const QJsonValue sizeValue = protoField(call.body, "pageSize");
    // An absent pageSize becomes 0, which means no paging. One that cannot be parsed becomes -1
    // and is refused together with real negative numbers.
    const qint64 pageSize = sizeValue.isUndefined() ? 0 : parseInt64(sizeValue).value_or(-1);
    if (pageSize < 0) {
        call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid pageSize."));
        return;
    }
    const QString after
        = QString::fromUtf8(QByteArray::fromBase64(protoField(call.body, "pageToken").toString().toLatin1()));
    // The token is the last id of the previous page; everything up to and including it is removed.
    // The search needs ids sorted in UTF-8 order, the order compareUtf8 tests. It does not need
    // the id to exist still, so paging goes on after that collection is gone.
    if (!after.isEmpty())
        ids.erase(ids.begin(),
                  std::upper_bound(ids.begin(), ids.end(), after,
                                   [](const QString &a, const QString &b) { return compareUtf8(a, b) < 0; }));
    QJsonObject answer;
    // All remaining ids are at hand, so a token is sent only when some are left over. With a, b,
    // c, d and a size of 2, the first page is a, b with a token for b, and the second is c, d
    // without one.
    if (pageSize > 0 && ids.size() > pageSize) {
        ids = ids.mid(0, pageSize);
        answer.insert(QStringLiteral("nextPageToken"), QString::fromLatin1(ids.last().toUtf8().toBase64()));
    }
    if (!ids.isEmpty())
        answer.insert(QStringLiteral("collectionIds"), QJsonArray::fromStringList(ids));
    call.responder.sendJson(answer);
}

} // namespace quillmere::server
