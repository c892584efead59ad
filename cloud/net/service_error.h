#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace quillmere::cloud {

// A failure of one of the cloud services with a short code ("wrong-password", "object-not-found",
// "unavailable", ...) and a human message in English. The documents, accounts and storage errors derive
// from it, so one catch handles any of them.
class ServiceError : public std::exception {
public:
    ServiceError(QString code, QString message)
        : m_code(std::move(code))
        , m_message(std::move(message))
        , m_what((m_code + QStringLiteral(": ") + m_message).toUtf8())
    {
    }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

} // namespace quillmere::cloud
