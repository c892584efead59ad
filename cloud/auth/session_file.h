#pragma once

#include <QString>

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
    explicit SessionFile(QString path);
    // ~/.config/Quillmere/session
    static QString defaultPath();

    const QString &path() const { return m_path; }
    // Nothing when the file is missing or unreadable (a damaged file counts as signed out).
    std::optional<Session> read() const;
    // Atomic replace, owner-only permissions; false when the file cannot be written.
    bool write(const Session &session) const;
    void remove() const;

private:
    QString m_path;
};

} // namespace quillmere::cloud
