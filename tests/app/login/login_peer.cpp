// Another machine signing in with an account: a process with a home of its own that signs in through the
// sign-in screen (offscreen) and prints the session token it wrote.
//   test_app_login_peer AUTH_BASE TOKEN_BASE DOCUMENTS_BASE PROJECT FUNCTIONS_ENDPOINT EMAIL PASSWORD
#include "app/components/page_stack.h"
#include "app/core/preferences.h"
#include "app/features/login/login_page.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/native_host.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"

#include <QApplication>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace quillmere;

int main(int argc, char **argv)
{
    // The program name and seven arguments make eight. The code 2 keeps wrong usage apart from a
    // failed sign-in, which returns 1.
    if (argc != 8)
        return 2;
    QTemporaryDir home;
    // The environment must be set before QApplication is constructed, because Qt picks its
    // platform plugin there.
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Entry 0 is the program name, so a[1] is AUTH_BASE and a[7] is PASSWORD.
    const QStringList a = app.arguments();

    QNetworkAccessManager network;
    cloud::AuthOptions authOptions { QStringLiteral("quillmere-local-api-key"), a[1], a[2],
                                     home.path() + QStringLiteral("/session") };
    authOptions.network = &network;
    cloud::Auth auth(authOptions);
    cloud::FirestoreSettings settings;
    settings.endpoint = QUrl(a[3]);
    settings.projectId = a[4];
    cloud::Firestore db(settings, auth.tokenProvider());
    cloud::FunctionsOptions functions;
    functions.endpoint = a[5];
    functions.tokens = auth.tokenProvider();
    functions.network = &network;
    const app::Preferences preferences(home.path() + QStringLiteral("/preferences.ini"));
    app::NativeHost native;
    app::MainSession session(auth, db, functions, preferences, native);

    app::PageStack stack;
    auto *page = new app::LoginPage(session);
    stack.push(page);
    stack.show();
    page->showEmailLoginSheet();
    page->emailField()->setText(a[6]);
    page->passwordField()->setText(a[7]);
    // Failure is the starting value, so running into the time limit below returns 1 without
    // printing a result.
    int code = 1;
    QObject::connect(page, &app::LoginPage::loginFinished, &app, [&](bool ok) {
        code = ok ? 0 : 1;
        std::printf("%s %s\n", ok ? "signed-in" : "failed",
                    qPrintable(preferences.getString(QStringLiteral("session_token")).value_or(QString())));
        // Output to a pipe is buffered, so it is flushed to reach the reader before the process
        // ends.
        std::fflush(stdout);
        app.quit();
    });
    // The click waits for the event loop to start, so the quit() in the handler has a running loop
    // to end.
    QTimer::singleShot(0, page, [page] { page->sheetLoginButton()->click(); });
    // Bounds the run at 30 seconds, so a sign-in that never finishes can't hang the process that
    // waits for this one.
    QTimer::singleShot(30000, &app, [&] { app.quit(); });
    app.exec();
    return code;
}
