/*
 * Downloads one picture, shows it with zoom, pan and quarter turns, and saves it to a folder. The
 * constructor starts loadImageSize, and its outcome moves m_state from Loading to Loaded or
 * Failed; the toolbar appears only on Loaded. Buttons, wheel, drag and double click all funnel
 * into setTransformation, which bounds m_transform before paintEvent uses it. m_transform is in
 * the coordinates of the fitted box from boxRect, not of the page, and holds no rotation, which
 * lives in m_quarterTurns. Saving downloads the address again and does not depend on the picture
 * on screen.
 */
#include "app/features/viewer/image_viewer_page.h"

#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryFile>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include <QCoroNetworkReply>

#include <cmath>
#include <filesystem>

namespace quillmere::app {

namespace viewer {

QSizeF fittedBox(const QSizeF &image, int quarterTurns, const QSizeF &area)
{
    // An empty side would lead to a division by zero below, so it gives an empty box.
    if (image.width() <= 0 || image.height() <= 0 || area.width() <= 0 || area.height() <= 0)
        return {};
    // Example: a 400×200 picture in an 800×600 area has r = 2, above 800/600 = 1.33, so the width
    // decides and the box is 800×400. After one quarter turn r = 0.5, the height decides and the
    // box is 300×600. Pictures smaller than the area are enlarged the same way.
    qreal r = image.width() / image.height();
    if (quarterTurns % 2 != 0)
        r = 1 / r;
    if (r < area.width() / area.height())
        return { r * area.height(), area.height() };
    return { area.width(), area.width() / r };
}

QSizeF drawnSize(const QSizeF &box, int quarterTurns)
{
    // The painter turns the rectangle after it is laid out, so a 300×600 box with one quarter turn
    // is drawn as 600×300.
    return quarterTurns % 2 != 0 ? box.transposed() : box;
}

qreal largestScale(const QTransform &t)
{
    // The lengths of the matrix rows give the scale even for a turned matrix: scaled by 2 and
    // turned by 90°, m11 is 0 and m12 is 2 in size, and the result is still 2.
    const qreal x = std::hypot(t.m11(), t.m12());
    const qreal y = std::hypot(t.m21(), t.m22());
    return std::max(x, y);
}

QString percentText(qreal scale)
{
    // A hair above the shown value so that 1.15 (1.1499999…) reads 115 %.
    return QString::number(int(std::floor(scale * 100 + 1e-6))) + u'%';
}

namespace {

bool validPercentEncoding(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != u'%')
            continue;
        // Two characters must follow the sign: "50%" and "%4" fail here, "%41" goes on to the
        // digit check. A text without "%" counts as valid.
        if (i + 2 >= text.size())
            return false;
        const auto hex = [](QChar c) { return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'); };
        if (!hex(text.at(i + 1)) || !hex(text.at(i + 2)))
            return false;
    }
    return true;
}

bool refusedName(const QString &name)
{
    // Both are directory entries, not file names.
    if (name == u"." || name == u"..")
        return true;
    return std::any_of(name.cbegin(), name.cend(),
                       [](QChar c) { return c.unicode() < 0x20 || c == u'\x7f'; });
}

// A name of at most 200 bytes of UTF-8, its extension kept.
QString bounded(const QString &name)
{
    if (name.toUtf8().size() <= 200)
        return name;
    // A name without a usable dot gets ".jpg" from splitName here: 250 letters "a" come back as
    // 196 of them plus ".jpg", 200 bytes in all.
    const NameParts parts = splitName(name);
    QString base = parts.base;
    // The limit is in UTF-8 bytes but the cut is in UTF-16 units, so the size is measured again
    // after each step. A surrogate pair is removed whole, as half of one is not a valid character.
    while (!base.isEmpty() && (base + parts.extension).toUtf8().size() > 200)
        base.chop(base.size() >= 2 && base.at(base.size() - 1).isLowSurrogate() ? 2 : 1);
    return base + (parts.extension.toUtf8().size() <= 40 ? parts.extension : QString());
}

} // namespace

QString savedFileName(const QUrl &url, qint64 nowMs)
{
    const QString fallback = QStringLiteral("image_") + QString::number(nowMs) + QStringLiteral(".jpg");
    // Kept encoded so that only real separators split the path; an encoded "%2F" inside the last
    // segment survives until the decoding below.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    if (encodedPath.isEmpty())
        return QStringLiteral("image.jpg");
    // Example: a last segment "photos%2Fcat.png" decodes to "photos/cat.png", and the cut below
    // leaves "cat.png". "100%2525.jpg" becomes "100%25.jpg" and then "100%.jpg", whereas
    // "50%25.png" stops at "50%.png", because "%.p" is no encoding.
    QString name = QUrl::fromPercentEncoding(encodedPath.section(u'/', -1).toUtf8());
    // The second decoding, only where it is one.
    if (validPercentEncoding(name))
        name = QUrl::fromPercentEncoding(name.toUtf8());
    // Must follow both decodings, since either can bring out a separator that would otherwise name
    // a subfolder.
    const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    if (cut >= 0)
        name = name.mid(cut + 1);
    // An address whose path ends in "/" has an empty last segment and lands here.
    if (name.isEmpty() || refusedName(name))
        return fallback;
    return bounded(name);
}

NameParts splitName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // "a.tar.gz" splits into "a.tar" and ".gz". ".hidden" has its only dot in front, so it stays
    // whole as the base and gets ".jpg".
    if (dot >= 1)
        return { name.left(dot), name.mid(dot) };
    return { name, QStringLiteral(".jpg") };
}

QString candidateName(const QString &name, int n)
{
    if (n == 0)
        return name;
    // "cat.png" gives "cat_2.png" for n = 2. A name without an extension gains one from n = 1 on:
    // "photo", then "photo_1.jpg".
    const NameParts parts = splitName(name);
    return parts.base + u'_' + QString::number(n) + parts.extension;
}

} // namespace viewer

namespace {

// The gap in pixels between the toolbar's lower edge and the page's.
constexpr int kToolbarBottom = 24;

bool webAddress(const QUrl &url)
{
    // A host is required as well, so file addresses and relative ones are refused.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

// The result of one GET under the download rules: a web address, redirects no less safe, at most
// kMaxImageBytes.
struct Fetched {
    // Stays 0 when no HTTP answer came. An HTTP failure such as 404 leaves error empty, so callers
    // must check the status as well.
    int status = 0;
    QByteArray body;
    QString error;
};

// The address is taken by value: the coroutine's frame then holds its own copy across the
// suspension.
QCoro::Task<Fetched> fetch(QNetworkAccessManager *network, QUrl url)
{
    Fetched out;
    if (!webAddress(url)) {
        out.error = QStringLiteral("not a web address");
        co_return out;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Limits the time without progress, in milliseconds, not the length of the whole download.
    request.setTransferTimeout(60000);
    QNetworkReply *reply = network->get(request);
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, &tooLarge](qint64 got, qint64 total) {
                         // Both numbers are needed: total stops a too large picture as soon as its
                         // size is announced, but is -1 when the server gives none, and then only
                         // the bytes received so far can tell. Exactly kMaxImageBytes still
                         // passes.
                         if (got > viewer::kMaxImageBytes || total > viewer::kMaxImageBytes) {
                             tooLarge = true;
                             // Aborting also finishes the reply, which resumes the await below.
                             reply->abort();
                         }
                     });
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // tooLarge is tested first, so the caller gets the size limit as the reason and not the text
    // of the aborted request. The address is checked again because redirects may have changed it.
    if (tooLarge)
        out.error = QStringLiteral("larger than %1 bytes").arg(viewer::kMaxImageBytes);
    else if (!webAddress(reply->url()))
        out.error = QStringLiteral("redirected to a non-web address");
    else if (reply->error() != QNetworkReply::NoError && out.status == 0)
        out.error = reply->errorString();
    else
        out.body = reply->readAll();
    co_return out;
}

// The dark translucent pill under the picture.
class Toolbar : public QWidget {
public:
    explicit Toolbar(QWidget *parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 20, 20, 200));
        // A radius of half the height makes both ends semicircles at any size.
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
};

} // namespace

// The address is parsed strictly, so a malformed one is invalid, is refused by fetch and ends in
// the Failed state.
ImageViewerPage::ImageViewerPage(QString imageUrl, std::unique_ptr<DesktopShell> shell, QString folder,
                                 QWidget *parent)
    : QWidget(parent)
    , m_url(QUrl(imageUrl, QUrl::StrictMode))
    , m_shell(std::move(shell))
    , m_folder(std::move(folder))
    , m_network(new QNetworkAccessManager(this))
{
    setObjectName(QStringLiteral("ImageViewerPage"));
    setWindowTitle(QStringLiteral("이미지 보기"));
    // Move events then arrive only while a mouse button is held, which is all that panning needs.
    setMouseTracking(false);

    m_message = new QLabel(QStringLiteral("이미지를 불러올 수 없습니다."), this);
    m_message->setObjectName(QStringLiteral("loadFailed"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setStyleSheet(QStringLiteral("color: white;"));
    m_message->hide();
    m_spinner = new Spinner(28, this);
    static_cast<Spinner *>(m_spinner)->setColor(Qt::white);

    m_toolbar = new Toolbar(this);
    m_toolbar->setObjectName(QStringLiteral("viewerToolbar"));
    auto *row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(14, 6, 14, 6);
    row->setSpacing(4);
    // Builds one toolbar button and appends it to the row, so the order of the calls is the order
    // on screen. The object name is the key that button() searches for.
    const auto tool = [this, row](const QString &name, const QString &icon, const QString &tip) {
        auto *b = new QToolButton(m_toolbar);
        b->setObjectName(name);
        b->setToolTip(tip);
        b->setCursor(Qt::PointingHandCursor);
        b->setIcon(assetIcon(icon, Qt::white, QSize(22, 22)));
        b->setIconSize(QSize(22, 22));
        b->setAutoRaise(true);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; border-radius: 16px; } "
                                        "QToolButton:hover { background: rgba(255,255,255,40); }"));
        row->addWidget(b);
        return b;
    };
    QToolButton *out = tool(QStringLiteral("zoomOut"), QStringLiteral("assets/icons/zoom_out.svg"),
                            QStringLiteral("축소"));
    m_percent = new QLabel(viewer::percentText(1.0), m_toolbar);
    m_percent->setObjectName(QStringLiteral("zoomPercent"));
    m_percent->setAlignment(Qt::AlignCenter);
    m_percent->setMinimumWidth(52);
    m_percent->setStyleSheet(QStringLiteral("color: white; font-weight: 600;"));
    row->addWidget(m_percent);
    QToolButton *in
        = tool(QStringLiteral("zoomIn"), QStringLiteral("assets/icons/zoom_in.svg"), QStringLiteral("확대"));
    auto *divider = new QWidget(m_toolbar);
    divider->setFixedSize(1, 22);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,90);"));
    row->addSpacing(4);
    row->addWidget(divider);
    row->addSpacing(4);
    QToolButton *reset = tool(QStringLiteral("resetZoom"), QStringLiteral("assets/icons/reset.svg"),
                              QStringLiteral("초기화"));
    QToolButton *turn = tool(QStringLiteral("rotate"), QStringLiteral("assets/icons/rotate_right.svg"),
                             QStringLiteral("회전"));
    QToolButton *save
        = tool(QStringLiteral("save"), QStringLiteral("assets/icons/download.svg"), QStringLiteral("저장"));
    connect(out, &QToolButton::clicked, this, &ImageViewerPage::zoomOut);
    connect(in, &QToolButton::clicked, this, &ImageViewerPage::zoomIn);
    connect(reset, &QToolButton::clicked, this, &ImageViewerPage::resetZoom);
    connect(turn, &QToolButton::clicked, this, &ImageViewerPage::rotate);
    connect(save, &QToolButton::clicked, this, [this] {
        // The page is passed as an argument rather than captured: arguments are copied into the
        // coroutine's frame, while the lambda object itself is gone once this statement ends. The
        // wrapper also drops the path that saveImage returns.
        spawn(this, [](ImageViewerPage *page) -> QCoro::Task<> { co_await page->saveImage(); }(this));
    });
    m_toolbar->hide();
    // Last, because the coroutine runs at once up to its first real suspension and uses the
    // spinner, message and toolbar. For a refused address it can reach Failed before the
    // constructor returns.
    spawn(this, loadImageSize());
}

// Defined here, where DesktopShell is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
ImageViewerPage::~ImageViewerPage() = default;

QToolButton *ImageViewerPage::button(const QString &name) const
{
    // Null when no button has that name.
    return m_toolbar->findChild<QToolButton *>(name);
}

QString ImageViewerPage::shownPercent() const
{
    return m_percent->text();
}

QCoro::Task<> ImageViewerPage::loadImageSize()
{
    // The page can be closed during the download, so no member is touched before this is checked.
    const QPointer<ImageViewerPage> self(this);
    const Fetched fetched = co_await fetch(m_network, m_url);
    if (!self)
        co_return;
    QImage image;
    // Any 2xx status will do for showing, while saveImage insists on 200.
    if (fetched.error.isEmpty() && fetched.status >= 200 && fetched.status < 300) {
        QBuffer buffer;
        buffer.setData(fetched.body);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // Applies the orientation stored in the file, so m_image and its size are already upright
        // and m_quarterTurns counts only the user's turns.
        reader.setAutoTransform(true);
        image = reader.read();
    }
    m_spinner->hide();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        m_state = State::Failed;
        m_message->show();
        m_message->setGeometry(rect());
    } else {
        m_image = std::move(image);
        m_state = State::Loaded;
        m_toolbar->show();
        placeToolbar();
    }
    update();
    // Emitted last, so receivers find the state, picture and toolbar already settled.
    Q_EMIT stateChanged(m_state);
}

QRectF ImageViewerPage::boxRect() const
{
    // Empty until the picture is loaded, which makes setTransformation hold any offset at 0 until
    // then.
    if (m_state != State::Loaded)
        return {};
    const QSizeF box = viewer::fittedBox(QSizeF(m_image.size()), m_quarterTurns, QSizeF(size()));
    return { (width() - box.width()) / 2, (height() - box.height()) / 2, box.width(), box.height() };
}

void ImageViewerPage::setTransformation(const QTransform &transform)
{
    // Scales from 1 to 10, and the zoomed box always covers its own place (panned within it).
    const qreal s = std::clamp(viewer::largestScale(transform), viewer::kMinScale, viewer::kMaxScale);
    const QRectF box = boxRect();
    qreal dx = transform.dx();
    qreal dy = transform.dy();
    // With a box 800 wide and s = 2 the picture is 1600 wide, so dx may run from -800 (right edges
    // meet) to 0 (left edges meet). At s = 1 both bounds are 0 and nothing can be panned. As s is
    // at least 1, the lower bound never exceeds the upper one, as std::clamp requires.
    dx = std::clamp(dx, box.width() * (1 - s), 0.0);
    dy = std::clamp(dy, box.height() * (1 - s), 0.0);
    m_transform = QTransform(s, 0, 0, s, dx, dy);
    onTransformationChanged();
    update();
}

void ImageViewerPage::onTransformationChanged()
{
    const qreal s = viewer::largestScale(m_transform);
    // Panning leaves the scale alone and so emits nothing. Changes of up to 0.01 are ignored too,
    // so m_scale can differ slightly from the scale in m_transform.
    if (std::abs(m_scale - s) > 0.01) {
        m_scale = s;
        m_percent->setText(viewer::percentText(m_scale));
        Q_EMIT scaleChanged(m_scale);
    }
}

void ImageViewerPage::setScale(qreal scale)
{
    // The new transformation has no offset: the box's top left corner stays put and an earlier pan
    // is lost.
    setTransformation(scale > 1 ? QTransform::fromScale(scale, scale) : QTransform());
}

void ImageViewerPage::zoomIn()
{
    // Steps of 50 percentage points, from 100 % to 150 % and so on; from 980 % the step ends at
    // 1000 %.
    setScale(std::min(m_scale + 0.5, viewer::kMaxScale));
}

void ImageViewerPage::zoomOut()
{
    setScale(std::max(m_scale - 0.5, viewer::kMinScale));
}

void ImageViewerPage::resetZoom()
{
    setTransformation(QTransform());
}

void ImageViewerPage::handleDoubleClick()
{
    // The margin above 1 makes a barely zoomed picture, say 103 %, count as fitted, so a double
    // click enlarges it instead of resetting it.
    setTransformation(m_scale > 1.05 ? QTransform() : QTransform::fromScale(2.5, 2.5));
}

void ImageViewerPage::rotate()
{
    // Kept from 0 to 3. Zoom and pan are reset because the turned picture has a box of other
    // proportions, for which the old offset has no meaning.
    m_quarterTurns = (m_quarterTurns + 1) % 4;
    setTransformation(QTransform());
}

void ImageViewerPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0x12, 0x12, 0x12));
    if (m_state != State::Loaded)
        return;
    // The steps below depend on their order: the clip is set in page coordinates, then the origin
    // moves to the box's corner, where m_transform applies, and only then to the box's centre for
    // the turn.
    const QRectF box = boxRect();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    // The zoom-and-pan view is the box: what is zoomed beyond it is cut off.
    p.setClipRect(box);
    p.translate(box.topLeft());
    // The second argument combines m_transform with the translation above; without it the box's
    // position in the page would be lost.
    p.setTransform(m_transform, true);
    // Turned about the box's centre, the drawn rectangle fills the box exactly.
    p.translate(box.width() / 2, box.height() / 2);
    p.rotate(90.0 * m_quarterTurns);
    const QSizeF drawn = viewer::drawnSize(box.size(), m_quarterTurns);
    p.drawImage(QRectF(-drawn.width() / 2, -drawn.height() / 2, drawn.width(), drawn.height()), m_image);
}

void ImageViewerPage::resizeEvent(QResizeEvent *)
{
    m_message->setGeometry(rect());
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    placeToolbar();
    // The box changes with the window, so the old offset is bounded anew: at scale 2, an offset of
    // -800 becomes -400 when the box shrinks from 800 to 400 wide.
    if (m_state == State::Loaded)
        setTransformation(m_transform);
}

void ImageViewerPage::placeToolbar()
{
    // Sized first, since the position is worked out from the width and height.
    m_toolbar->adjustSize();
    m_toolbar->move((width() - m_toolbar->width()) / 2, height() - kToolbarBottom - m_toolbar->height());
    m_toolbar->raise();
}

void ImageViewerPage::wheelEvent(QWheelEvent *event)
{
    if (m_state != State::Loaded)
        return;
    // A usual wheel notch is 120 units, so one notch up multiplies the scale by about 1.2 and one
    // down divides it by as much. The exponent makes equal movements up and down cancel out.
    const qreal factor = std::pow(1.0015, event->angleDelta().y());
    const qreal s = std::clamp(m_scale * factor, viewer::kMinScale, viewer::kMaxScale);
    // Divided by the matrix's own scale, not m_scale, which may lag behind it; the product then
    // has exactly the scale s. The tiny minimum rules out a division by zero.
    const qreal applied = s / std::max(viewer::largestScale(m_transform), 1e-9);
    // Zoomed about the point under the pointer.
    const QPointF at = event->position() - boxRect().topLeft();
    // Qt applies the factors from left to right: the current view, the pointer moved to the
    // origin, the scaling, the move back. With the pointer at 100 and a factor of 2, what was at
    // 100 stays and what was at 150 goes to 200. The bounds in setTransformation may still shift
    // the result near an edge.
    QTransform next = m_transform * QTransform::fromTranslate(-at.x(), -at.y())
        * QTransform::fromScale(applied, applied) * QTransform::fromTranslate(at.x(), at.y());
    setTransformation(next);
    event->accept();
}

void ImageViewerPage::mousePressEvent(QMouseEvent *event)
{
    // A set m_dragFrom means a drag is under way.
    if (event->button() == Qt::LeftButton)
        m_dragFrom = event->position();
}

void ImageViewerPage::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom || m_state != State::Loaded)
        return;
    const QPointF delta = event->position() - *m_dragFrom;
    // Moved on with each event, so every delta is a single step. A drag pushed past the edge
    // therefore pans back as soon as the pointer turns round.
    m_dragFrom = event->position();
    // Multiplied on the right, the movement is added after the scaling, so the picture follows the
    // pointer pixel for pixel at any zoom.
    setTransformation(m_transform * QTransform::fromTranslate(delta.x(), delta.y()));
}

void ImageViewerPage::mouseReleaseEvent(QMouseEvent *)
{
    m_dragFrom.reset();
}

void ImageViewerPage::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The base class is not called, and its version would treat the second click as a press; a
    // double click thus starts no drag.
    if (event->button() == Qt::LeftButton && m_state == State::Loaded)
        handleDoubleClick();
}

QCoro::Task<QString> ImageViewerPage::saveImage()
{
    const QPointer<ImageViewerPage> self(this);
    // Each later step runs only while failure is empty, and saved is set only once the file has
    // its final name.
    QString failure;
    QString saved;
    if (m_folder.isEmpty()) {
        failure = QStringLiteral("사용자 폴더를 찾을 수 없습니다.");
    } else if (!QDir().mkpath(m_folder)) {
        failure = QStringLiteral("폴더를 만들 수 없습니다: ") + m_folder;
    } else {
        const QDir dir(m_folder);
        const QString name = viewer::savedFileName(m_url, QDateTime::currentMSecsSinceEpoch());
        // The first free name, taken by creating it: a name another save holds is never written twice.
        QString path;
        for (int n = 0; n < 10000 && path.isEmpty() && failure.isEmpty(); ++n) {
            const QString candidate = dir.filePath(viewer::candidateName(name, n));
            QFile file(candidate);
            // NewOnly fails when the name exists, so testing and taking the name are one step,
            // even between two saves at once. The empty file left behind holds the name during the
            // download.
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                path = candidate;
            } else {
                // Tells a taken name, where the next number is tried, from a real error such as a
                // folder without write permission, which ends the search. A link to a missing
                // target does not "exist" but still occupies its name, hence the second test.
                const QFileInfo info(candidate);
                if (!info.exists() && !info.isSymLink())
                    failure = file.errorString();
            }
        }
        if (path.isEmpty() && failure.isEmpty())
            failure = QStringLiteral("no free name for ") + name;
        if (!path.isEmpty()) {
            // Fetched anew, so the file gets the bytes the server sends, not a re-encoded or
            // turned copy of m_image.
            const Fetched fetched = co_await fetch(m_network, m_url);
            if (!fetched.error.isEmpty())
                failure = fetched.error;
            else if (fetched.status != 200)
                failure = QStringLiteral("이미지 다운로드 실패 (%1)").arg(fetched.status);
            if (failure.isEmpty()) {
                // The body goes to a part file first and replaces the empty reservation only when whole.
                QTemporaryFile part(dir.filePath(QStringLiteral(".XXXXXX.part")));
                if (!part.open() || part.write(fetched.body) != fetched.body.size() || !part.flush()) {
                    failure = part.errorString();
                } else {
                    part.close();
                    std::error_code error;
                    // Replaces the reserved empty file in one step; QFile::rename would refuse
                    // because the target exists.
                    std::filesystem::rename(QFile::encodeName(part.fileName()).toStdString(),
                                            QFile::encodeName(path).toStdString(), error);
                    // After an error the part file still deletes itself at the end of this block.
                    // After a successful rename its old name is no longer its own, so the deletion
                    // is switched off.
                    if (error)
                        failure = QString::fromStdString(error.message());
                    else
                        part.setAutoRemove(false);
                }
            }
            // The reservation is removed on failure, so no empty file stays behind. path is set
            // only for a file created above, so no earlier file can be hit.
            if (failure.isEmpty())
                saved = path;
            else
                QFile::remove(path);
        }
    }
    // The notice, the dialog and the signal need the page; without it only the result is returned.
    if (!self)
        co_return saved;
    if (saved.isEmpty()) {
        FloatingNotice::showNotice(this, QStringLiteral("이미지 저장에 실패했습니다.\n") + failure, 3000);
    } else {
        showSaved(saved);
    }
    Q_EMIT saveEnded(saved, failure);
    co_return saved;
}

void ImageViewerPage::showSaved(const QString &path)
{
    const Theme &t = AppTheme::current();
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("SavedDialog"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("저장 완료"), card);
    title->setFont(AppTheme::font(t.body + 2, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    auto *text = new QLabel(QStringLiteral("이미지를 저장했습니다.\n\n") + path, card);
    text->setObjectName(QStringLiteral("savedText"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    column->addWidget(title);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("닫기"), card);
    close->setObjectName(QStringLiteral("close"));
    auto *open = new QPushButton(QStringLiteral("폴더 열기"), card);
    open->setObjectName(QStringLiteral("openFolder"));
    open->setIcon(assetIcon(QStringLiteral("assets/icons/folder.svg"), t.brand, QSize(18, 18)));
    for (QPushButton *b : { close, open }) {
        b->setCursor(Qt::PointingHandCursor);
        b->setFlat(true);
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; border: none; font-weight: 600; padding: 6px 10px; }")
                .arg(t.brand.name()));
        buttons->addWidget(b);
    }
    column->addLayout(buttons);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    // The handler keeps a plain pointer while the page owns the shell, so the page has to outlive
    // the dialog. The path is copied into the handler.
    DesktopShell *shell = m_shell.get();
    connect(open, &QPushButton::clicked, sheet, [sheet, shell, path] {
        // The file manager shows the folder with the file chosen.
        if (shell && !shell->showInFolder(path))
            qDebug() << "the file manager could not show" << path;
        // The dialog closes even when the folder could not be shown; that failure is only logged.
        sheet->finish(1);
    });
    components::SheetHost::of(this)->show(sheet);
}

} // namespace quillmere::app
