// The account services: password rules, the online test, the session guard's verdicts and theme modes as
// tables; the user record's writers, the nickname check and the theme against a real cloud server.
#include "tests/app/login/account_fixture.h"

#include "app/features/root/theme_controller.h"
#include "app/services/account/nickname_availability.h"
#include "app/services/account/online_status.h"
#include "app/services/account/session_guard.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Each row goes through AppAuth::validatePassword, and the optional it returns is compared whole:
// an empty one means the password is accepted, otherwise the exact text must match. The order of
// the checks is part of the contract: "a1" has a digit but no letterless excuse for its length, so
// it must get the length text.
TEST(PasswordRules, LengthFirstThenADigit)
{
    const QString tooShort = QStringLiteral("비밀번호는 최소 6자리 이상이어야 합니다.");
    const QString noDigit = QStringLiteral("비밀번호에 숫자가 1개 이상 포함되어야 합니다.");
    // The limits sit at six characters: "abcd1" has five and is refused despite its digit, while
    // "abcde1" has six and passes. "abcdef١" is long enough but ends in an Arabic-Indic digit, so
    // a digit test that accepts every Unicode digit would break that row.
    const struct {
        const char *password;
        std::optional<QString> message;
    } cases[] = {
        { "", tooShort },
        { "a1", tooShort }, // short wins even with a digit
        { "abcd1", tooShort },
        { "abcdef", noDigit },
        { "비밀번호입니다", noDigit },
        { "abcde1", std::nullopt },
        { "123456", std::nullopt },
        { "가나다라마1", std::nullopt },
        { "abc def1", std::nullopt },
        { "abcdef١", noDigit }, // only 0 to 9 count as digits
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppAuth::validatePassword(QString::fromUtf8(c.password)), c.message) << c.password;
}

// Online means that isOnline is a real boolean true, or that at least one entry of mobilePresence
// expires later than the given time. Values of the wrong type must count as offline and must not
// be converted.
TEST(OnlineTest, IsOnlineOrAnUnexpiredMobileEntry)
{
    // The time is a fixed number handed to isUserOnline, so the rows one millisecond apart don't
    // depend on the wall clock.
    const qint64 now = 1'700'000'000'000;
    // Builds a mobilePresence map with a single entry. The expiry is taken as a QVariant so that
    // the same shape can carry an integer, a double or a text.
    auto presence = [](QVariant expires) {
        return QVariantMap { { QStringLiteral("phone"),
                               QVariantMap { { QStringLiteral("expiresAtMs"), expires } } } };
    };
    // The expiry comparison is strict: now + 1 is online, while now and now - 1 are offline. In
    // the last row one entry ended 5 ms ago and the other has 5 ms left, and the live one is
    // enough whatever the stale one says.
    const struct {
        const char *name;
        QVariantMap data;
        bool online;
    } cases[] = {
        { "isOnline true", { { QStringLiteral("isOnline"), true } }, true },
        { "isOnline false, nothing else", { { QStringLiteral("isOnline"), false } }, false },
        { "nothing at all", {}, false },
        { "isOnline as the text true", { { QStringLiteral("isOnline"), QStringLiteral("true") } }, false },
        { "offline with a mobile entry 60 s ahead",
          { { QStringLiteral("isOnline"), false },
            { QStringLiteral("mobilePresence"), presence(now + 60000) } },
          true },
        { "a mobile entry as a double ahead",
          { { QStringLiteral("mobilePresence"), presence(double(now + 1)) } },
          true },
        { "a mobile entry that expired", { { QStringLiteral("mobilePresence"), presence(now - 1) } }, false },
        { "a mobile entry that expires now", { { QStringLiteral("mobilePresence"), presence(now) } }, false },
        { "expiresAtMs as a text of digits",
          { { QStringLiteral("mobilePresence"), presence(QString::number(now + 60000)) } },
          false },
        { "mobilePresence not a map", { { QStringLiteral("mobilePresence"), QStringLiteral("x") } }, false },
        { "an entry that is not a map",
          { { QStringLiteral("mobilePresence"), QVariantMap { { QStringLiteral("d"), now + 60000 } } } },
          false },
        { "one stale and one live entry",
          { { QStringLiteral("mobilePresence"),
              QVariantMap {
                  { QStringLiteral("a"), QVariantMap { { QStringLiteral("expiresAtMs"), now - 5 } } },
                  { QStringLiteral("b"), QVariantMap { { QStringLiteral("expiresAtMs"), now + 5 } } } } } },
          true },
    };
    for (const auto &c : cases)
        EXPECT_EQ(isUserOnline(c.data, now), c.online) << c.name;
}

// SessionGuard::judge compares the record's token with the local one and also updates its third
// argument, the own token already seen in the record. The table checks both results, because a
// later verdict depends on what was remembered earlier.
TEST(SessionGuardVerdicts, OnlyANewerOrAfterOwnDifferentTokenSignsOut)
{
    using V = SessionGuard::Verdict;
    const auto text = [](const char *s) { return std::optional<cloud::Value>(cloud::Value::string(s)); };
    // Three rows share record "1000" and local "2000" and differ only in what was seen before.
    // With nothing seen, the record may just lag behind this machine's own sign-in, so the session
    // stays. With "2000" seen, the record has since changed away from it, so the session ends.
    // With "500" seen, the memory belongs to another local token and doesn't count, so the session
    // stays.
    const struct {
        const char *name;
        std::optional<cloud::Value> remote;
        std::optional<QString> local;
        std::optional<QString> seenBefore;
        V verdict;
        // Only the row with equal tokens changes the memory, from empty to "2000"; the other rows
        // expect it back as it went in, including those that sign out.
        std::optional<QString> seenAfter;
    } cases[] = {
        { "both equal", text("2000"), QStringLiteral("2000"), {}, V::Keep, QStringLiteral("2000") },
        { "no local token", text("2000"), std::nullopt, {}, V::Keep, {} },
        { "no record token", std::nullopt, QStringLiteral("2000"), {}, V::Keep, {} },
        { "record token null", cloud::Value::null(), QStringLiteral("2000"), {}, V::Keep, {} },
        { "a newer sign-in elsewhere", text("3000"), QStringLiteral("2000"), {}, V::SignOut, {} },
        { "the record still holds an earlier sign-in",
          text("1000"),
          QStringLiteral("2000"),
          {},
          V::Keep,
          {} },
        { "an earlier token after our own was seen (another clock)", text("1000"), QStringLiteral("2000"),
          QStringLiteral("2000"), V::SignOut, QStringLiteral("2000") },
        { "our own token seen for an older local value", text("1000"), QStringLiteral("2000"),
          QStringLiteral("500"), V::Keep, QStringLiteral("500") },
        { "a number never equals the text",
          cloud::Value::integer(2000),
          QStringLiteral("2000"),
          {},
          V::SignOut,
          {} },
        { "a token that is no time", text("elsewhere"), QStringLiteral("2000"), {}, V::SignOut, {} },
    };
    for (const auto &c : cases) {
        // judge writes to this argument, so each row works on a copy of its starting value.
        std::optional<QString> seen = c.seenBefore;
        EXPECT_EQ(SessionGuard::judge(c.remote, c.local, seen), c.verdict) << c.name;
        EXPECT_EQ(seen, c.seenAfter) << c.name;
    }
}

// Matching is exact: a capital letter or a leading space already gives System, which is also the
// result for an empty text.
TEST(ThemeModeTexts, OnlyTheExactLowerCaseNamesPickAMode)
{
    using M = ThemeController::Mode;
    const struct {
        const char *text;
        M mode;
    } cases[] = {
        { "light", M::Light },  { "dark", M::Dark },    { "system", M::System }, { "Dark", M::System },
        { "LIGHT", M::System }, { " dark", M::System }, { "", M::System },
    };
    for (const auto &c : cases)
        EXPECT_EQ(ThemeController::modeFromText(QString::fromUtf8(c.text)), c.mode) << c.text;
    // The round trip keeps modeText and modeFromText in step. A mode whose written name wasn't
    // recognised would come back as System.
    for (M m : { M::Light, M::Dark, M::System })
        EXPECT_EQ(ThemeController::modeFromText(ThemeController::modeText(m)), m);
}

// Every test gets its own cloud server, temporary folder and machine. Members are destroyed in
// reverse order, so the machine goes first, while the folder with its session file and the server
// still exist.
class AccountServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed start is fatal here, so GoogleTest skips the test body and no test runs without
        // a machine.
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
    }

    // A new account, signed in on the machine.
    QString signUp(const QString &email)
    {
        const cloud::User user
            = await(machine->auth->createUserWithEmailAndPassword(email, QStringLiteral("secret1")));
        return user.uid;
    }
    // Reads the record with the ID token of whoever is signed in on the machine, so call it only
    // while an account is signed in.
    QJsonObject fields(const QString &uid)
    {
        return storedFields(cloud, uid, await(machine->auth->getIdToken()));
    }

    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
};

// Checks the complete set of field names after each writer, so a field that is dropped shows up as
// well as one that is added. The rows run in order on one record and each builds on what the
// previous one left.
TEST_F(AccountServicesTest, EachWriterLeavesExactlyItsFields)
{
    const QString uid = signUp(QStringLiteral("writer@example.com"));
    UserRecords &users = machine->session().users();
    const QStringList signUpFields {
        QStringLiteral("createdAt"),       QStringLiteral("isDeleted"),     QStringLiteral("isOnline"),
        QStringLiteral("lastLoginAt"),     QStringLiteral("nickname"),      QStringLiteral("nickname_lower"),
        QStringLiteral("profileImageUrl"), QStringLiteral("statusMessage"), QStringLiteral("uid")
    };
    // What only the owner reads: users/{uid}/private/account.
    const QStringList emailOnly { QStringLiteral("email") };
    // The private names are compared as listed, without sorting, so they must stay in alphabetical
    // order here.
    const QStringList secrets { QStringLiteral("email"), QStringLiteral("sessionToken") };
    // The theme update needs a record: without one it fails.
    EXPECT_ANY_THROW(await(users.saveThemeMode(uid, QStringLiteral("dark"))));

    // The writes are wrapped in functions so that each one starts only when its row is reached;
    // tasks created in the table itself could not be relied on to run in row order.
    const struct {
        const char *writer;
        std::function<QCoro::Task<>()> write;
        QStringList fields;
        QStringList privateFields;
    } rows[] = {
        { "sign-in gate, before the record exists",
          [&] { return users.markOnline(uid); },
          { QStringLiteral("isOnline"), QStringLiteral("lastLoginAt") },
          {} },
        { "sign-up, a plain set over the gate's merge",
          [&] {
              return users.createOnSignUp(uid, QStringLiteral("writer@example.com"),
                                          QStringLiteral("Quill닉"));
          },
          signUpFields, emailOnly },
        { "sign-in screen", [&] { return users.markSignedIn(uid, QStringLiteral("1700000000123")); },
          signUpFields, secrets },
        { "sign-in gate again", [&] { return users.markOnline(uid); }, signUpFields, secrets },
        { "theme controller", [&] { return users.saveThemeMode(uid, QStringLiteral("dark")); },
          signUpFields + QStringList { QStringLiteral("themeMode") }, secrets },
        { "sign-out", [&] { return users.markSignedOut(uid); },
          signUpFields + QStringList { QStringLiteral("lastLogoutAt"), QStringLiteral("themeMode") },
          secrets },
    };
    for (const auto &row : rows) {
        await(row.write());
        QStringList expected = row.fields;
        // Appending themeMode puts it after uid, while fieldNames returns a sorted list, so the
        // expected names are sorted too.
        expected.sort();
        EXPECT_EQ(fieldNames(fields(uid)), expected) << row.writer;
        // The private document is read after every row as well: it must be absent after the first
        // gate write, and the later online, theme and sign-out writes must leave email and
        // sessionToken in place.
        EXPECT_EQ(fieldNames(storedPrivateFields(cloud, uid, await(machine->auth->getIdToken()))),
                  row.privateFields)
            << row.writer;
    }
    // From here on the values are checked as they stand after the last row. The server's JSON
    // wraps each value in an object keyed by its type, hence the two steps to reach a text.
    const QJsonObject f = fields(uid);
    EXPECT_EQ(f.value(u"uid").toObject().value(u"stringValue").toString(), uid);
    EXPECT_EQ(f.value(u"nickname").toObject().value(u"stringValue").toString(), QStringLiteral("Quill닉"));
    EXPECT_EQ(f.value(u"nickname_lower").toObject().value(u"stringValue").toString(),
              QStringLiteral("quill닉"));
    // The fallback "x" tells a missing field from a stored empty text: only the stored one equals
    // the empty string.
    EXPECT_EQ(f.value(u"profileImageUrl").toObject().value(u"stringValue").toString(QStringLiteral("x")),
              QString());
    // The fallback true makes a missing or wrongly typed field fail, so false must really be
    // stored.
    EXPECT_FALSE(f.value(u"isDeleted").toObject().value(u"booleanValue").toBool(true));
    EXPECT_FALSE(f.value(u"isOnline").toObject().value(u"booleanValue").toBool(true)) << "signed out";
    const QJsonObject own = storedPrivateFields(cloud, uid, await(machine->auth->getIdToken()));
    EXPECT_EQ(own.value(u"sessionToken").toObject().value(u"stringValue").toString(),
              QStringLiteral("1700000000123"));
    EXPECT_EQ(own.value(u"email").toObject().value(u"stringValue").toString(),
              QStringLiteral("writer@example.com"));
    EXPECT_EQ(f.value(u"themeMode").toObject().value(u"stringValue").toString(), QStringLiteral("dark"));
    for (const char *time : { "createdAt", "lastLoginAt", "lastLogoutAt" })
        EXPECT_TRUE(f.value(QLatin1String(time)).toObject().contains(u"timestampValue")) << time;
}

// Follows one controller through its states: nobody signed in, signed in without a record, a
// record without themeMode, and a record with one. Each step starts from the mode the previous
// step left, so their order matters.
TEST_F(AccountServicesTest, ThemeLoadsFromTheRecordAndSavesBack)
{
    ThemeController &theme = machine->session().theme();
    using M = ThemeController::Mode;
    // Nobody signed in: only this process changes.
    await(theme.setThemeMode(M::Dark));
    EXPECT_EQ(theme.themeMode(), M::Dark);
    EXPECT_TRUE(AppTheme::current().dark);

    const QString uid = signUp(QStringLiteral("theme@example.com"));
    // No record yet: loading changes nothing, saving fails to the caller (and the mode is set anyway).
    await(theme.loadThemeFromFirebase());
    EXPECT_EQ(theme.themeMode(), M::Dark);
    EXPECT_ANY_THROW(await(theme.setThemeMode(M::Light)));
    // The mode is changed even though the save threw, so a caller that catches the error still
    // sees the new theme.
    EXPECT_EQ(theme.themeMode(), M::Light);

    UserRecords &users = machine->session().users();
    await(users.createOnSignUp(uid, QStringLiteral("theme@example.com"), QStringLiteral("테마")));
    // A record without themeMode: the system mode (light here, where the desktop says nothing).
    await(theme.loadThemeFromFirebase());
    // The mode was Light before this load, so System shows that a missing themeMode resets it and
    // doesn't just leave it alone.
    EXPECT_EQ(theme.themeMode(), M::System);
    EXPECT_FALSE(AppTheme::current().dark);

    const struct {
        const char *stored;
        M mode;
    } rows[] = { { "dark", M::Dark }, { "light", M::Light }, { "Dark", M::System }, { "dark", M::Dark } };
    // The texts are written through UserRecords and not the controller, so only the load can
    // change the mode. "Dark" follows "light" and must give System, and the last "dark" shows that
    // a valid text is picked up again afterwards.
    for (const auto &row : rows) {
        await(users.saveThemeMode(uid, QString::fromUtf8(row.stored)));
        await(theme.loadThemeFromFirebase());
        EXPECT_EQ(theme.themeMode(), row.mode) << row.stored;
    }
    await(theme.setThemeMode(M::Light));
    EXPECT_EQ(fields(uid).value(u"themeMode").toObject().value(u"stringValue").toString(),
              QStringLiteral("light"));
}

// The same nickname gets two answers: free for its signed-in owner, taken once nobody is signed
// in. A failed request must reach the caller as an exception, since either answer would be a
// guess.
TEST_F(AccountServicesTest, NicknameCheckAsksTheServerOnly)
{
    const QString uid = signUp(QStringLiteral("nick@example.com"));
    await(machine->session().users().createOnSignUp(uid, QStringLiteral("nick@example.com"),
                                                    QStringLiteral("행복한곰7")));
    const NicknameCheck &nicknames = machine->session().nicknames();
    // Signed in: the caller's own record does not count.
    EXPECT_FALSE(await(nicknames.isTaken(QStringLiteral("행복한곰7"))));
    machine->auth->signOut();
    // Before an account exists (sign-up's first step): taken, trimmed, exact in case.
    EXPECT_TRUE(await(nicknames.isTaken(QStringLiteral("  행복한곰7 "))));
    // One character differs from the stored name, so this answer shows that the check compares
    // whole names.
    EXPECT_FALSE(await(nicknames.isTaken(QStringLiteral("행복한곰8"))));

    // A server that is gone: the check fails instead of answering.
    cloud.server->stop();
    bool failed = false;
    // The exception from the awaited task arrives here. Only types derived from std::exception
    // count as the expected failure.
    try {
        await(nicknames.isTaken(QStringLiteral("행복한곰8")));
    } catch (const std::exception &) {
        failed = true;
    }
    EXPECT_TRUE(failed);
}

} // namespace
