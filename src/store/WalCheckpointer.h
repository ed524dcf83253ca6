#pragma once

#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

// Copies a store's write-ahead log back into the database file on a thread of its own, so the
// GUI thread's saves never wait for the checkpoint's disk syncs. It uses its own connection to
// the file; the GUI connection turns its automatic checkpoints off only when this one is running.
class WalCheckpointer {
public:
    // Opens a second connection to `path`; isRunning() tells whether that worked.
    explicit WalCheckpointer(const QByteArray& path);
    // Finishes a checkpoint in progress, then closes the connection.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    bool isRunning() const { return m_db != nullptr; }
    // Asks for a checkpoint after a commit; requests made while one runs fold into the next.
    void request();

private:
    void run();

    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stopping = false;
    std::thread m_thread;
};
