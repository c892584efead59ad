// A second process of the same OS user: reads commands from stdin and answers on stdout.
//   token    → "uid=<uid> token=<yes|no>" after asking for an ID token (the shared session is read then)
//   signout  → signs out here, answers "ok"
#include "cloud/auth/auth.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <cstdio>
#include <iostream>
#include <string>

using namespace quillmere::cloud;

namespace {

// The answer line for one token request; errors are caught inside the coroutine, where they are raised.
QCoro::Task<std::string> tokenAnswer(Auth &auth)
{
    try {
        const QString token = co_await auth.getIdToken();
        co_return "uid=" + auth.uid().toStdString() + " token=" + (token.isEmpty() ? "no" : "yes");
    } catch (const AuthError &error) {
        co_return "error=" + error.code().toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    Auth auth({ args[1], args[2], args[3], args[4] });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "token") {
            std::cout << QCoro::waitFor(tokenAnswer(auth)) << std::endl;
        } else if (line == "signout") {
            auth.signOut();
            std::cout << "ok" << std::endl;
        }
    }
    return 0;
}
