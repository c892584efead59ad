// The HTTP functions at /{project}/{region}/{name}, any region: the room-number function and the note
// delivery. Both need the caller's ID token as a bearer token.
#include "server/functions/bulk_note.h"
#include "server/functions/room_numbers.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace quillmere::server {

namespace {

class FunctionsRoutes : public RouteModule {
public:
    explicit FunctionsRoutes(ServerContext &context)
        : context_(context)
    {
    }

    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        const QStringList &seg = request.pathSegments;
        if (seg.size() != 3 || seg[0] != context_.projectId())
            return false;
        const QString &name = seg[2];
        if (name != u"allocateChatRoomNumberHttp" && name != u"sendBulkNote") {
            responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("Function not found: ") + name);
            return true;
        }
        if (request.method != "POST") {
            responder.sendError(cloud::StatusCode::InvalidArgument, QStringLiteral("Only POST is accepted."));
            return true;
        }
        const std::optional<TokenClaims> caller = context_.authenticate(request, responder);
        if (!caller)
            return true;
        if (name == u"allocateChatRoomNumberHttp") {
            allocateRoomNumber(context_.store(), [responder](qint64 roomNo, const QString &error) mutable {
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
        sendBulkNote(context_.store(), caller->uid, body.object(),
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
    ServerContext &context_;
};

} // namespace

QUILLMERE_ROUTE_MODULE(functions, 900, [](ServerContext &c) { return std::make_unique<FunctionsRoutes>(c); });

} // namespace quillmere::server
