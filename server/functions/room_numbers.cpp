/*
 * Picks the next chat room number from one shared index document, either just to show it or to
 * take it. Both functions choose the same way, so a peeked number is a forecast that another
 * caller may take first. Taking one commits the updated index and the record of its new holder
 * together. The index write is tied to the state that was read, and a commit that loses a race
 * starts over from a fresh read until its attempts run out.
 */
#include "server/functions/room_numbers.h"

#include "server/store/document_store.h"

#include <algorithm>
#include <cmath>

namespace quillmere::server {

namespace {

// A concurrent change can cause these outcomes, for instance the index appearing or vanishing
// between read and commit, so a fresh read may cure them. Other codes end the allocation.
bool isRetryable(cloud::StatusCode code)
{
    return code == cloud::StatusCode::Aborted || code == cloud::StatusCode::FailedPrecondition
        || code == cloud::StatusCode::AlreadyExists || code == cloud::StatusCode::NotFound;
}

std::optional<qint64> asInteger(const cloud::Value &v)
{
    if (v.kind() == cloud::Value::Kind::Integer)
        return v.integerValue();
    // NaN and infinity are ruled out first because casting them to an integer is undefined.
    // Fractions are cut toward zero: 7.9 gives 7.
    if (v.kind() == cloud::Value::Kind::Double && std::isfinite(v.doubleValue()))
        return qint64(std::trunc(v.doubleValue()));
    return std::nullopt;
}

} // namespace

qint64 peekRoomNumber(DocumentStore &store, QString *error)
{
    const QString name = cloud::documentsRoot(store.projectId()) + QStringLiteral("/chatRoomIndex/meta");
    cloud::Status status;
    const std::optional<cloud::Document> current = store.get(name, status);
    if (!status.ok()) {
        *error = status.message;
        return 0;
    }
    if (!current)
        return 1;
    // Required even when a free number exists, as in allocateRoomNumber; otherwise this would
    // announce a number that allocation refuses to give.
    const std::optional<qint64> next = asInteger(current->fields.value(QStringLiteral("nextNo")));
    if (!next) {
        *error = QStringLiteral("chatRoomIndex/meta has no numeric nextNo");
        return 0;
    }
    std::optional<qint64> smallest;
    for (const cloud::Value &v : current->fields.value(QStringLiteral("freeNos")).arrayValue()) {
        if (const auto n = asInteger(v); n && (!smallest || *n < *smallest))
            smallest = n;
    }
    return smallest.value_or(*next);
}

QString roomNumberRecordPath(qint64 roomNo)
{
    return QStringLiteral("chatRoomIndex/meta/numbers/") + QString::number(roomNo);
}

void allocateRoomNumber(DocumentStore &store, const QString &uid,
                        std::function<void(qint64, const QString &)> done, int attemptsLeft)
{
    const QString name = cloud::documentsRoot(store.projectId()) + QStringLiteral("/chatRoomIndex/meta");
    cloud::Status status;
    const std::optional<cloud::Document> current = store.get(name, status);
    if (!status.ok())
        return done(0, status.message);

    WriteOp write;
    write.name = name;
    qint64 roomNo = 0;
    if (!current) {
        roomNo = 1;
        write.fields.insert(QStringLiteral("nextNo"), cloud::Value::integer(2));
        write.fields.insert(QStringLiteral("freeNos"), cloud::Value::array({}));
        // Two callers may both find no index; only one may create it, or both would get 1.
        write.precondition.kind = Precondition::Kind::Exists;
        write.precondition.exists = false;
    } else {
        const std::optional<qint64> next = asInteger(current->fields.value(QStringLiteral("nextNo")));
        if (!next)
            return done(0, QStringLiteral("chatRoomIndex/meta has no numeric nextNo"));
        QList<qint64> free;
        for (const cloud::Value &v : current->fields.value(QStringLiteral("freeNos")).arrayValue()) {
            if (const auto n = asInteger(v))
                free.append(*n);
        }
        write.mask = QList<cloud::FieldPath> { cloud::FieldPath({ QStringLiteral("nextNo") }),
                                               cloud::FieldPath({ QStringLiteral("freeNos") }) };
        // With nextNo 8 and freeNos [5, 3] this takes 3 and leaves 8 and [5]; with no free number
        // it takes 8 and leaves nextNo 9.
        if (!free.isEmpty()) {
            std::sort(free.begin(), free.end());
            roomNo = free.takeFirst();
            cloud::Array rest;
            for (qint64 n : free)
                rest.append(cloud::Value::integer(n));
            // Unchanged, but the mask names it, and a masked path without a value would be
            // removed.
            write.fields.insert(QStringLiteral("nextNo"), cloud::Value::integer(*next));
            write.fields.insert(QStringLiteral("freeNos"), cloud::Value::array(rest));
        } else {
            roomNo = *next;
            write.fields.insert(QStringLiteral("nextNo"), cloud::Value::integer(*next + 1));
            write.fields.insert(QStringLiteral("freeNos"),
                                current->fields.value(QStringLiteral("freeNos"), cloud::Value::array({})));
        }
        write.precondition.kind = Precondition::Kind::UpdateTime;
        write.precondition.updateMicros = current->updateTime.toMicros();
    }
    // A number handed out again starts a new record: the room that held it before no longer does.
    WriteOp record;
    record.name = cloud::documentsRoot(store.projectId()) + u'/' + roomNumberRecordPath(roomNo);
    record.fields.insert(QStringLiteral("uid"), cloud::Value::string(uid));
    cloud::FieldTransform at;
    at.path = cloud::FieldPath({ QStringLiteral("allocatedAt") });
    at.kind = cloud::FieldTransform::Kind::ServerTime;
    record.transforms << at;
    store.commit({ write, record }, {},
                 [&store, uid, done, roomNo, attemptsLeft](const CommitOutcome &outcome) {
                     if (outcome.status.ok())
                         return done(roomNo, {});
                     // The whole function runs again because the number chosen here may be gone.
                     // The store is captured by reference and must outlive this callback.
                     if (isRetryable(outcome.status.code) && attemptsLeft > 1)
                         return allocateRoomNumber(store, uid, done, attemptsLeft - 1);
                     done(0, outcome.status.message);
                 });
}

} // namespace quillmere::server
