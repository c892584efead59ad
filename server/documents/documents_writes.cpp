// Writes of the documents interface: create, patch, delete, beginTransaction, commit, rollback.
#include "server/documents/documents_module.h"

#include "cloud/core/codec.h"
#include "cloud/core/limits.h"
#include "server/documents/proto_json.h"

#include <QJsonArray>

#include <sodium.h>

namespace quillmere::server {

using namespace cloud;

namespace {

// Draws each of the 20 characters with libsodium's randombytes_uniform, which picks evenly among
// the 62 symbols. Nothing here looks up whether the id is taken; createDocument sends a
// must-not-exist precondition along with it.
QString autoId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    // The bound of 62 is the number of characters in the alphabet without its closing NUL, so the
    // two must change together.
    for (int i = 0; i < 20; ++i)
        id += QLatin1Char(alphabet[randombytes_uniform(62)]);
    return id;
}

// Both keys are optional: a result with neither an update time nor transform values becomes an
// empty object. commit still appends it, so positions in the answer match those in
// outcome.results.
QJsonObject writeResultJson(const WriteResult &r)
{
    QJsonObject out;
    if (r.updateTime)
        out.insert(QStringLiteral("updateTime"), formatTimestamp(*r.updateTime));
    if (!r.transformResults.isEmpty()) {
        QJsonArray values;
        for (const Value &v : r.transformResults)
            values.append(encodeValue(v));
        out.insert(QStringLiteral("transformResults"), values);
    }
    return out;
}

// The document the first write of a commit left behind, reduced to the mask.
Document maskedDocument(const CommitOutcome &outcome, const QList<FieldPath> &mask)
{
    // With no results, or a first result without a document, this stays a default Document and is
    // still returned.
    Document doc;
    if (!outcome.results.isEmpty() && outcome.results.first().document)
        doc = *outcome.results.first().document;
    // An empty mask means the whole document, not a document without fields.
    if (!mask.isEmpty())
        doc.fields = projectFields(doc.fields, mask);
    return doc;
}

} // namespace

// Submits a single write with an empty read set, which is why maskedDocument need only look at the
// first result. The mask is captured by value, so the callback does not depend on the caller's
// local list.
void DocumentsModule::submitAndReturnDocument(Call &call, const WriteOp &op, const QList<FieldPath> &mask)
{
    submit(call, { op }, {}, [mask](const CommitOutcome &outcome, HttpResponder &responder) {
        responder.sendJson(encodeDocument(maskedDocument(outcome, mask)));
    });
}

// An empty optional means the error response has already been sent, so callers must return without
// answering again. A request with neither parameter is no error: it yields a default Precondition.
std::optional<Precondition> DocumentsModule::queryPrecondition(Call &call)
{
    Precondition p;
    const bool hasExists = call.request.hasQueryValue(QStringLiteral("currentDocument.exists"));
    const bool hasTime = call.request.hasQueryValue(QStringLiteral("currentDocument.updateTime"));
    if (hasExists && hasTime) {
        call.responder.sendError(
            StatusCode::InvalidArgument,
            QStringLiteral("A precondition holds exactly one of exists and updateTime."));
        return std::nullopt;
    }
    if (hasExists) {
        const QString v = call.request.queryValue(QStringLiteral("currentDocument.exists"));
        // Only the exact lower-case words pass. Without this check, a value such as "True" or "1"
        // would be read as false by the comparison below.
        if (v != QLatin1String("true") && v != QLatin1String("false")) {
            call.responder.sendError(StatusCode::InvalidArgument,
                                     QStringLiteral("currentDocument.exists must be true or false."));
            return std::nullopt;
        }
        p.kind = Precondition::Kind::Exists;
        p.exists = v == QLatin1String("true");
    } else if (hasTime) {
        Status error;
        auto micros = preconditionMicros(
            call.request.queryValue(QStringLiteral("currentDocument.updateTime")), &error);
        if (!micros) {
            call.responder.sendError(error);
            return std::nullopt;
        }
        p.kind = Precondition::Kind::UpdateTime;
        p.updateMicros = *micros;
    }
    return p;
}

void DocumentsModule::createDocument(Call &call)
{
    auto fields = mask(call);
    if (!fields)
        return;
    QString id = call.request.queryValue(QStringLiteral("documentId"));
    // Presence counts, not just content: an empty documentId parameter goes to isValidId instead
    // of quietly getting a generated id.
    if (call.request.hasQueryValue(QStringLiteral("documentId")) || !id.isEmpty()) {
        QString reason;
        if (!isValidId(id, &reason)) {
            call.responder.sendError(StatusCode::InvalidArgument, reason);
            return;
        }
    } else {
        id = autoId();
    }
    Status error;
    auto body = m_parser.fields(protoField(call.body, "fields"), &error);
    if (!body) {
        call.responder.sendError(error);
        return;
    }
    WriteOp op;
    op.kind = WriteOp::Kind::Update;
    op.name = call.resource.child(id).fullName();
    op.fields = *body;
    // Create and patch both send an Update; this condition, that the document must not exist yet,
    // is what makes the write a create.
    op.precondition = Precondition { Precondition::Kind::Exists, false, 0 };
    submitAndReturnDocument(call, op, *fields);
}

// Two masks are at work here: the one from mask(call) trims the document sent back, while
// updateMask.fieldPaths goes into the write itself. All input is checked before anything is
// submitted.
void DocumentsModule::patchDocument(Call &call)
{
    auto fields = mask(call);
    if (!fields)
        return;
    auto precondition = queryPrecondition(call);
    if (!precondition)
        return;
    const QString name = call.resource.fullName();
    const QJsonValue bodyName = protoField(call.body, "name");
    // The name in the body may be left out, but if present it must equal the one from the URL. A
    // name that is not a string converts to an empty string and so fails the comparison.
    if (!bodyName.isUndefined() && bodyName.toString() != name) {
        call.responder.sendError(StatusCode::InvalidArgument,
                                 QStringLiteral("The document name in the body does not match the URL."));
        return;
    }
    Status error;
    auto body = m_parser.fields(protoField(call.body, "fields"), &error);
    if (!body) {
        call.responder.sendError(error);
        return;
    }
    WriteOp op;
    op.kind = WriteOp::Kind::Update;
    op.name = name;
    op.fields = *body;
    op.precondition = *precondition;
    if (call.request.hasQueryValue(QStringLiteral("updateMask.fieldPaths"))) {
        auto paths
            = m_parser.fieldPaths(call.request.queryValues(QStringLiteral("updateMask.fieldPaths")), &error);
        if (!paths) {
            call.responder.sendError(error);
            return;
        }
        op.mask = *paths;
    }
    submitAndReturnDocument(call, op, *fields);
}

// The precondition comes from the query, as for a patch. The outcome is ignored and success is
// answered with an empty object.
void DocumentsModule::deleteDocument(Call &call)
{
    auto precondition = queryPrecondition(call);
    if (!precondition)
        return;
    WriteOp op;
    op.kind = WriteOp::Kind::Delete;
    op.name = call.resource.fullName();
    op.precondition = *precondition;
    submit(call, { op }, {},
           [](const CommitOutcome &, HttpResponder &responder) { responder.sendJson(QJsonObject {}); });
}

void DocumentsModule::beginTransaction(Call &call)
{
    auto id = beginFromOptions(call, protoField(call.body, "options"));
    if (!id)
        return;
    // The id is raw bytes, which JSON cannot carry as they are, so it travels as base64 text.
    call.responder.sendJson(
        QJsonObject { { QStringLiteral("transaction"), QString::fromLatin1(id->toBase64()) } });
}

// Parses all writes before touching the transaction, so a malformed write is refused while the
// transaction stays open and can still be committed or rolled back.
void DocumentsModule::commit(Call &call)
{
    const QJsonValue writesJson = protoField(call.body, "writes");
    // A missing list is allowed: toArray then gives an empty array and the commit goes on with no
    // writes.
    if (!writesJson.isUndefined() && !writesJson.isArray()) {
        call.responder.sendError(StatusCode::InvalidArgument, QStringLiteral("writes must be a list."));
        return;
    }
    const QJsonArray list = writesJson.toArray();
    if (list.size() > kMaxWritesPerCommit) {
        call.responder.sendError(
            StatusCode::InvalidArgument,
            QStringLiteral("A commit holds at most %1 writes.").arg(kMaxWritesPerCommit));
        return;
    }
    QList<WriteOp> writes;
    for (const QJsonValue &w : list) {
        Status error;
        // An element that is not an object converts to an empty one, which the parser refuses
        // because it names no kind of write.
        auto op = m_parser.write(w.toObject(), &error);
        if (!op) {
            call.responder.sendError(error);
            return;
        }
        writes << *op;
    }
    ReadSet reads;
    const QJsonValue transaction = protoField(call.body, "transaction");
    if (!transaction.isUndefined()) {
        // take removes the transaction from the registry, so from here on its id is spent, even if
        // the read-only check below refuses the commit. A second commit with the same id gets the
        // error below.
        auto t = m_transactions.take(transactionId(transaction), call.user.uid);
        if (!t) {
            call.responder.sendError(
                StatusCode::InvalidArgument,
                QStringLiteral("The referenced transaction has expired or is no longer valid."));
            return;
        }
        // A read-only transaction may still be committed, as long as it brings no writes.
        if (t->readOnly && !writes.isEmpty()) {
            call.responder.sendError(StatusCode::InvalidArgument,
                                     QStringLiteral("Cannot modify entities in a read-only transaction."));
            return;
        }
        // Hands the recorded reads to submit; without a transaction the set stays empty.
        reads = std::move(t->reads);
    }
    submit(call, std::move(writes), std::move(reads),
           [](const CommitOutcome &outcome, HttpResponder &responder) {
               QJsonArray results;
               for (const WriteResult &r : outcome.results)
                   results.append(writeResultJson(r));
               QJsonObject answer { { QStringLiteral("commitTime"), formatTimestamp(outcome.commitTime) } };
               // The writeResults key is left out altogether when there are no results.
               if (!results.isEmpty())
                   answer.insert(QStringLiteral("writeResults"), results);
               responder.sendJson(answer);
           });
}

// Taking the entry out of the registry is the whole rollback: its writes would only have arrived
// with the commit, so there is nothing to undo.
void DocumentsModule::rollback(Call &call)
{
    if (!m_transactions.take(transactionId(protoField(call.body, "transaction")), call.user.uid)) {
        call.responder.sendError(
            StatusCode::InvalidArgument,
            QStringLiteral("The referenced transaction has expired or is no longer valid."));
        return;
    }
    call.responder.sendJson(QJsonObject {});
}

} // namespace quillmere::server
