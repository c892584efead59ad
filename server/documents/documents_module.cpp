/*
 * Takes a REST request under the documents path from its raw URL to an answer. The path is split
 * into a resource name and a verb, the caller is authenticated, a JSON body is parsed, and the
 * resulting Call goes to one handler picked by HTTP method, kind of resource and verb. Reads find
 * their transaction or read time through readContext, and submit hands writes to the store. The
 * helpers that return an optional have already sent the error when it is empty, so their caller
 * just returns. Open transactions belong to the module object and so carry over from one request
 * to the next.
 */
#include "server/documents/documents_module.h"

#include "cloud/core/codec.h"
#include "server/documents/proto_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace quillmere::server {

using namespace cloud;

QByteArray transactionId(const QJsonValue &text)
{
    QByteArray data = text.toString().toLatin1();
    // Mapping the URL-safe letters onto the standard ones first lets one decoder read both
    // alphabets: "ab-_" becomes "ab+/". Text that already uses the standard alphabet passes
    // through unchanged.
    data.replace('-', '+').replace('_', '/');
    return QByteArray::fromBase64(data);
}

DocumentsModule::DocumentsModule(ServerContext &context)
    : m_context(context)
    , m_parser(context.projectId())
{
}

// Returns false only for a path that is left to another module, and does so before anything
// touches the responder. True means the request was taken here, even if it ended in an error
// answer.
bool DocumentsModule::handle(const HttpRequest &request, HttpResponder responder)
{
    // Split the raw path before decoding: an encoded ":" (%3A) belongs to an id, a raw one starts a verb.
    QStringList raw = request.encodedPath.split(u'/', Qt::SkipEmptyParts);
    // Six segments are the shortest valid path: v1, projects, the project, databases, the
    // database, documents. A verb on the root hangs on the sixth one, so "documents:commit" has to
    // pass here as well as plain "documents".
    if (raw.size() < 6 || raw[0] != QLatin1String("v1") || raw[1] != QLatin1String("projects")
        || raw[3] != QLatin1String("databases")
        || !(raw[5] == QLatin1String("documents") || raw[5].startsWith(QLatin1String("documents:"))))
        return false;
    QString verb;
    // Only the last segment can carry a verb. "documents:commit" leaves "documents" in the list
    // and "commit" in verb; without a raw colon the verb stays empty and the HTTP method alone
    // decides.
    if (const qsizetype colon = raw.last().indexOf(u':'); colon >= 0) {
        verb = raw.last().mid(colon + 1);
        raw.last().truncate(colon);
    }
    if (verb == QLatin1String("listen"))
        return false; // the listen stream's own module answers that path

    // Call keeps a reference to the request, so it must not outlive this function. Work that may
    // finish later has to copy what it needs, as submit does with the responder.
    Call call { request, responder, {}, {}, verb, {} };
    auto user = m_context.authenticate(request, call.responder);
    if (!user)
        return true;
    call.user = *user;

    auto decode = [](const QString &s) { return QUrl::fromPercentEncoding(s.toUtf8()); };
    if (decode(raw[2]) != m_context.projectId()) {
        call.responder.sendError(StatusCode::NotFound,
                                 QStringLiteral("Project %1 is not served here.").arg(decode(raw[2])));
        return true;
    }
    // Compared after decoding, because a client may send the parentheses percent-encoded.
    if (decode(raw[4]) != QLatin1String("(default)")) {
        call.responder.sendError(StatusCode::NotFound,
                                 QStringLiteral("The database %1 does not exist for project %2.")
                                     .arg(decode(raw[4]), m_context.projectId()));
        return true;
    }
    QStringList segments;
    // The ids start after "documents"; with none left the resource is the root. Each id is decoded
    // on its own after the split, so an encoded slash cannot shift the segments that follow it.
    for (qsizetype i = 6; i < raw.size(); ++i) {
        const QString id = decode(raw[i]);
        QString reason;
        if (!isValidId(id, &reason)) {
            call.responder.sendError(StatusCode::InvalidArgument, reason);
            return true;
        }
        segments << id;
    }
    call.resource = ResourceName(m_context.projectId(), segments);

    if (request.method == "POST" || request.method == "PATCH") {
        // An empty body is accepted and leaves call.body an empty object, so handlers see its
        // fields as absent instead of failing on a parse error.
        if (!request.body.trimmed().isEmpty()) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                call.responder.sendError(
                    StatusCode::InvalidArgument,
                    QStringLiteral("Invalid JSON payload received. %1").arg(error.errorString()));
                return true;
            }
            call.body = doc.object();
        }
    }
    dispatch(call);
    return true;
}

void DocumentsModule::dispatch(Call &call)
{
    const QByteArray &method = call.request.method;
    const ResourceName &r = call.resource;
    const QString &verb = call.verb;
    // Collections hang below the root or below a document, so these are the places a query or a
    // listing of collection ids can start from.
    const bool parentLike = r.isRoot() || r.isDocument();

    if (verb.isEmpty()) {
        if (method == "GET" && r.isDocument())
            return getDocument(call);
        if (method == "GET" && r.isCollection())
            return listDocuments(call);
        if (method == "POST" && r.isCollection())
            return createDocument(call);
        if (method == "PATCH" && r.isDocument())
            return patchDocument(call);
        if (method == "DELETE" && r.isDocument())
            return deleteDocument(call);
    } else if (method == "POST") {
        // The root is also parentLike: a root request whose verb is none of these four goes on to
        // the query verbs below.
        if (r.isRoot()) {
            if (verb == QLatin1String("batchGet"))
                return batchGet(call);
            if (verb == QLatin1String("beginTransaction"))
                return beginTransaction(call);
            if (verb == QLatin1String("commit"))
                return commit(call);
            if (verb == QLatin1String("rollback"))
                return rollback(call);
        }
        if (parentLike) {
            if (verb == QLatin1String("runQuery"))
                return runQuery(call);
            if (verb == QLatin1String("runAggregationQuery"))
                return runAggregationQuery(call);
            if (verb == QLatin1String("listCollectionIds"))
                return listCollectionIds(call);
        }
    }
    call.responder.sendError(
        StatusCode::NotFound,
        QStringLiteral("No method %1 %2").arg(QString::fromLatin1(method), call.request.encodedPath));
}

// An empty optional means the error has been sent. An empty list is a valid result, which the
// reads treat as "return every field".
std::optional<QList<FieldPath>> DocumentsModule::mask(Call &call)
{
    Status error;
    auto paths = m_parser.fieldPaths(call.request.queryValues(QStringLiteral("mask.fieldPaths")), &error);
    if (!paths) {
        call.responder.sendError(error);
        return std::nullopt;
    }
    return paths;
}

// Begins a transaction for the caller and returns its id. The presence of a readOnly object, even
// an empty one, makes it read-only; anything else begins a read-write transaction.
std::optional<QByteArray> DocumentsModule::beginFromOptions(Call &call, const QJsonValue &options)
{
    const QJsonObject o = options.toObject();
    const QJsonValue readOnly = protoField(o, "readOnly");
    std::optional<Timestamp> readTime;
    if (readOnly.isObject()) {
        const QJsonValue rt = protoField(readOnly.toObject(), "readTime");
        if (rt.isString()) {
            readTime = parseTimestamp(rt.toString());
            // The clock gives milliseconds and the timestamp microseconds, hence the factor. With
            // the clock at 5 ms the bound is 5000, so a read time of 5000 passes and 5001 counts
            // as the future.
            if (readTime && readTime->toMicros() > QDateTime::currentMSecsSinceEpoch() * 1000) {
                call.responder.sendError(StatusCode::InvalidArgument,
                                         QStringLiteral("The requested read time is in the future."));
                return std::nullopt;
            }
            if (!readTime) {
                call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid readTime."));
                return std::nullopt;
            }
        }
    }
    const QByteArray id = m_transactions.begin(call.user.uid, readOnly.isObject(), readTime);
    if (id.isEmpty()) {
        call.responder.sendError(StatusCode::ResourceExhausted,
                                 QStringLiteral("Too many open transactions."));
        return std::nullopt;
    }
    return id;
}

// Settles where a read takes place from at most one of three inputs. With none of them the context
// stays empty and the read sees the current state without being recorded.
std::optional<DocumentsModule::ReadContext> DocumentsModule::readContext(Call &call,
                                                                         const QJsonValue &transaction,
                                                                         const QJsonValue &newTransaction,
                                                                         const QJsonValue &readTime)
{
    ReadContext rc;
    // Counts what is present, not what is usable: a JSON null is not undefined and counts as
    // given. A transaction together with a readTime makes 2 and is refused.
    const int given
        = int(!transaction.isUndefined()) + int(!newTransaction.isUndefined()) + int(!readTime.isUndefined());
    if (given > 1) {
        call.responder.sendError(
            StatusCode::InvalidArgument,
            QStringLiteral("Only one of transaction, newTransaction and readTime may be given."));
        return std::nullopt;
    }
    std::optional<Timestamp> at;
    if (!transaction.isUndefined()) {
        // The lookup takes the caller's uid along with the id, so an id alone does not name a
        // transaction.
        rc.transaction = m_transactions.find(transactionId(transaction), call.user.uid);
        if (!rc.transaction) {
            call.responder.sendError(
                StatusCode::InvalidArgument,
                QStringLiteral("The referenced transaction has expired or is no longer valid."));
            return std::nullopt;
        }
        at = rc.transaction->readTime;
    } else if (!newTransaction.isUndefined()) {
        auto id = beginFromOptions(call, newTransaction);
        if (!id)
            return std::nullopt;
        rc.newTransaction = *id;
        rc.transaction = m_transactions.find(*id, call.user.uid);
        at = rc.transaction->readTime;
    } else if (!readTime.isUndefined()) {
        at = readTime.isString() ? parseTimestamp(readTime.toString()) : std::nullopt;
        if (!at) {
            call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("Invalid readTime."));
            return std::nullopt;
        }
    }
    // Checks the time whichever input it came from. A transaction without a read time leaves it
    // empty and skips both this test and the next.
    if (at && at->toMicros() > QDateTime::currentMSecsSinceEpoch() * 1000) {
        call.responder.sendError(StatusCode::InvalidArgument,
                                 QStringLiteral("The requested read time is in the future."));
        return std::nullopt;
    }
    // Only the newest state is kept; a read at an older time than the last commit cannot be answered.
    if (at && *at < m_context.store().lastCommitTime()) {
        // Equality passes: with the last commit at 100, a read at 100 is answered and one at 99 is
        // refused. A transaction pinned to a read time therefore stops being readable once a later
        // commit lands.
        call.responder.sendError(
            StatusCode::FailedPrecondition,
            QStringLiteral("The requested read time is older than the data this server keeps."));
        return std::nullopt;
    }
    return rc;
}

// Sends the writes, with the reads they depend on, to the store as one commit. The callback holds
// its own copies of the responder and of answer, so it does not need the Call to be alive when it
// runs.
void DocumentsModule::submit(Call &call, QList<WriteOp> writes, ReadSet reads,
                             std::function<void(const CommitOutcome &, HttpResponder &)> answer)
{
    HttpResponder responder = call.responder;
    // Asked with the number of writes before the store is involved, so a batch over the quota is
    // refused whole.
    if (!m_context.allowWrites(call.user, writes.size())) {
        responder.sendError(StatusCode::ResourceExhausted, QStringLiteral("Quota exceeded."));
        return;
    }
    m_context.store().commit(
        std::move(writes), std::move(reads),
        [responder, answer = std::move(answer)](const CommitOutcome &outcome) mutable {
            // The answer function runs only after a successful commit, so handlers need not test
            // the outcome's status themselves.
            if (!outcome.status.ok())
                responder.sendError(outcome.status);
            else
                answer(outcome, responder);
        },
        m_context.rules().writeCheck(rules::Caller::from(call.user)));
}

std::unique_ptr<RouteModule> makeDocumentsRoutes(ServerContext &context)
{
    return std::make_unique<DocumentsModule>(context);
}

} // namespace quillmere::server
