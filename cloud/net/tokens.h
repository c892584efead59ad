#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <type_traits>

namespace quillmere::cloud {

// An ID token and the account it was issued to.
struct AccessToken {
    QString token; // empty: the request goes without an Authorization header
    QString uid; // empty: nobody is signed in, or the source tells no account
};

// What hands out ID tokens for an account that can change: the accounts client. The documents client
// follows authStateChanged to keep one account's data and writes away from the next.
class TokenSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The account the next token will belong to; empty when nobody is signed in.
    virtual QString uid() const = 0;
    // The current ID token, refreshed first when forced or close to expiry.
    virtual QCoro::Task<AccessToken> accessToken(bool forceRefresh) = 0;

Q_SIGNALS:
    // Every change of the signed-in account (uid empty: signed out).
    void authStateChanged(const QString &uid);
};

// The one way the cloud clients get their ID tokens: from a TokenSource (the accounts client), or from a
// plain function handing out a fixed token. Copies are cheap and stay valid after the source is gone
// (then they hand out no token).
class TokenProvider {
public:
    using Fetch = std::function<QCoro::Task<AccessToken>(bool forceRefresh)>;

    TokenProvider() = default;
    TokenProvider(std::nullptr_t) { }
    // A function without account: "[] () -> QCoro::Task<QString> { co_return token; }".
    template<typename F,
             std::enable_if_t<std::is_invocable_r_v<QCoro::Task<QString>,
                                                    F &> && !std::is_same_v<std::decay_t<F>, TokenProvider>,
                              int> = 0>
    TokenProvider(F fetch)
        : m_fetch(plain(std::function<QCoro::Task<QString>()>(std::move(fetch))))
    {
    }
    // A function that knows refreshes and accounts but no account changes.
    explicit TokenProvider(Fetch fetch)
        : m_fetch(std::move(fetch))
    {
    }
    explicit TokenProvider(TokenSource *source);

    explicit operator bool() const { return bool(m_fetch); }

    QCoro::Task<AccessToken> accessToken(bool forceRefresh = false) const;
    // The token alone, as the provider was called before it knew accounts.
    QCoro::Task<QString> operator()() const;

    // The source whose account changes callers may follow; null for a plain function.
    TokenSource *source() const { return m_source; }
    bool followsAccounts() const { return m_followsAccounts; }
    QString uid() const;

private:
    static Fetch plain(std::function<QCoro::Task<QString>()> fetch);

    Fetch m_fetch;
    QPointer<TokenSource> m_source;
    bool m_followsAccounts = false;
};

} // namespace quillmere::cloud
