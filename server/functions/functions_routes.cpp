// The HTTP functions at /{project}/{region}/{name}, any region. The room numbers (the next one shown to
// a creator, and the one a new room takes), room passwords, the note delivery and the account deletion
// need the caller's ID token as a bearer token; the nickname check is asked by sign-up before its
// account exists.
#include "server/auth/account_service.h"
#include "server/functions/account_deletion.h"
#include "server/functions/bulk_note.h"
#include "server/functions/nickname_check.h"
#include "server/functions/room_numbers.h"
#include "server/functions/room_passwords.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace quillmere::server {

namespace {

class FunctionsRoutes : public RouteModule {
public:
    explicit FunctionsRoutes(ServerContext &context)
        : m_context(context)
        , m_nicknameChecks(
              context.settings().extra(QStringLiteral("functions/nicknameChecksPerMinute"), 60).toInt(),
              60 * 1000)
        , m_passwords(context)
        , m_deletion(context)
    {
    }

    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        const QStringList &seg = request.pathSegments;
        if (seg.size() != 3 || seg[0] != m_context.projectId())
            return false;
        const QString &name = seg[2];
        static const QStringList kNames { QStringLiteral("allocateChatRoomNumberHttp"),
                                          QStringLiteral("allocateRoomNo"),
                                          QStringLiteral("setRoomPassword"),
                                          QStringLiteral("checkRoomPassword"),
                                          QStringLiteral("deleteUserAccount"),
                                          QStringLiteral("sendBulkNote"),
                                          QStringLiteral("checkNicknameHttp") };
        if (!kNames.contains(name)) {
            responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("Function not found: ") + name);
            return true;
        }
        if (request.method != "POST") {
            responder.sendError(cloud::StatusCode::InvalidArgument, QStringLiteral("Only POST is accepted."));
            return true;
        }
        if (name == u"checkNicknameHttp") {
            checkNickname(request, responder);
            return true;
        }
        const std::optional<TokenClaims> caller = m_context.authenticate(request, responder);
        if (!caller)
            return true;
        // These write documents too, and so draw on the caller's allowance of writes: the counter and its
        // record, or one note per receiver.
        const auto overAllowance = [&](qint64 writes) {
            if (m_context.allowWrites(*caller, writes))
                return false;
            responder.sendError(cloud::StatusCode::ResourceExhausted, QStringLiteral("Quota exceeded."));
            return true;
        };
        if (name == u"allocateChatRoomNumberHttp") {
            // The number the creation sheet shows while it works: the next one, not taken, so a press of
            // the create button that ends without a room uses up nothing.
            QString error;
            const qint64 roomNo = peekRoomNumber(m_context.store(), &error);
            if (roomNo <= 0)
                responder.sendError(cloud::StatusCode::Internal, error);
            else
                responder.sendJson(QJsonObject { { QStringLiteral("roomNo"), roomNo } });
            return true;
        }
        if (name == u"deleteUserAccount") {
            m_deletion.run(*caller, responder);
            return true;
        }
        if (name == u"allocateRoomNo") {
            if (overAllowance(2))
                return true;
            allocateRoomNumber(
                m_context.store(), caller->uid, [responder](qint64 roomNo, const QString &error) mutable {
                    if (roomNo <= 0)
                        responder.sendError(cloud::StatusCode::Internal, error);
                    else
                        responder.sendJson(QJsonObject { { QStringLiteral("roomNo"), roomNo } });
                });
            return true;
        }
        const QJsonDocument body = QJsonDocument::fromJson(request.body);
        if (!body.isObject()) {
            responder.sendError(cloud::StatusCode::InvalidArgument,
                                QStringLiteral("The body must be a JSON object."));
            return true;
        }
        if (name == u"setRoomPassword" || name == u"checkRoomPassword") {
            if (overAllowance(1))
                return true;
            if (name == u"setRoomPassword")
                m_passwords.set(caller->uid, body.object(), responder);
            else
                m_passwords.check(caller->uid, body.object(), responder);
            return true;
        }
        if (overAllowance(body.object().value(u"toUids").toArray().size()))
            return true;
        // A test hook: while DIR/hooks/sendBulkNote.status holds a status of 400 or more, the note function
        // answers it and does nothing else.
        if (const int failWith = hookStatus(QStringLiteral("sendBulkNote")); failWith >= 400) {
            responder.sendJson(
                QJsonObject { { QStringLiteral("error"), QStringLiteral("failing as asked") } }, failWith);
            return true;
        }
        const NoteStorage storage { m_context.settings().bucket, m_context.settings().host,
                                    m_context.settings().port };
        sendBulkNote(m_context.store(), storage, caller->uid, body.object(),
                     [responder](const BulkNoteResult &result) mutable {
                         if (!result.status.ok())
                             return responder.sendError(result.status);
                         responder.sendJson(QJsonObject {
                             { QStringLiteral("success"), true },
                             { QStringLiteral("noteIds"), QJsonArray::fromStringList(result.noteIds) } });
                     });
        return true;
    }

private:
    int hookStatus(const QString &function) const
    {
        QFile file(
            m_context.dataDir().filePath(QStringLiteral("hooks/") + function + QStringLiteral(".status")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.read(8).trimmed().toInt();
    }

    // {"nickname"} → {"taken": bool}. Open to callers without an account (sign-up asks before it creates
    // one), so it answers nothing but that one bit and is rate-limited per address. A caller with an ID
    // token is not counted against its own record.
    void checkNickname(const HttpRequest &request, HttpResponder &responder)
    {
        const QString address = request.remoteAddress.toString();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (m_nicknameChecks.locked(address, now)) {
            responder.sendError(cloud::StatusCode::ResourceExhausted,
                                QStringLiteral("Too many nickname checks; try again later."));
            return;
        }
        m_nicknameChecks.fail(address, now);
        QString excludeUid;
        if (!request.bearerToken().isEmpty()) {
            const std::optional<TokenClaims> caller = m_context.authenticate(request, responder);
            if (!caller)
                return;
            excludeUid = caller->uid;
        }
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QJsonValue nickname = body.value(QStringLiteral("nickname"));
        if (!nickname.isString() || nickname.toString().size() > 200) {
            responder.sendError(cloud::StatusCode::InvalidArgument,
                                QStringLiteral("The body must be {\"nickname\": text}."));
            return;
        }
        cloud::Status status;
        const std::optional<bool> taken
            = isNicknameTaken(m_context.store(), nickname.toString(), status, excludeUid);
        if (!taken) {
            responder.sendError(status);
            return;
        }
        responder.sendJson(QJsonObject { { QStringLiteral("taken"), *taken } });
    }

    ServerContext &m_context;
    // Counts every check, not only failed ones: a window of requests per address.
    FailureLimiter m_nicknameChecks;
    RoomPasswords m_passwords;
    AccountDeletion m_deletion;
};

} // namespace

std::unique_ptr<RouteModule> makeFunctionsRoutes(ServerContext &context)
{
    return std::make_unique<FunctionsRoutes>(context);
}

} // namespace quillmere::server
