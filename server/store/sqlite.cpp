/*
 * Wraps the SQLite C API in objects that own its handles: a Statement finalizes its prepared
 * statement, a Database closes its connection, and a ReadSnapshot keeps a transaction open for its
 * scope. A caller opens a Database, prepares a Statement on its handle, binds values and calls
 * step() until it returns false, then asks failed() whether that was the end or an error.
 * Connections are opened without SQLite's own mutex, so two threads must not use one at the same
 * time.
 */
#include "server/store/sqlite.h"

#include <QDebug>

#include <mutex>

#include <sqlite3.h>

namespace quillmere::server {

Statement::Statement(sqlite3 *db, const char *sql)
    : m_db(db)
{
    // The persistent flag tells SQLite that the statement will be kept and reused for long. A
    // failed prepare does not throw: step() then returns false and failed() returns true.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK) {
        qWarning() << "sqlite prepare failed:" << sqlite3_errmsg(db) << sql;
        m_stmt = nullptr;
        m_failed = true;
    }
}

Statement::~Statement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

// The source gives up its handle, so exactly one of the two objects finalizes it.
Statement::Statement(Statement &&other) noexcept
    : m_db(other.m_db)
    , m_stmt(std::exchange(other.m_stmt, nullptr))
    , m_failed(other.m_failed)
{
}

Statement &Statement::operator=(Statement &&other) noexcept
{
    if (this != &other) {
        if (m_stmt)
            sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_failed = other.m_failed;
    }
    return *this;
}

Statement &Statement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

Statement &Statement::bind(int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is gone when this
    // returns. The length counts bytes, not characters: "é" is 2.
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind(int index, const QByteArray &blob)
{
    // A zero-length blob must still be a blob, never NULL, or comparisons with it fail.
    sqlite3_bind_blob(m_stmt, index, blob.isEmpty() ? "" : blob.constData(), int(blob.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

bool Statement::step()
{
    if (!m_stmt)
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // A busy database also ends up here once the timeout has run out.
    if (rc != SQLITE_DONE) {
        m_failed = true;
        qWarning() << "sqlite step failed:" << sqlite3_errmsg(m_db);
    }
    return false;
}

void Statement::reset()
{
    if (m_stmt) {
        // A reset alone would keep the old bindings, so they are set back to NULL as well. The
        // result of sqlite3_reset only repeats an error that step() has already recorded.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    // Forgets a failed step, but a statement that never prepared stays failed.
    m_failed = m_stmt == nullptr;
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

QString Statement::text(int column) const
{
    // The text must be fetched before its size, because fetching may convert the value to UTF-8
    // and change the byte count. NULL gives an empty string; isNull() tells the two apart.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

QByteArray Statement::blob(int column) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(m_stmt, column));
    return QByteArray(data, sqlite3_column_bytes(m_stmt, column));
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

Database::~Database()
{
    close();
}

bool Database::open(const QString &path, QString *error)
{
    // Without this every allocation inside SQLite takes one process-wide mutex to keep statistics nobody
    // reads, and the writer thread and the readers contend on it. It must precede the first open.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    const QByteArray file = path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the message, so the text is copied
        // before close() releases it.
        if (error)
            *error = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory");
        close();
        return false;
    }
    sqlite3_busy_timeout(m_db, 10000);
    return true;
}

void Database::close()
{
    // The kept statements belong to this connection and are finalized before it is closed.
    m_kept.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool Database::exec(const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : "unknown error");
        sqlite3_free(message);
        if (error)
            *error = text;
        qWarning() << "sqlite exec failed:" << text << sql;
        return false;
    }
    return true;
}

bool Database::run(const char *sql)
{
    auto it = m_kept.find(sql);
    // The key is the SQL text, not the pointer, so equal texts from different callers share one
    // statement.
    if (it == m_kept.end())
        it = m_kept.emplace(sql, Statement(m_db, sql)).first;
    Statement &statement = it->second;
    statement.reset();
    statement.step();
    return !statement.failed();
}

QString Database::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
}

ReadSnapshot::ReadSnapshot(Database &db)
    : m_db(db)
{
    // A deferred BEGIN reads nothing yet: the state is fixed by the first read, not here.
    // Snapshots on one connection must not nest, since SQLite refuses a BEGIN inside a
    // transaction.
    m_db.run("BEGIN");
}

ReadSnapshot::~ReadSnapshot()
{
    m_db.run("COMMIT");
}

} // namespace quillmere::server
