/*
 * Turns the different origins of ID tokens into one Fetch function that yields an AccessToken. A
 * token source is watched through a QPointer and yields an empty token once gone; a plain
 * function's string is wrapped without an account.
 */
#include "cloud/net/tokens.h"

namespace quillmere::cloud {

namespace {

// Free coroutines that own everything they use: a provider may be gone before its token arrives.
QCoro::Task<AccessToken> fromPlain(QCoro::Task<QString> pending)
{
    QString token = co_await std::move(pending);
    co_return AccessToken { token, QString() };
}

QCoro::Task<AccessToken> fromSource(QPointer<TokenSource> source, bool forceRefresh)
{
    if (!source)
        co_return AccessToken {};
    AccessToken token = co_await source->accessToken(forceRefresh);
    co_return token;
}

QCoro::Task<AccessToken> noToken()
{
    co_return AccessToken {};
}

QCoro::Task<QString> tokenOnly(QCoro::Task<AccessToken> pending)
{
    const AccessToken token = co_await std::move(pending);
    co_return QString(token.token); // a copy: QCoro moves from lvalues it is given
}

} // namespace

TokenProvider::TokenProvider(TokenSource *source)
    : m_source(source)
    , m_followsAccounts(source != nullptr)
{
    // m_followsAccounts is fixed here and stays true after the source is gone, when m_source reads
    // null.
    if (source) {
        QPointer<TokenSource> guard(source);
        m_fetch = [guard](bool forceRefresh) { return fromSource(guard, forceRefresh); };
    }
}

TokenProvider::Fetch TokenProvider::plain(std::function<QCoro::Task<QString>()> fetch)
{
    // The refresh flag is dropped, as a plain function cannot be told to refresh; it is called
    // anew for each token.
    return [fetch = std::move(fetch)](bool) { return fromPlain(fetch()); };
}

QCoro::Task<AccessToken> TokenProvider::accessToken(bool forceRefresh) const
{
    if (!m_fetch)
        return noToken();
    return m_fetch(forceRefresh);
}

QCoro::Task<QString> TokenProvider::operator()() const
{
    return tokenOnly(accessToken(false));
}

// Empty for a plain function and once the source is gone.
QString TokenProvider::uid() const
{
    return m_source ? m_source->uid() : QString();
}

} // namespace quillmere::cloud
