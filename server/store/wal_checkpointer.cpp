#include "server/store/wal_checkpointer.h"

#include <sqlite3.h>

namespace quillmere::server {

namespace {

// A log this many times the threshold is not being caught up with beside the writer.
constexpr int kWriterTakesOverFactor = 4;

} // namespace

WalCheckpointer::WalCheckpointer(std::unique_ptr<Database> db, int pages)
    : m_db(std::move(db))
    , m_pages(std::max(1, pages))
{
    m_thread = std::thread(&WalCheckpointer::run, this);
}

WalCheckpointer::~WalCheckpointer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void WalCheckpointer::attach(Database &writer)
{
    // Replaces SQLite's automatic checkpoint on this connection.
    sqlite3_wal_hook(writer.handle(), &WalCheckpointer::onCommit, this);
}

int WalCheckpointer::onCommit(void *self, sqlite3 *db, const char *schema, int pages)
{
    auto *c = static_cast<WalCheckpointer *>(self);
    if (pages >= c->m_pages * kWriterTakesOverFactor) {
        // No commit of the writer's runs beside this one, so it finishes and the log starts over.
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages >= c->m_pages) {
        {
            std::lock_guard lock(c->m_mutex);
            c->m_due = true;
        }
        c->m_wake.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_due; });
            if (m_stopping)
                return;
            m_due = false;
        }
        // Passive: readers and the writer go on; what they still need stays in the log for the next one.
        sqlite3_wal_checkpoint_v2(m_db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

} // namespace quillmere::server
