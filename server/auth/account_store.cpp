/*
 * Keeps accounts, refresh tokens and one-time codes in a SQLite database and answers whether a uid
 * still stands for a usable account. open() must succeed first: it starts libsodium, creates or
 * extends the tables and prepares the statements that the uid lookups reuse. Tokens and codes go
 * out as random text while their tables hold just a SHA-256 hash, so a presented secret is hashed
 * again to find its row. tokenState() answers from an in-memory cache, which the account writes
 * here and changes by other connections both invalidate.
 */
#include "server/auth/account_store.h"

#include <QDateTime>

#include <sodium.h>

namespace quillmere::server {

namespace {

// Each statement can run again on an existing database, so open() executes the whole text every
// time. No foreign keys tie tokens or codes to accounts, which is why remove() deletes from each
// table itself. refresh_tokens lacks last_used_s here; open() adds it, for new databases too.
constexpr const char kSchema[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS accounts(
  uid TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  photo_url TEXT NOT NULL DEFAULT '',
  password_hash BLOB NOT NULL,
  email_verified INTEGER NOT NULL DEFAULT 0,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  last_login_at_ms INTEGER NOT NULL DEFAULT 0,
  password_updated_at_ms INTEGER NOT NULL DEFAULT 0,
  valid_since_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  token_hash BLOB PRIMARY KEY,
  uid TEXT NOT NULL,
  auth_time_s INTEGER NOT NULL,
  created_at_s INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS refresh_tokens_by_uid ON refresh_tokens(uid);
CREATE TABLE IF NOT EXISTS deleted_accounts(
  uid TEXT PRIMARY KEY,
  deleted_at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS oob_codes(
  code_hash BLOB PRIMARY KEY,
  uid TEXT NOT NULL,
  email TEXT NOT NULL,
  request_type TEXT NOT NULL,
  expires_at_ms INTEGER NOT NULL);
)sql";

// The order is a contract: readAccount() reads these columns by position from 0 to 10, and
// bindAccount() binds the same fields as ?1 to ?11. A new column has to be added in all three
// places and in the SQL of insert() and update().
#define ACCOUNT_COLUMNS                                                                                      \
    "uid, email, display_name, photo_url, password_hash, email_verified, disabled, created_at_ms, "          \
    "last_login_at_ms, password_updated_at_ms, valid_since_ms"

// Gives the 32-byte lookup key for a token or code. It is unsalted on purpose of lookup: equal
// text must give equal bytes for the primary key match to work.
QByteArray secretHash(const QString &secret)
{
    const QByteArray utf8 = secret.toUtf8();
    QByteArray out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(utf8.constData()), quint64(utf8.size()));
    return out;
}

// Encodes the random bytes as URL-safe Base64 without padding, so the text can go into a link
// unescaped. 24 bytes give 32 characters, 32 bytes give 43.
QString randomToken(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Account readAccount(const Statement &s)
{
    Account a;
    a.uid = s.text(0);
    a.email = s.text(1);
    a.displayName = s.text(2);
    a.photoUrl = s.text(3);
    a.passwordHash = s.blob(4);
    a.emailVerified = s.integer(5) != 0;
    a.disabled = s.integer(6) != 0;
    a.createdAtMs = s.integer(7);
    a.lastLoginAtMs = s.integer(8);
    a.passwordUpdatedAtMs = s.integer(9);
    a.validSinceMs = s.integer(10);
    return a;
}

Statement &bindAccount(Statement &s, const Account &a)
{
    return s.bind(1, a.uid)
        .bind(2, a.email)
        .bind(3, a.displayName)
        .bind(4, a.photoUrl)
        .bind(5, a.passwordHash)
        .bind(6, qint64(a.emailVerified))
        .bind(7, qint64(a.disabled))
        .bind(8, a.createdAtMs)
        .bind(9, a.lastLoginAtMs)
        .bind(10, a.passwordUpdatedAtMs)
        .bind(11, a.validSinceMs);
}

} // namespace

bool AccountStore::open(const QString &path, QString *error)
{
    // A negative result means failure; 1 means the library was already initialised and is fine.
    // This comes before any hashing or random text is asked for.
    if (sodium_init() < 0) {
        if (error)
            *error = QStringLiteral("libsodium failed to initialise");
        return false;
    }
    // The tables must exist before the statements below are prepared, since SQLite resolves table
    // and column names at that point.
    if (!m_db.open(path, error) || !m_db.exec(kSchema, error))
        return false;
    // Files made before refresh tokens kept their last use: such a token counts from its creation.
    Statement columns(m_db.handle(),
                      "SELECT 1 FROM pragma_table_info('refresh_tokens') WHERE name = 'last_used_s'");
    // SQLite has no "ADD COLUMN IF NOT EXISTS", so a row from the query above is what shows that
    // the column is present. A NOT NULL column added this way needs a non-null default, hence the
    // 0 that useRefreshToken() allows for.
    if (!columns.step()
        && !m_db.exec("ALTER TABLE refresh_tokens ADD COLUMN last_used_s INTEGER NOT NULL DEFAULT 0", error))
        return false;
    // Every signed-in request asks these two (is the token's account still there and its token current),
    // so they are prepared once.
    m_byUid = Statement(m_db.handle(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE uid = ?1");
    m_wasDeleted = Statement(m_db.handle(), "SELECT 1 FROM deleted_accounts WHERE uid = ?1");
    m_dataVersion = Statement(m_db.handle(), "PRAGMA data_version");
    return m_byUid.valid() && m_wasDeleted.valid() && m_dataVersion.valid();
}

AccountStore::TokenState AccountStore::tokenState(const QString &uid)
{
    m_dataVersion.reset();
    const qint64 version = m_dataVersion.step() ? m_dataVersion.integer(0) : -1;
    m_dataVersion.reset();
    // data_version moves when another connection commits, but not for commits on this one; that is
    // why insert(), update() and remove() drop their uid by hand. A failed read gives -1 and
    // empties the cache on each call. Past 4096 entries the whole cache is dropped, which bounds
    // its memory.
    if (version != m_seenVersion || version < 0 || m_tokenStates.size() > 4096) {
        m_tokenStates.clear();
        m_seenVersion = version;
    }
    if (const auto it = m_tokenStates.constFind(uid); it != m_tokenStates.cend())
        return *it;
    TokenState state;
    if (const std::optional<Account> account = byUid(uid)) {
        state.exists = true;
        state.disabled = account->disabled;
        state.validSinceMs = account->validSinceMs;
    } else {
        state.deleted = wasDeleted(uid);
    }
    // Unknown uids are cached as well, so insert() must drop the entry or a new account would
    // still look absent.
    m_tokenStates.insert(uid, state);
    return state;
}

std::optional<Account> AccountStore::byUid(const QString &uid)
{
    m_byUid.reset();
    m_byUid.bind(1, uid);
    std::optional<Account> account;
    if (m_byUid.step())
        account = readAccount(m_byUid);
    // A statement left on a row would keep its read open and every later read on this connection in it.
    m_byUid.reset();
    return account;
}

std::optional<Account> AccountStore::byEmail(const QString &email)
{
    Statement s(m_db.handle(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE email = ?1");
    s.bind(1, email.toLower());
    if (!s.step())
        return std::nullopt;
    return readAccount(s);
}

bool AccountStore::insert(const Account &account)
{
    m_tokenStates.remove(account.uid);
    Statement s(m_db.handle(),
                "INSERT INTO accounts(" ACCOUNT_COLUMNS
                ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    Account a = account;
    a.email = a.email.toLower();
    bindAccount(s, a).step();
    // A uid or email already in the table breaks a constraint and gives false.
    return !s.failed();
}

bool AccountStore::update(const Account &account)
{
    m_tokenStates.remove(account.uid);
    Statement s(m_db.handle(),
                "UPDATE accounts SET email = ?2, display_name = ?3, photo_url = ?4, password_hash = ?5, "
                "email_verified = ?6, disabled = ?7, created_at_ms = ?8, last_login_at_ms = ?9, "
                "password_updated_at_ms = ?10, valid_since_ms = ?11 WHERE uid = ?1");
    Account a = account;
    a.email = a.email.toLower();
    bindAccount(s, a).step();
    // True means the statement ran without error, not that a row matched: an unknown uid changes
    // nothing and still returns true.
    return !s.failed();
}

bool AccountStore::remove(const QString &uid)
{
    // All or nothing: an account that stays keeps its tokens and codes.
    m_tokenStates.remove(uid);
    // IMMEDIATE takes the write lock at once, so a busy database is noticed here, before anything
    // has been deleted.
    if (!m_db.exec("BEGIN IMMEDIATE"))
        return false;
    Statement tokens(m_db.handle(), "DELETE FROM refresh_tokens WHERE uid = ?1");
    tokens.bind(1, uid).step();
    Statement codes(m_db.handle(), "DELETE FROM oob_codes WHERE uid = ?1");
    codes.bind(1, uid).step();
    Statement s(m_db.handle(), "DELETE FROM accounts WHERE uid = ?1");
    s.bind(1, uid).step();
    // This row outlives the account and lets tokenState() tell a deleted uid from one never seen.
    // REPLACE lets the same uid be removed twice, keeping the later time.
    Statement t(m_db.handle(), "INSERT OR REPLACE INTO deleted_accounts(uid, deleted_at_ms) VALUES(?1, ?2)");
    t.bind(1, uid).bind(2, QDateTime::currentMSecsSinceEpoch()).step();
    // The results are checked together, because a rollback undoes whatever did succeed. A failed
    // COMMIT can leave the transaction open, so it needs the ROLLBACK too.
    if (tokens.failed() || codes.failed() || s.failed() || t.failed() || !m_db.exec("COMMIT")) {
        m_db.exec("ROLLBACK");
        return false;
    }
    return true;
}

bool AccountStore::wasDeleted(const QString &uid)
{
    m_wasDeleted.reset();
    m_wasDeleted.bind(1, uid);
    const bool deleted = m_wasDeleted.step();
    m_wasDeleted.reset();
    return deleted;
}

// The returned text is the sole copy of the token, as the table gets its hash; an empty string
// means the insert failed. ?4 is used twice, so a new token's last use equals its creation time.
QString AccountStore::issueRefreshToken(const QString &uid, qint64 authTimeSeconds)
{
    const QString token = QStringLiteral("qmr1.") + randomToken(32);
    Statement s(m_db.handle(),
                "INSERT INTO refresh_tokens(token_hash, uid, auth_time_s, created_at_s, last_used_s) "
                "VALUES(?1, ?2, ?3, ?4, ?4)");
    s.bind(1, secretHash(token))
        .bind(2, uid)
        .bind(3, authTimeSeconds)
        .bind(4, QDateTime::currentSecsSinceEpoch())
        .step();
    return s.failed() ? QString() : token;
}

std::optional<RefreshGrant> AccountStore::useRefreshToken(const QString &token, qint64 maxIdleSeconds)
{
    const QByteArray hash = secretHash(token);
    Statement s(m_db.handle(),
                "SELECT uid, auth_time_s, created_at_s, max(last_used_s, created_at_s) FROM refresh_tokens "
                "WHERE token_hash = ?1");
    s.bind(1, hash);
    if (!s.step())
        return std::nullopt;
    RefreshGrant grant { s.text(0), s.integer(1), s.integer(2) };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The max() in the query covers a last_used_s of 0. With creation at 1000, no recorded use and
    // a limit of 500, the token still works at 1500 and is expired at 1501.
    if (now - s.integer(3) > maxIdleSeconds) {
        Statement d(m_db.handle(), "DELETE FROM refresh_tokens WHERE token_hash = ?1");
        d.bind(1, hash).step();
        // An expired token returns a marked grant, while an unknown one returns nullopt. As its
        // row is deleted here, a second try with it counts as unknown.
        grant.expired = true;
        return grant;
    }
    // Each use restarts the idle period, and the same token stays valid rather than being
    // replaced.
    Statement u(m_db.handle(), "UPDATE refresh_tokens SET last_used_s = ?2 WHERE token_hash = ?1");
    u.bind(1, hash).bind(2, now).step();
    return grant;
}

void AccountStore::revokeRefreshTokens(const QString &uid)
{
    Statement s(m_db.handle(), "DELETE FROM refresh_tokens WHERE uid = ?1");
    s.bind(1, uid).step();
}

QString AccountStore::issueOobCode(const OobCode &code)
{
    const QString text = randomToken(24);
    // Expired codes are cleared whenever a new one is issued, which keeps the table from growing
    // without a separate timer.
    Statement purge(m_db.handle(), "DELETE FROM oob_codes WHERE expires_at_ms < ?1");
    purge.bind(1, QDateTime::currentMSecsSinceEpoch()).step();
    Statement s(m_db.handle(),
                "INSERT INTO oob_codes(code_hash, uid, email, request_type, expires_at_ms) "
                "VALUES(?1, ?2, ?3, ?4, ?5)");
    s.bind(1, secretHash(text))
        .bind(2, code.uid)
        .bind(3, code.email)
        .bind(4, code.requestType)
        .bind(5, code.expiresAtMs)
        .step();
    return s.failed() ? QString() : text;
}

// Expiry is not checked here: the caller gets the stored time and has to compare it. With consume
// false the row stays, so a code can be inspected first and used up by a later call.
std::optional<OobCode> AccountStore::findOobCode(const QString &code, bool consume)
{
    const QByteArray hash = secretHash(code);
    Statement s(m_db.handle(),
                "SELECT uid, email, request_type, expires_at_ms FROM oob_codes WHERE code_hash = ?1");
    s.bind(1, hash);
    if (!s.step())
        return std::nullopt;
    OobCode out { s.text(0), s.text(1), s.text(2), s.integer(3) };
    if (consume) {
        Statement d(m_db.handle(), "DELETE FROM oob_codes WHERE code_hash = ?1");
        d.bind(1, hash).step();
    }
    return out;
}

QString AccountStore::newUid()
{
    // The array ends in a NUL, so "sizeof alphabet - 1" is 62 and the index runs from 0 to 61.
    // randombytes_uniform avoids the bias a plain modulo would bring.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString uid;
    for (int i = 0; i < 28; ++i)
        uid.append(QLatin1Char(alphabet[randombytes_uniform(sizeof alphabet - 1)]));
    return uid;
}

} // namespace quillmere::server
