#pragma once

#include "server/store/sqlite.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmere::server {

// Copies the write-ahead log back into the database file on a thread and connection of its own, so a
// commit never waits for that copy and the database file's sync (SQLite's automatic checkpoint runs
// inside the commit that crosses its threshold, several milliseconds every few hundred commits). Only
// a log that keeps growing under a steady stream of writes, which a checkpoint beside the writer can
// never finish, is checkpointed by the writer itself again.
class WalCheckpointer {
public:
    // db: a connection of its own to the same file. Checkpoints start once the log has pages pages.
    WalCheckpointer(std::unique_ptr<Database> db, int pages);
    ~WalCheckpointer(); // finishes a checkpoint under way, then joins

    // Takes over the checkpoints of the writer's connection; call before the writer's first commit.
    void attach(Database &writer);

private:
    static int onCommit(void *self, sqlite3 *db, const char *schema, int pages);
    void run();

    std::unique_ptr<Database> m_db;
    int m_pages;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quillmere::server
