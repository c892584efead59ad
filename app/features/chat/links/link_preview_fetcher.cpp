/*
 * Turns a link into a title, description and picture for a preview card, and remembers the outcome
 * per target. A cache miss in meta() starts run(), which awaits fetch(); that downloads the page
 * with get(), parses it with readLinkMetadata() and calls get() again for the picture it names.
 * get() puts the address of each request, redirects included, to the policy before sending it and
 * limits size and time. The members run as coroutines on objects that may be destroyed while they
 * are suspended, so they hold a QPointer to themselves and test it after waiting. The cache
 * announces a finished target through ready().
 */
#include "app/features/chat/links/link_preview_fetcher.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include "app/core/spawn.h"

#include <QCoroSignal>

namespace quillmere::app {

namespace {

// Carries one host lookup's answer to a coroutine.
class HostLookup : public QObject {
    Q_OBJECT
public:
    void start(const QString &host)
    {
        // Passing this as the context ties the callback to the object's lifetime: once the lookup
        // object is gone, the callback is not run.
        QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
            m_info = info;
            // Set before the signal, so whoever wakes on done() finds finished() true and the info
            // in place.
            m_done = true;
            Q_EMIT done();
        });
    }
    bool finished() const { return m_done; }
    const QHostInfo &info() const { return m_info; }

Q_SIGNALS:
    void done();

private:
    QHostInfo m_info;
    bool m_done = false;
};

bool webScheme(const QUrl &url)
{
    // QUrl keeps the scheme in lower case, so a link typed with HTTP also matches.
    return url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https");
}

// Replaces character references in a single pass over the input, so replaced text is not decoded
// again: &amp;lt; becomes &lt; and not <. Unknown names and unusable numbers stay as written. The
// result is also trimmed, with each run of white space reduced to one space.
QString decodeEntities(QString text)
{
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]+);"));
    QString out;
    qsizetype at = 0;
    auto it = entity.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(at, m.capturedStart() - at);
        const QString name = m.captured(1);
        QString replacement = m.captured();
        if (name.startsWith(u'#')) {
            bool ok = false;
            const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
            // For &#x41; the captured name is #x41, so two characters are skipped and 41 is read
            // in base 16, giving 65, the letter A. The decimal form &#65; skips only the # and
            // gives the same.
            const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
            // Zero, values beyond the Unicode range and the surrogate halves are not characters;
            // such a reference keeps its original text.
            if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF))
                replacement = QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
        } else {
            static const QHash<QString, QString> named { { QStringLiteral("amp"), QStringLiteral("&") },
                                                         { QStringLiteral("lt"), QStringLiteral("<") },
                                                         { QStringLiteral("gt"), QStringLiteral(">") },
                                                         { QStringLiteral("quot"), QStringLiteral("\"") },
                                                         { QStringLiteral("apos"), QStringLiteral("'") },
                                                         { QStringLiteral("nbsp"), QStringLiteral(" ") } };
            replacement = named.value(name.toLower(), replacement);
        }
        out += replacement;
        at = m.capturedEnd();
    }
    out += QStringView(text).mid(at);
    return out.simplified();
}

// The attributes of one tag, names in lower case.
QHash<QString, QString> attributesOf(const QString &tag)
{
    static const QRegularExpression attribute(
        QStringLiteral("([a-zA-Z_:][-a-zA-Z0-9_:.]*)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))"));
    QHash<QString, QString> attributes;
    auto it = attribute.globalMatch(tag);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // An unmatched group is null while an empty quoted value is only empty, so the null test
        // picks the alternative that matched, even for content="". If a name is repeated in the
        // tag, the last value wins.
        const QString value = !m.captured(2).isNull() ? m.captured(2)
            : !m.captured(3).isNull()                 ? m.captured(3)
                                                      : m.captured(4);
        attributes.insert(m.captured(1).toLower(), value);
    }
    return attributes;
}

QByteArray charsetOf(const QByteArray &contentType)
{
    static const QRegularExpression charset(QStringLiteral("charset\\s*=\\s*[\"']?([-a-zA-Z0-9_:.]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = charset.match(QString::fromLatin1(contentType));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
}

bool isHtml(const QByteArray &contentType)
{
    // Parameters and letter case are dropped first: "Text/HTML; charset=utf-8" is compared as
    // "text/html".
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type == "text/html" || type == "application/xhtml+xml";
}

} // namespace

// Tells whether the policy may let a request go to this address; a null address is refused. The
// answer combines Qt's own classification with a list of subnets, and an address matching either
// is refused.
bool isPublicAddress(const QHostAddress &address)
{
    if (address.isNull())
        return false;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (address.protocol() == QAbstractSocket::IPv6Protocol && mapped)
        return isPublicAddress(QHostAddress(v4));
    if (address.isLoopback() || address.isMulticast() || address.isLinkLocal()
        || address.isUniqueLocalUnicast() || address.isBroadcast())
        return false;
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return false;
    static const QList<QPair<QHostAddress, int>> refused = {
        QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("fe80::/10")),
        QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
        QHostAddress::parseSubnet(QStringLiteral("::/128")),
    };
    for (const auto &subnet : refused) {
        if (address.isInSubnet(subnet))
            return false;
    }
    return true;
}

// Decides whether a request may go to the URL. It refuses by scheme and by name first, then judges
// a literal address directly, and only looks up the host when it is a name. A failed or empty
// lookup counts as a refusal.
QCoro::Task<bool> LinkAddressPolicy::allows(QUrl url)
{
    if (!url.isValid() || !webScheme(url))
        co_return false;
    const QString host = url.host().toLower();
    if (host.isEmpty() || host == QStringLiteral("localhost") || host.endsWith(QStringLiteral(".localhost")))
        co_return false;
    QHostAddress literal;
    if (literal.setAddress(host))
        co_return isPublicAddress(literal);
    HostLookup lookup;
    lookup.start(host);
    // Waiting for a signal that has already been emitted would never resume, hence the check
    // first.
    if (!lookup.finished())
        co_await qCoro(&lookup, &HostLookup::done);
    const QList<QHostAddress> addresses = lookup.info().addresses();
    if (lookup.info().error() != QHostInfo::NoError || addresses.isEmpty())
        co_return false;
    // Every address the name gives: the connection may use any of them.
    for (const QHostAddress &address : addresses) {
        if (!isPublicAddress(address))
            co_return false;
    }
    co_return true;
}

// Extracts the preview data from the raw bytes of a page. The charset comes from the HTTP header,
// else from a meta tag, else it is UTF-8. pageUrl must be the address the page was finally served
// from, because relative links are resolved against it.
std::optional<LinkMetadata> readLinkMetadata(const QByteArray &html, const QByteArray &contentType,
                                             const QUrl &pageUrl)
{
    QByteArray charset = charsetOf(contentType);
    static const QRegularExpression metaTag(QStringLiteral("<meta\\b[^>]*>"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (charset.isEmpty()) {
        // The page's own word on its charset, read as ASCII first.
        const QString ascii = QString::fromLatin1(html.left(64 * 1024));
        // Latin-1 maps each byte to one character, so the ASCII tags can be found before the real
        // encoding is known. The loop stops at the first tag that yields a charset.
        auto it = metaTag.globalMatch(ascii);
        while (charset.isEmpty() && it.hasNext()) {
            const QHash<QString, QString> a = attributesOf(it.next().captured());
            if (a.contains(QStringLiteral("charset")))
                charset = a.value(QStringLiteral("charset")).trimmed().toLatin1();
            else if (a.value(QStringLiteral("http-equiv"))
                         .compare(QStringLiteral("content-type"), Qt::CaseInsensitive)
                     == 0)
                charset = charsetOf(a.value(QStringLiteral("content")).toLatin1());
        }
    }
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.constData());
    // A charset name that Qt does not know gives an invalid decoder; the page is then read as
    // UTF-8 rather than given up.
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString page = decoder.decode(html);

    QHash<QString, QString> named; // og:title, description, ...: the first of each wins
    auto it = metaTag.globalMatch(page);
    while (it.hasNext()) {
        const QHash<QString, QString> a = attributesOf(it.next().captured());
        const QString key = (a.contains(QStringLiteral("property")) ? a.value(QStringLiteral("property"))
                                                                    : a.value(QStringLiteral("name")))
                                .trimmed()
                                .toLower();
        // Tags without a content attribute are skipped and do not block a later one with the same
        // key. An empty content does take the key, and the fallbacks below then apply.
        if (!key.isEmpty() && a.contains(QStringLiteral("content")) && !named.contains(key))
            named.insert(key, decodeEntities(a.value(QStringLiteral("content"))));
    }
    // The lazy match ends at the first closing tag, and the dot option lets a title run over
    // several lines.
    static const QRegularExpression titleTag(QStringLiteral("<title\\b[^>]*>(.*?)</title\\s*>"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch title = titleTag.match(page);

    LinkMetadata meta;
    meta.title = named.value(QStringLiteral("og:title"));
    if (meta.title.isEmpty() && title.hasMatch())
        meta.title = decodeEntities(title.captured(1));
    meta.description = named.value(QStringLiteral("og:description"));
    if (meta.description.isEmpty())
        meta.description = named.value(QStringLiteral("description"));
    const QString image = named.value(QStringLiteral("og:image"));
    if (!image.isEmpty()) {
        // The image may be relative: /a.png on a page at /b/c resolves to /a.png on the same host.
        // Results that are not http or https, such as data: URLs, are dropped.
        const QUrl resolved = pageUrl.resolved(QUrl(image));
        if (webScheme(resolved))
            meta.image = resolved.toString();
    }
    const QString own = named.value(QStringLiteral("og:url"));
    const QUrl ownUrl = own.isEmpty() ? QUrl() : pageUrl.resolved(QUrl(own));
    // An empty QUrl has no scheme, so a missing og:url falls back to the page's address just as an
    // unusable one does.
    meta.url = webScheme(ownUrl) ? ownUrl.toString() : pageUrl.toString();
    // The address alone is not enough for a card, so it does not count here.
    if (meta.title.isEmpty() && meta.description.isEmpty() && meta.image.isEmpty())
        return std::nullopt;
    return meta;
}

LinkPreviewFetcher::LinkPreviewFetcher(QNetworkAccessManager *network, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_policy(std::make_unique<LinkAddressPolicy>())
{
}

LinkPreviewFetcher::~LinkPreviewFetcher() = default;

// The policy must not be null, since get() calls it without a check.
void LinkPreviewFetcher::setPolicy(std::unique_ptr<LinkAddressPolicy> policy)
{
    m_policy = std::move(policy);
}

// Downloads one page or picture, following redirects by hand, and gives nothing on refusal,
// time-out, a bad status or a wrong content type. The kind selects the size limit, the time limit
// and the accepted types.
QCoro::Task<std::optional<LinkPreviewFetcher::Body>> LinkPreviewFetcher::get(QUrl url, Kind kind)
{
    const QPointer<LinkPreviewFetcher> self(this);
    const bool page = kind == Kind::Page;
    const qint64 cap = page ? m_limits.pageBytes : m_limits.pictureBytes;
    const int timeoutMs = page ? m_limits.pageTimeoutMs : m_limits.pictureTimeoutMs;
    // The first request is hop 0, so a limit of 3 redirects would allow 4 requests.
    for (int hop = 0; hop <= m_limits.maxRedirects; ++hop) {
        // The policy sees every address before anything is sent to it.
        QUrl asked = url;
        const bool allowed = co_await m_policy->allows(std::move(asked));
        if (!self || !allowed)
            co_return std::nullopt;
        QNetworkRequest request(url);
        // If the network manager followed redirects itself, the new address would be contacted
        // without the policy having seen it.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(timeoutMs);
        if (page)
            request.setRawHeader("Accept", "text/html,application/xhtml+xml");
        ++m_requests;
        QNetworkReply *reply = m_network->get(request);
        // Bounds what the reply holds unread; the readyRead handler keeps draining it into data.
        reply->setReadBufferSize(256 * 1024);
        QByteArray data;
        bool tooLarge = false;
        bool timedOut = false;
        // The abort is queued so that it does not run inside the signal handler that asks for it.
        // Aborting makes the reply finish, which wakes the wait below.
        const auto stop
            = [reply] { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); };
        connect(reply, &QNetworkReply::readyRead, reply, [&, stop] {
            if (tooLarge)
                return;
            // Asking for one byte more than the limit tells a full body from an oversized one:
            // with a cap of 100, reaching 101 bytes sets tooLarge.
            data += reply->read(cap + 1 - data.size());
            if (data.size() > cap) {
                tooLarge = true;
                stop();
            }
        });
        // The whole exchange, not only the wait for each byte.
        QTimer deadline;
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, reply, [&, stop] {
            timedOut = true;
            stop();
        });
        deadline.start(timeoutMs);
        if (!reply->isFinished())
            co_await qCoro(reply, &QNetworkReply::finished);
        deadline.stop();
        // The handlers refer to local variables by reference, so they must be gone before those
        // leave scope. The reply can still be read below, because deleteLater waits for the event
        // loop and nothing is awaited before its last use.
        disconnect(reply, nullptr, reply, nullptr);
        reply->deleteLater();
        if (!self)
            co_return std::nullopt;
        if (!tooLarge && !timedOut)
            data += reply->read(cap + 1 - data.size());

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) {
            const QUrl to = url.resolved(reply->header(QNetworkRequest::LocationHeader).toUrl());
            if (!to.isValid() || !webScheme(to))
                co_return std::nullopt;
            // The next round starts with the policy check for this address, so a redirect gets no
            // exemption.
            url = to;
            continue;
        }
        const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // A request that never got an HTTP answer has status 0 and fails here too.
        if (timedOut || status < 200 || status > 299)
            co_return std::nullopt;
        if (page) {
            if (!isHtml(type))
                co_return std::nullopt;
            // A page longer than the limit is read as far as the limit: its head is what matters.
            if (tooLarge)
                data.truncate(cap);
            else if (reply->error() != QNetworkReply::NoError)
                co_return std::nullopt;
        } else if (tooLarge || reply->error() != QNetworkReply::NoError
                   || !type.trimmed().toLower().startsWith("image/")) {
            // A cut-off picture is of no use, so unlike a page it must arrive whole.
            co_return std::nullopt;
        }
        // The url is the one after all redirects, which readLinkMetadata() needs as its base.
        co_return Body { data, type, url };
    }
    // Reached when the redirects allowed are used up.
    co_return std::nullopt;
}

// Combines the page and its picture into one result. Without page metadata there is no preview,
// but a failure of the picture alone still leaves a card with text.
QCoro::Task<std::optional<LinkMetadata>> LinkPreviewFetcher::fetch(QUrl url)
{
    const QPointer<LinkPreviewFetcher> self(this);
    QUrl pageUrl = url;
    const std::optional<Body> page = co_await get(std::move(pageUrl), Kind::Page);
    if (!self || !page)
        co_return std::nullopt;
    std::optional<LinkMetadata> meta = readLinkMetadata(page->data, page->contentType, page->url);
    if (!meta || meta->image.isEmpty())
        co_return meta;
    QUrl pictureUrl(meta->image);
    // The picture address comes from the page, so it goes through get() and its policy checks like
    // any other.
    const std::optional<Body> picture = co_await get(std::move(pictureUrl), Kind::Picture);
    if (!self)
        co_return std::nullopt;
    if (picture)
        meta->picture = QImage::fromData(picture->data);
    // A picture that cannot be had leaves the card without one.
    if (meta->picture.isNull())
        meta->image.clear();
    co_return meta;
}

LinkPreviewCache::LinkPreviewCache(LinkPreviewFetcher *fetcher, QObject *parent)
    : QObject(parent)
    , m_fetcher(fetcher)
{
}

// Answers at once from what is known. With pending false the result is final, and an empty one
// means the target has no preview; with pending true a fetch has been started or is already under
// way, and ready() will name the target.
std::optional<LinkMetadata> LinkPreviewCache::meta(const QString &target, bool &pending)
{
    pending = false;
    // A stored empty result counts as an answer, so a failed target is not fetched again on every
    // call.
    if (const auto done = m_done.constFind(target); done != m_done.cend())
        return *done;
    pending = true;
    if (!m_pending.contains(target)) {
        // Marked before run() is called, because a QCoro task starts running at the call and
        // removes the mark when it ends. The mark also keeps repeated calls from starting a second
        // fetch.
        m_pending.insert(target);
        spawn(this, run(target));
    }
    return std::nullopt;
}

// The target is taken by value so that the coroutine keeps its own copy while suspended.
QCoro::Task<> LinkPreviewCache::run(QString target)
{
    const QPointer<LinkPreviewCache> self(this);
    std::optional<LinkMetadata> meta;
    try {
        QUrl address(target);
        meta = co_await m_fetcher->fetch(std::move(address));
    } catch (...) {
        // Any failure is no preview.
    }
    if (!self)
        co_return;
    // Both containers are updated before the signal, so a listener that calls meta() from its slot
    // gets the final answer.
    m_pending.remove(target);
    m_done.insert(target, meta);
    Q_EMIT ready(target);
}

} // namespace quillmere::app

#include "link_preview_fetcher.moc"
