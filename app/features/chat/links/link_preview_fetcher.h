#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quillmere::app {

// What a linked page says about itself.
struct LinkMetadata {
    QString title;
    QString description;
    QString image; // absolute address of its picture, empty when none
    QString url; // the page's own address
    QImage picture; // the picture itself, when it could be fetched
};

// Which addresses a preview may be fetched from. The page of a link anyone can post must not reach into
// this machine or its network, so only public addresses of http(s) pages are allowed.
class LinkAddressPolicy {
public:
    virtual ~LinkAddressPolicy() = default;
    // Asked before every request: the page, every redirect and the picture.
    virtual QCoro::Task<bool> allows(QUrl url);
};

// Not loopback, private, link-local, unique-local, unspecified or multicast (an IPv4 address written as
// IPv6 counts as itself).
bool isPublicAddress(const QHostAddress &address);

struct LinkPreviewLimits {
    int pageTimeoutMs = 10000;
    qint64 pageBytes = 512 * 1024; // read no further than this into a page
    int pictureTimeoutMs = 10000;
    qint64 pictureBytes = 5 * 1024 * 1024; // a larger picture is left out
    int maxRedirects = 5;
};

// The title, description, picture and address a page names in its og: tags, its <title> and its
// description meta, read leniently; none when it names none of them. The text is decoded by the charset
// of the answer's Content-Type, else of the page's own meta, else as UTF-8.
std::optional<LinkMetadata> readLinkMetadata(const QByteArray &html, const QByteArray &contentType,
                                             const QUrl &pageUrl);

// Reads a link's page (and its picture) for a preview.
class LinkPreviewFetcher : public QObject {
    Q_OBJECT
public:
    explicit LinkPreviewFetcher(QNetworkAccessManager *network, QObject *parent = nullptr);
    ~LinkPreviewFetcher() override;

    void setPolicy(std::unique_ptr<LinkAddressPolicy> policy);
    void setLimits(const LinkPreviewLimits &limits) { m_limits = limits; }
    const LinkPreviewLimits &limits() const { return m_limits; }

    // None for any failure: an address the policy refuses, an error, a time-out, not HTML, nothing named.
    QCoro::Task<std::optional<LinkMetadata>> fetch(QUrl url);
    // Requests sent so far, redirects included.
    int requestCount() const { return m_requests; }

private:
    struct Body {
        QByteArray data;
        QByteArray contentType;
        QUrl url;
    };
    enum class Kind { Page, Picture };
    QCoro::Task<std::optional<Body>> get(QUrl url, Kind kind);

    QNetworkAccessManager *m_network;
    std::unique_ptr<LinkAddressPolicy> m_policy;
    LinkPreviewLimits m_limits;
    int m_requests = 0;
};

// A chat page's previews: each address is fetched once for the life of the page, whatever it gave, and
// every bubble that shows it shares the answer.
class LinkPreviewCache : public QObject {
    Q_OBJECT
public:
    explicit LinkPreviewCache(LinkPreviewFetcher *fetcher, QObject *parent = nullptr);

    // The preview of `target`; `pending` while it is being fetched. The first ask starts the fetch.
    std::optional<LinkMetadata> meta(const QString &target, bool &pending);

Q_SIGNALS:
    void ready(const QString &target);

private:
    QCoro::Task<> run(QString target);

    LinkPreviewFetcher *m_fetcher;
    QHash<QString, std::optional<LinkMetadata>> m_done;
    QSet<QString> m_pending;
};

} // namespace quillmere::app
