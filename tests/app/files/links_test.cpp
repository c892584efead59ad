// Links in a bubble's text, and their previews: the reading of a page, the addresses a preview may come
// from, the fetch's limits against a server of the test's own, and one fetch per address per page.

#include "app/features/chat/links/link_preview_fetcher.h"
#include "app/features/chat/links/link_text.h"

#include "tests/app/files/test_http_server.h"
#include "tests/cloud/support/test_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace quillmere::app;
using quillmere::testing::changed;
using quillmere::testing::RawHttpServer;
using quillmere::testing::TestServerPolicy;
using quillmere::testing::waitFor;

namespace {

// Both helpers build the expected runs. A plain run has an empty target and is never coloured, so
// a mismatch in any of the three fields fails the comparison of whole lists.
LinkSpan plain(const QString &text)
{
    return LinkSpan { text, {}, false };
}
// Pass false for colored when the text stands in the user's own bubble; target is the address in
// full, which can differ from the text shown.
LinkSpan link(const QString &text, const QString &target, bool colored = true)
{
    return LinkSpan { text, target, colored };
}

// Runs one fetch to its end from ordinary test code. It returns nothing both when the fetch finds
// no metadata and when the wait runs out, but the second also records a test failure.
std::optional<LinkMetadata> fetchNow(LinkPreviewFetcher &fetcher, const QString &url)
{
    // The outer optional says whether the fetch has finished, the inner one whether it found
    // anything. With a single optional, a finished fetch without metadata would look like one
    // still running, and the wait below would last its full time.
    std::optional<std::optional<LinkMetadata>> result;
    // The lambda has a name because a coroutine reaches its captures through the lambda object. A
    // temporary would be gone after the first suspension, while the fetch still has to write to
    // result.
    auto run = [&]() -> QCoro::Task<> {
        QUrl address(url);
        result = co_await fetcher.fetch(std::move(address));
        // This comes after the assignment, so a condition checked again because of it already sees
        // the result.
        changed();
    };
    run();
    // Twenty seconds is ten times the page timeout set in the Limits test, so a fetch that ends by
    // its own timeout is still seen to finish here.
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 20000));
    return result.value_or(std::nullopt);
}

// Makes a square PNG whose size in bytes grows with its side. Noise hardly compresses: at side 200
// the pixels alone are 200 * 200 * 3 = 120,000 bytes, at side 8 only 192.
QByteArray pngOf(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    // Noise, so the file is about as large as the picture.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, QRandomGenerator::global()->generate());
    QByteArray bytes;
    // The buffer writes straight into bytes, which therefore has to outlive it and holds the
    // finished file once save returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// Checks how text is cut into runs, and which link of a text gets the preview.
TEST(LinkText, RunsAndTargets)
{
    struct Case {
        const char *label;
        QString text;
        // True for the user's own bubble, where links are found as usual but their spans are
        // expected with colored false.
        bool mine;
        QList<LinkSpan> spans;
    };
    const Case cases[] = {
        { "www.",
          QStringLiteral("see www.example.com now"),
          false,
          { plain(QStringLiteral("see ")),
            link(QStringLiteral("www.example.com"), QStringLiteral("https://www.example.com")),
            plain(QStringLiteral(" now")) } },
        { "a trailing comma",
          QStringLiteral("https://a.example/x, then"),
          false,
          { link(QStringLiteral("https://a.example/x,"), QStringLiteral("https://a.example/x,")),
            plain(QStringLiteral(" then")) } },
        { "capitals",
          QStringLiteral("HTTPS://A.EXAMPLE"),
          false,
          { link(QStringLiteral("HTTPS://A.EXAMPLE"), QStringLiteral("https://HTTPS://A.EXAMPLE")) } },
        { "two links, own bubble",
          QStringLiteral("http://a.example http://b.example"),
          true,
          { link(QStringLiteral("http://a.example"), QStringLiteral("http://a.example"), false),
            plain(QStringLiteral(" ")),
            link(QStringLiteral("http://b.example"), QStringLiteral("http://b.example"), false) } },
        { "Korean right after a URL",
          QStringLiteral("https://a.example/길입니다 좋아요"),
          false,
          { link(QStringLiteral("https://a.example/길입니다"), QStringLiteral("https://a.example/길입니다")),
            plain(QStringLiteral(" 좋아요")) } },
        { "no link", QStringLiteral("just text"), false, { plain(QStringLiteral("just text")) } },
        { "empty", QString(), false, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(buildLinkSpans(c.text, c.mine), c.spans);
    }
    // Of two links only the first is taken for the preview. The request keeps the text as typed
    // beside the completed address.
    EXPECT_EQ(buildLinkPreviewFromText(QStringLiteral("a www.one.example b https://two.example")),
              (LinkPreviewRequest { QStringLiteral("www.one.example"),
                                    QStringLiteral("https://www.one.example") }));
    EXPECT_FALSE(buildLinkPreviewFromText(QStringLiteral("no link here")).has_value());
}

TEST(LinkAddresses, OnlyPublicWebAddresses)
{
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        { "http://127.0.0.1/", false },
        { "http://[::1]/", false },
        { "http://[::ffff:127.0.0.1]/", false },
        { "http://localhost:8080/", false },
        { "http://LOCALHOST/", false },
        { "http://10.1.2.3/", false },
        { "http://172.16.0.1/", false },
        { "http://172.31.255.255/", false },
        { "http://192.168.1.1/", false },
        { "http://169.254.169.254/latest/meta-data/", false },
        { "http://[fe80::1]/", false },
        { "http://[fc00::1]/", false },
        { "http://0.0.0.0/", false },
        { "http://224.0.0.1/", false },
        { "ftp://93.184.216.34/", false },
        { "file:///etc/passwd", false },
        { "http://172.32.0.1/", true },
        { "https://93.184.216.34/page", true },
        { "http://[2606:2800:220:1:248:1893:25c8:1946]/", true },
    };
    // This is the policy as it comes, not the test server's one that the fetch tests below put in
    // its place.
    LinkAddressPolicy policy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // The answer comes from a coroutine, so QCoro::waitFor runs an event loop until it is
        // there. That needs the application object made in main.
        EXPECT_EQ(QCoro::waitFor(policy.allows(QUrl(QString::fromLatin1(c.url)))), c.allowed);
    }
}

TEST(LinkMetadataReading, OgTagsTitleDescriptionAndCharset)
{
    // The page's address has two uses: relative image addresses are resolved against it, and it
    // becomes the result's url when the page names none. The path /img/p.png starts at the root,
    // so the /a/ of the page drops out.
    const QUrl page(QStringLiteral("https://site.example/a/page.html"));
    struct Case {
        const char *label;
        QByteArray html;
        QByteArray contentType;
        // Empty when the page offers nothing to show, which is different from metadata with empty
        // fields.
        std::optional<LinkMetadata> expected;
    };
    // The first case has the og: title win although <title> comes earlier, and mixes double,
    // single and missing quotes with both attribute orders. The second expects names matched in
    // any case, runs of white space folded to one space, and &#xAC00; decoded to 가. The charset
    // pair spells é as the byte E9 in ISO-8859-1 and as C3 A9 in UTF-8; read by the page's own
    // charset, the latter would come out as two wrong characters. A file: image is dropped, and
    // with no title beside it nothing is left.
    const Case cases[] = {
        { "og: tags first",
          "<html><head><title>Plain</title><meta property=\"og:title\" content=\"OG &amp; more\">"
          "<meta content='Said here' property='og:description'><meta property=og:image content=/img/p.png>"
          "<meta property=\"og:url\" content=\"https://site.example/canonical\"></head></html>",
          "text/html",
          LinkMetadata { QStringLiteral("OG & more"),
                         QStringLiteral("Said here"),
                         QStringLiteral("https://site.example/img/p.png"),
                         QStringLiteral("https://site.example/canonical"),
                         {} } },
        { "<title> and the description meta",
          "<HTML><TITLE lang=ko>\n  여기   제목 &#xAC00;\n</TITLE><META NAME=\"Description\" "
          "CONTENT=\"설명\"></HTML>",
          "text/html; charset=utf-8",
          LinkMetadata { QStringLiteral("여기 제목 가"), QStringLiteral("설명"), {}, page.toString(), {} } },
        { "a charset of the page's own", "<meta charset=\"iso-8859-1\"><title>caf\xe9</title>", "text/html",
          LinkMetadata { QStringLiteral("café"), {}, {}, page.toString(), {} } },
        { "the header's charset wins", "<meta charset=\"iso-8859-1\"><title>caf\xc3\xa9</title>",
          "text/html; charset=UTF-8", LinkMetadata { QStringLiteral("café"), {}, {}, page.toString(), {} } },
        { "an image that is not a web address", "<meta property=\"og:image\" content=\"file:///etc/x.png\">",
          "text/html", std::nullopt },
        { "nothing named", "<html><body>hello</body></html>", "text/html", std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<LinkMetadata> meta = readLinkMetadata(c.html, c.contentType, page);
        // An assertion, not an expectation, because the lines below read both values. Past it, an
        // empty meta means that an empty one was expected.
        ASSERT_EQ(meta.has_value(), c.expected.has_value());
        if (!meta)
            continue;
        EXPECT_EQ(meta->title, c.expected->title);
        EXPECT_EQ(meta->description, c.expected->description);
        EXPECT_EQ(meta->image, c.expected->image);
        EXPECT_EQ(meta->url, c.expected->url);
    }
}

// Each test gets a new fixture, so routes, hit counts and limits never carry over. The fetcher is
// declared last because it takes the network manager's address, and so it is also destroyed first,
// while the manager and both servers still exist.
class LinkFetch : public ::testing::Test {
protected:
    // The default policy refuses loopback, where these servers listen, so the fetcher is given one
    // made for this server's port. The port can be read here because the members are built before
    // SetUp runs.
    void SetUp() override { fetcher.setPolicy(std::make_unique<TestServerPolicy>(server.port())); }
    RawHttpServer server;
    RawHttpServer elsewhere; // loopback, not allowed
    QNetworkAccessManager network;
    LinkPreviewFetcher fetcher { &network };
};

TEST_F(LinkFetch, RedirectsAndPicturesAreCheckedByThePolicy)
{
    // Far smaller than a real picture, and handlers that serve it hold their own copy.
    const QByteArray png = pngOf(8);
    server.route("/page", [&](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "text/html",
                              "<title>Page</title><meta property=\"og:image\" content=\""
                                  + server.url("/p.png").toUtf8() + "\">");
    });
    server.route("/p.png", [png](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });
    // The first address passes the policy and only the target of the redirect does not, so this
    // fails only if each hop is checked anew.
    server.route("/to-loopback", [&](QTcpSocket *s) {
        RawHttpServer::answer(s, 302, "text/plain", "",
                              "Location: " + elsewhere.url("/page").toUtf8() + "\r\n");
    });
    server.route("/picture-on-loopback", [&](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "text/html",
                              "<title>T</title><meta property=\"og:image\" content=\""
                                  + elsewhere.url("/p.png").toUtf8() + "\">");
    });
    // The forbidden server has a proper page and picture to give. Were the policy not asked, the
    // fetches below would succeed and show it, instead of failing for want of an answer.
    elsewhere.route(
        "/page", [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "text/html", "<title>inside</title>"); });
    elsewhere.route("/p.png", [png](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });

    const auto page = fetchNow(fetcher, server.url("/page"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title, QStringLiteral("Page"));
    // The size shows that the picture was fetched and decoded, not merely that its address was
    // read.
    EXPECT_EQ(page->picture.size(), QSize(8, 8));

    EXPECT_FALSE(fetchNow(fetcher, server.url("/to-loopback")).has_value());
    // A refused picture does not cost the page its preview: the metadata stays, with both the
    // image address and the picture empty.
    const auto noPicture = fetchNow(fetcher, server.url("/picture-on-loopback"));
    ASSERT_TRUE(noPicture);
    EXPECT_TRUE(noPicture->image.isEmpty());
    EXPECT_TRUE(noPicture->picture.isNull());
    // Zero hits show that the refusal comes before any request goes out. An answer fetched and
    // then thrown away would pass the checks above but not this one.
    EXPECT_EQ(elsewhere.hits("/page") + elsewhere.hits("/p.png"), 0);
}

TEST_F(LinkFetch, Limits)
{
    LinkPreviewLimits limits;
    // Long enough for a loaded machine to read the 600 KB pages below; the silent route waits it out once.
    limits.pageTimeoutMs = 2000;
    // Far below the 200 by 200 noise picture served further down, which is what makes that picture
    // too large.
    limits.pictureBytes = 2000;
    fetcher.setLimits(limits);
    QList<QTcpSocket *> held;
    // The request is taken and never answered, so only the page timeout can end this fetch.
    server.route("/silent", [&](QTcpSocket *s) { held << s; });
    // The head within the limit, the rest far past it.
    server.route("/long", [](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "text/html",
                              "<title>Long</title>" + QByteArray(600 * 1024, ' ')
                                  + "<meta name=description content=late>");
    });
    // The reverse of /long: the padding comes first, so the title lies past the point where
    // reading stops and no metadata is found.
    server.route("/late-title", [](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "text/html", QByteArray(600 * 1024, ' ') + "<title>Late</title>");
    });
    server.route("/json",
                 [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "application/json", "{\"title\":1}"); });
    // Builds a chain in which /hop0 leads to /hop1 and so on up to /hop5, which leads to /hop6.
    // The start therefore sets the number of redirects: six from /hop0, five from /hop1. The
    // handlers copy i because they run after the loop has ended.
    for (int i = 0; i < 6; ++i) {
        server.route("/hop" + QByteArray::number(i), [this, i](QTcpSocket *s) {
            RawHttpServer::answer(s, 302, "text/plain", "",
                                  "Location: " + server.url("/hop" + QByteArray::number(i + 1)).toUtf8()
                                      + "\r\n");
        });
    }
    server.route("/hop6",
                 [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "text/html", "<title>Hops</title>"); });
    const QByteArray big = pngOf(200);
    // Guards the last check of this test: a picture within the limit would be accepted, and the
    // failure would then point at the wrong place.
    ASSERT_GT(big.size(), 2000);
    server.route("/big-picture", [&](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "text/html",
                              "<title>B</title><meta property=\"og:image\" content=\"/big.png\">");
    });
    server.route("/big.png", [big](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", big); });

    EXPECT_FALSE(fetchNow(fetcher, server.url("/silent")).has_value());
    const auto longPage = fetchNow(fetcher, server.url("/long"));
    ASSERT_TRUE(longPage);
    // A page over the limit is cut, not refused. The title before the padding is kept, and the
    // description after it is never reached.
    EXPECT_EQ(longPage->title, QStringLiteral("Long"));
    EXPECT_EQ(longPage->description, QString());
    EXPECT_FALSE(fetchNow(fetcher, server.url("/late-title")).has_value());
    EXPECT_FALSE(fetchNow(fetcher, server.url("/json")).has_value());
    // Six redirects are one too many; five are followed.
    EXPECT_FALSE(fetchNow(fetcher, server.url("/hop0")).has_value());
    const auto five = fetchNow(fetcher, server.url("/hop1"));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->title, QStringLiteral("Hops"));
    // A picture over its limit ends like one refused by the policy: the page keeps its title and
    // loses both picture fields.
    const auto bigPicture = fetchNow(fetcher, server.url("/big-picture"));
    ASSERT_TRUE(bigPicture);
    EXPECT_TRUE(bigPicture->picture.isNull());
    EXPECT_TRUE(bigPicture->image.isEmpty());
}

TEST_F(LinkFetch, OneFetchPerAddressForThePage)
{
    server.route("/shared",
                 [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "text/html", "<title>Shared</title>"); });
    // The body has a usable title on purpose, so that only the status 500 can make this fetch a
    // failure.
    server.route("/broken",
                 [](QTcpSocket *s) { RawHttpServer::answer(s, 500, "text/html", "<title>Error</title>"); });
    LinkPreviewCache cache(&fetcher);
    QStringList ready;
    // The signal carries the target, and the wait below counts these entries, so a failed fetch
    // has to announce itself as well.
    QObject::connect(&cache, &LinkPreviewCache::ready, [&](const QString &target) {
        ready << target;
        changed();
    });
    const QString shared = server.url("/shared");
    const QString broken = server.url("/broken");
    // This loop never returns to the event loop, so no answer can arrive between the calls. All
    // ten bubbles ask while the first request is under way and have to share it. The flag starts
    // as false to show that meta sets it.
    for (int bubble = 0; bubble < 10; ++bubble) {
        bool pending = false;
        EXPECT_FALSE(cache.meta(shared, pending).has_value());
        EXPECT_TRUE(pending);
        cache.meta(broken, pending);
    }
    // Two signals for twenty calls: one for each address, however many bubbles asked.
    ASSERT_TRUE(waitFor([&] { return ready.size() == 2; }));
    for (int bubble = 0; bubble < 10; ++bubble) {
        // Starts as true this time, to show that meta clears the flag once the outcome is known.
        bool pending = true;
        const auto meta = cache.meta(shared, pending);
        EXPECT_FALSE(pending);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->title, QStringLiteral("Shared"));
        // A failure is kept too: no card, and no second try.
        EXPECT_FALSE(cache.meta(broken, pending).has_value());
        EXPECT_FALSE(pending);
    }
    // Counted after both loops, so a repeated request from either the waiting calls or the later
    // ones would show here.
    EXPECT_EQ(server.hits("/shared"), 1);
    EXPECT_EQ(server.hits("/broken"), 1);
}

// The application object has to exist before the tests run, since sockets, network replies and the
// waits all depend on its event loop.
int main(int argc, char **argv)
{
    // QImage decoding of pictures needs no display.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
