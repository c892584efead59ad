// The accounts REST surface (sign-up, sign-in, reset e-mails, lookup, update, delete), the ID-token
// refresh and the reset page.
#include "server/auth/account_service.h"
#include "server/auth/reset_page.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QHostAddress>
#include <QJsonDocument>

namespace quillmere::server {

namespace {

// Turns HTTP requests for accounts into calls on the one AccountService that the module owns, and
// turns its replies back into JSON. A request is sorted by path first, then checked for method and
// API key, and its JSON body is parsed last, just before the text after the prefix picks the
// service call. The token path branches off before that parsing because its body may also be a
// form. Service results arrive through a callback, which keeps its own copy of the responder.
const QString kAccountsPrefix = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:");
const QString kTokenPath = QStringLiteral("/securetoken.googleapis.com/v1/token");
const QString kActionPath = QStringLiteral("/__/auth/action");

std::optional<QJsonObject> jsonBody(const HttpRequest &request)
{
    // An empty body counts as an empty object, so the service call can report which field is
    // missing; only malformed JSON, or JSON such as an array, gives nullopt.
    if (request.body.trimmed().isEmpty())
        return QJsonObject();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

class AccountsRoutes : public RouteModule {
public:
    explicit AccountsRoutes(ServerContext &context)
        : m_context(context)
        , m_service(context, AuthSettings::from(context))
    {
        QString error;
        if (!m_service.open(&error))
            qCritical("accounts: cannot open the account store: %s", qPrintable(error));
    }

    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        const QString &path = request.encodedPath;
        // This comes before the POST and key checks: the page is opened with GET in a browser, and
        // its form sends no API key.
        if (path == kActionPath) {
            serveResetPage(m_service, request, responder);
            return true;
        }
        const bool accounts = path.startsWith(kAccountsPrefix);
        // False passes the request on to the next route module; from here on every path returns
        // true, since this module answers it.
        if (!accounts && path != kTokenPath)
            return false;
        if (request.method != "POST") {
            responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("Not found."));
            return true;
        }
        if (request.queryValue(QStringLiteral("key")) != m_service.settings().apiKey) {
            responder.sendError(cloud::StatusCode::InvalidArgument,
                                QStringLiteral("API key not valid. Please pass a valid API key."));
            return true;
        }
        // The copied responder lets the service reply after handle() has returned and its own
        // parameter is gone.
        auto reply = [responder](AuthReply r) mutable { responder.sendJson(r.body, r.status); };
        if (!accounts) {
            refresh(request, reply);
            return true;
        }
        const std::optional<QJsonObject> body = jsonBody(request);
        if (!body) {
            responder.sendError(cloud::StatusCode::InvalidArgument,
                                QStringLiteral("Invalid JSON payload received."));
            return true;
        }
        // For "/identitytoolkit.googleapis.com/v1/accounts:signUp" this leaves "signUp". The
        // comparison is exact, so other spellings end in the 404 below.
        const QString method = path.mid(kAccountsPrefix.size());
        if (method == u"signUp") {
            // Asked per remote address and only for sign-up, after the body has parsed, so a
            // malformed request never gets this far.
            if (!m_context.allowSignUp(request.remoteAddress)) {
                reply(AuthReply::error(
                    QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"),
                    QStringLiteral("Too many sign-ups from this address. Try again later."), 429));
                return true;
            }
            m_service.signUp(*body, reply);
        } else if (method == u"signInWithPassword")
            m_service.signInWithPassword(*body, reply);
        else if (method == u"sendOobCode")
            m_service.sendOobCode(*body, linkBase(request), reply);
        else if (method == u"resetPassword")
            m_service.resetPassword(*body, reply);
        else if (method == u"lookup")
            m_service.lookup(*body, reply);
        else if (method == u"update")
            m_service.update(*body, reply);
        else if (method == u"delete")
            m_service.remove(*body, reply);
        else
            responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("Not found."));
        return true;
    }

private:
    void refresh(const HttpRequest &request, AuthDone reply)
    {
        QString grantType, refreshToken;
        if (request.header("content-type").contains("json") || request.body.trimmed().startsWith('{')) {
            // Malformed JSON ends up as two empty strings, which leaves the error reply to the
            // service.
            const QJsonObject body = jsonBody(request).value_or(QJsonObject());
            grantType = body.value(u"grant_type").toString();
            refreshToken = body.value(u"refresh_token").toString();
        } else {
            QByteArray form = request.body;
            // QUrlQuery does not read "+" as a space, so it is rewritten before parsing. A real
            // plus arrives as "%2B" and survives: "a+b%2Bc" becomes "a b+c".
            form.replace('+', "%20");
            const QUrlQuery fields(QString::fromLatin1(form));
            grantType = fields.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded);
            refreshToken = fields.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
        }
        m_service.refresh(grantType, refreshToken, std::move(reply));
    }

    // Where e-mailed links point. A Host header is trusted only when it names this machine, so nobody
    // can make a reset mail link to a site of their own.
    QString linkBase(const HttpRequest &request) const
    {
        // A configured public address wins, and the Host header is then not looked at.
        if (!m_service.settings().publicUrl.isEmpty())
            return m_service.settings().publicUrl;
        const QString host = QString::fromLatin1(request.header("host"));
        const QUrl url(QStringLiteral("http://") + host);
        // A name that is not an IP literal gives a null address, which is not loopback; that is
        // why "localhost" is compared separately.
        const QHostAddress address(url.host());
        if (url.isValid() && !host.contains(u'/') && !host.contains(u'@')
            && (url.host() == u"localhost" || address.isLoopback()))
            return QStringLiteral("http://") + host;
        return QStringLiteral("http://%1:%2").arg(m_context.settings().host).arg(m_context.settings().port);
    }

    // Held by reference, so the context must outlive this module; CloudServer destroys its HTTP
    // server before the context.
    ServerContext &m_context;
    AccountService m_service;
};

} // namespace

std::unique_ptr<RouteModule> makeAccountsRoutes(ServerContext &context)
{
    return std::make_unique<AccountsRoutes>(context);
}

} // namespace quillmere::server
