#pragma once

#include <QString>

#include <functional>

#include <optional>

namespace quillmere::cloud {

// The signed-in session that every process of the OS user shares. Holds the refresh token, so it is
// written 0600 and its contents never go to any log.
struct Session {
    QString uid;
    QString email;
    QString displayName;
    bool emailVerified = false;
    QString refreshToken;
    QString idToken;
    qint64 idTokenExpiresAtMs = 0;

    friend bool operator==(const Session &, const Session &) = default;
};

class SessionFile {
public:
    // `nowMs` (epoch milliseconds, the wall clock when empty) tells a file that has settled from one
    // that was written a moment ago.
    explicit SessionFile(QString path, std::function<qint64()> nowMs = {});
    // ~/.config/Quillmere/session
    static QString defaultPath();

    const QString &path() const { return m_path; }
    // Nothing when the file is missing or unreadable (a damaged file counts as signed out). Read again
    // only when the file changed since the last read: every cloud request asks.
    std::optional<Session> read() const;
    // Atomic replace, owner-only permissions; false when the file cannot be written.
    bool write(const Session &session) const;
    void remove() const;

private:
    // What tells one version of the file from another without reading it.
    struct Stamp {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        friend bool operator==(const Stamp &, const Stamp &) = default;
    };
    std::optional<Session> parse() const;

    QString m_path;
    std::function<qint64()> m_nowMs;
    mutable std::optional<Stamp> m_readStamp;
    mutable std::optional<Session> m_readSession;
};

} // namespace quillmere::cloud
