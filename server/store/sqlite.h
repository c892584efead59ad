#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere::server {

// A prepared statement; values are only ever bound, never spliced into SQL text.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool valid() const { return m_stmt != nullptr; }
    Statement &bind(int index, qint64 value);
    Statement &bind(int index, const QString &text);
    Statement &bind(int index, const QByteArray &blob);
    // True while a row is there; false at the end (check error() for failures).
    bool step();
    void reset();
    bool failed() const { return m_failed; }

    qint64 integer(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    bool isNull(int column) const;

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    bool m_failed = false;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    bool open(const QString &path, QString *error);
    void close();
    sqlite3 *handle() const { return m_db; }
    bool exec(const char *sql, QString *error = nullptr);
    // One statement without rows (BEGIN, COMMIT, SAVEPOINT ...), prepared on first use and kept: these run
    // several times per commit, and parsing them anew each time is a good part of a small commit's cost.
    bool run(const char *sql);
    QString lastError() const;

private:
    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, Statement> m_kept;
};

// BEGIN (deferred) ... COMMIT on a reader connection: every read inside sees one committed state.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database &db);
    ~ReadSnapshot();

private:
    Database &m_db;
};

} // namespace quillmere::server
