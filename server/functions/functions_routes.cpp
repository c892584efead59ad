// The HTTP functions at /{project}/{region}/{name}, any region: the room-number function and the note
// delivery, which need the caller's ID token as a bearer token, and the nickname check, which sign-up
// calls before its account exists.
#include "server/auth/account_service.h"
#include "server/functions/bulk_note.h"
#include "server/functions/nickname_check.h"
#include "server/functions/room_numbers.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QDateTime>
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
    {
    }

    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        const QStringList &seg = request.pathSegments;
        if (seg.size() != 3 || seg[0] != m_context.projectId())
            return false;
        const QString &name = seg[2];
        if (name != u"allocateChatRoomNumberHttp" && name != u"sendBulkNote"
            && name != u"checkNicknameHttp") {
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
        if (name == u"allocateChatRoomNumberHttp") {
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
        sendBulkNote(m_context.store(), caller->uid, body.object(),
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
};

} // namespace

std::unique_ptr<RouteModule> makeFunctionsRoutes(ServerContext &context)
{
    return std::make_unique<FunctionsRoutes>(context);
}

} // namespace quillmere::server
