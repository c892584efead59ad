/*
 * Serves the password-reset page in two passes over the same service call. The code is first sent
 * without a password, which only inspects it and yields the account's e-mail; GET then shows the
 * form, while POST compares the two passwords and calls again with the new one. The form carries
 * the code along in a hidden field, so no state is kept between requests. Replies go out through
 * sendPage(), which adds the same headers to each.
 */
#include "server/auth/reset_page.h"

#include "server/auth/account_service.h"
#include "server/http.h"

namespace quillmere::server {

namespace {

// The title is escaped here, but content is inserted as HTML, so callers must escape any outside
// text in it first.
QByteArray page(const QString &title, const QString &content)
{
    const QString html
        = QStringLiteral(
              "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\">"
              "<meta name=\"viewport\" content=\"width=device-width, "
              "initial-scale=1\"><title>%1</title><style>"
              "body{font-family:'Noto Sans CJK KR',sans-serif;background:#fff5f7;margin:0;padding:48px "
              "16px;color:#222}"
              "main{max-width:420px;margin:0 auto;background:#fff;border-radius:16px;padding:32px;"
              "box-shadow:0 4px 16px rgba(214,58,82,.12)}h1{font-size:22px;color:#D63A52;margin-top:0}"
              "label{display:block;font-size:13px;color:#666;margin:16px 0 6px}"
              "input{width:100%;box-sizing:border-box;padding:12px;border:1px solid "
              "#f0c8d0;border-radius:10px;font-size:15px}"
              "button{width:100%;margin-top:24px;padding:14px;border:0;border-radius:10px;background:#D63A52;"
              "color:#fff;"
              "font-size:16px}.error{color:#b00020;font-size:13px;margin-top:12px}</style></head>"
              "<body><main><h1>%1</h1>%2</main></body></html>")
              .arg(title.toHtmlEscaped(), content);
    return html.toUtf8();
}

// The policy blocks whatever it does not name, so a script or image added to the page would need
// an entry here. 'unsafe-inline' is what lets the page's own style block apply, and form-action
// 'self' lets the form post back.
QList<QPair<QByteArray, QByteArray>> securityHeaders()
{
    // The code in the address must not leak to other sites, and the page must not be framed.
    return {
        { "Cache-Control", "no-store" },
        { "Referrer-Policy", "no-referrer" },
        { "X-Content-Type-Options", "nosniff" },
        { "X-Frame-Options", "DENY" },
        { "Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'" }
    };
}

void sendPage(HttpResponder &responder, int status, const QString &title, const QString &content)
{
    responder.send(status, "text/html; charset=utf-8", page(title, content), securityHeaders());
}

// Builds the form, with a message above the button if error is not empty. The mode and code are
// repeated as hidden fields because a POST is read from its body alone. The minlength of 6 is
// checked only by the browser; the service has the final say.
QString form(const QString &code, const QString &email, const QString &error)
{
    QString html = QStringLiteral(
                       "<p>%1 계정의 새 비밀번호를 입력해 주세요.</p>"
                       "<form method=\"post\" action=\"/__/auth/action\">"
                       "<input type=\"hidden\" name=\"mode\" value=\"resetPassword\">"
                       "<input type=\"hidden\" name=\"oobCode\" value=\"%2\">"
                       "<label for=\"p1\">새 비밀번호</label>"
                       "<input id=\"p1\" type=\"password\" name=\"newPassword\" minlength=\"6\" required "
                       "autocomplete=\"new-password\">"
                       "<label for=\"p2\">새 비밀번호 확인</label>"
                       "<input id=\"p2\" type=\"password\" name=\"confirmPassword\" minlength=\"6\" required "
                       "autocomplete=\"new-password\">")
                       .arg(email.toHtmlEscaped(), code.toHtmlEscaped());
    if (!error.isEmpty())
        html += QStringLiteral("<p class=\"error\">%1</p>").arg(error.toHtmlEscaped());
    return html + QStringLiteral("<button type=\"submit\">비밀번호 변경</button></form>");
}

const QString kTitle = QStringLiteral("비밀번호 재설정");

// Here code is the service's error code, not the one from the link. Anything but EXPIRED_OOB_CODE,
// including an empty string, gets the text for a wrong or used link.
void sendInvalid(HttpResponder &responder, const QString &code)
{
    const QString text = code == u"EXPIRED_OOB_CODE"
        ? QStringLiteral("링크가 만료되었습니다. 비밀번호 재설정 메일을 다시 요청해 주세요.")
        : QStringLiteral(
            "링크가 올바르지 않거나 이미 사용되었습니다. 비밀번호 재설정 메일을 다시 요청해 주세요.");
    sendPage(responder, 400, kTitle, QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()));
}

} // namespace

void serveResetPage(AccountService &service, const HttpRequest &request, HttpResponder responder)
{
    // GET takes its fields from the address; POST replaces them with those of the body.
    QUrlQuery fields = request.query;
    if (request.method == "POST") {
        QByteArray body = request.body;
        body.replace('+', "%20"); // form encoding writes spaces as "+"
        fields = QUrlQuery(QString::fromLatin1(body));
    } else if (request.method != "GET") {
        return sendPage(responder, 405, kTitle, QStringLiteral("<p>지원하지 않는 요청입니다.</p>"));
    }
    const QString mode = fields.queryItemValue(QStringLiteral("mode"), QUrl::FullyDecoded);
    const QString code = fields.queryItemValue(QStringLiteral("oobCode"), QUrl::FullyDecoded);
    // An incomplete link is answered without asking the service.
    if (mode != u"resetPassword" || code.isEmpty())
        return sendInvalid(responder, {});

    // Without newPassword the code is checked but not used up, so it still works for the later
    // call. The callback copies the request, fields and responder, but holds the service by
    // reference, so the service must outlive it.
    service.resetPassword(
        QJsonObject { { QStringLiteral("oobCode"), code } }, [=, &service](AuthReply inspected) mutable {
            if (inspected.status != 200)
                return sendInvalid(responder, inspected.errorCode());
            const QString email = inspected.body.value(u"email").toString();
            // GET stops here, so merely opening the link, or a mail program fetching it ahead,
            // changes no password.
            if (request.method == "GET")
                return sendPage(responder, 200, kTitle, form(code, email, {}));
            const QString password = fields.queryItemValue(QStringLiteral("newPassword"), QUrl::FullyDecoded);
            const QString confirm
                = fields.queryItemValue(QStringLiteral("confirmPassword"), QUrl::FullyDecoded);
            // The code has not been used yet, so the form can offer it again for another try.
            if (password != confirm)
                return sendPage(responder, 400, kTitle,
                                form(code, email, QStringLiteral("비밀번호가 일치하지 않습니다.")));
            // This call sets the password. The code may have expired or been used since the
            // inspection, so its errors are checked afresh.
            service.resetPassword(
                QJsonObject { { QStringLiteral("oobCode"), code },
                              { QStringLiteral("newPassword"), password } },
                [=](AuthReply reply) mutable {
                    const QString error = reply.errorCode();
                    // These two errors can be mended by typing another password, so the form comes
                    // back; other failures end at the invalid-link page. Two empty fields pass the
                    // comparison above and are left for the service to judge.
                    if (error == u"WEAK_PASSWORD" || error == u"MISSING_PASSWORD")
                        return sendPage(
                            responder, 400, kTitle,
                            form(code, email, QStringLiteral("비밀번호는 최소 6자리 이상이어야 합니다.")));
                    if (reply.status != 200)
                        return sendInvalid(responder, error);
                    sendPage(
                        responder, 200, kTitle,
                        QStringLiteral(
                            "<p>비밀번호가 변경되었습니다. 퀼미어에서 새 비밀번호로 로그인해 주세요.</p>"));
                });
        });
}

} // namespace quillmere::server
