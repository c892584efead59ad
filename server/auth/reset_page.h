#pragma once

namespace quillmere::server {

class AccountService;
struct HttpRequest;
class HttpResponder;

// The page that a password-reset e-mail links to (/__/auth/action?mode=resetPassword&oobCode=...):
// GET shows the form, POST sets the new password.
void serveResetPage(AccountService &service, const HttpRequest &request, HttpResponder responder);

} // namespace quillmere::server
