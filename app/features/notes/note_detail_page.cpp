/*
 * Shows one note from a variant map and lets the user reply to it, recall it, open its links and
 * files, and view or save its pictures. The constructor reads the map once into members and builds
 * the widgets from them, so nothing here follows a later change of the note. Steps out of the
 * window, such as hiding it, opening a reply or ending the process, go through the callbacks in
 * m_reach, many of which are tested before use because they may be unset. Replying, recalling and
 * saving are coroutines that hold a QPointer to the page and check it after a wait before touching
 * members. A separate coroutine sends the recall request through the hub client and turns a
 * matching frame, a timeout or the client's end into one result.
 */
#include "app/features/notes/note_detail_page.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/picture_cache.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/chat/files/chat_file_download.h"
#include "app/features/home/notes/confirm_dialog.h"
#include "app/features/home/notes/note_rows.h"
#include "app/platform/desktop/desktop_shell.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_keys.h"

#include <QContextMenuEvent>
#include <QCoroSignal>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <memory>

namespace quillmere::app {

namespace {

const QString kRecallDone = QStringLiteral("recall_note_done");
const QString kRecallFailed = QStringLiteral("recall_note_failed");
// 64 MiB, that is 67,108,864 bytes. It bounds how much of a reply is handed to the image decoder
// for thumbnails and the preview, and it is also the downloader's size cap in saveImage.
constexpr qint64 kMaxPictureBytes = 64 * 1024 * 1024;

// A missing key, a null value, an empty string and a value that has no string form all end in the
// fallback, so callers need just one emptiness test. A number is converted: 5 comes back as "5".
QString textOf(const QVariantMap &map, const char *key, const QString &fallback = {})
{
    const QVariant v = map.value(QLatin1String(key));
    const QString text = v.isValid() && !v.isNull() ? v.toString() : QString();
    return text.isEmpty() ? fallback : text;
}

// The picture in the preview sheet: fitted, then zoomed between 0.8 and 2.5 times with the wheel and
// moved by dragging.
class ZoomPicture : public QWidget {
public:
    explicit ZoomPicture(QWidget *parent)
        : QWidget(parent)
    {
        setCursor(Qt::OpenHandCursor);
    }
    void setPicture(const QPixmap &picture)
    {
        // Zoom and pan are left as they are, so a picture that arrives after the user has already
        // turned the wheel appears at that zoom.
        m_picture = picture;
        update();
    }
    qreal zoom() const { return m_zoom; }
    void zoomBy(qreal factor)
    {
        // From 1, nine steps of 1.1 give about 2.36 and the tenth would give 2.59, so it stops at
        // 2.5. Downwards, two steps give about 0.83 and the third stops at 0.8.
        m_zoom = std::clamp(m_zoom * factor, 0.8, 2.5);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The black ground is painted before the null test, so the widget is plain black until a
        // picture is set, and stays so when loading fails.
        p.fillRect(rect(), Qt::black);
        if (m_picture.isNull())
            return;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The zoom multiplies the fitted size, not the picture's own size. A 1000x500 picture in a
        // 400x400 widget fits as 400x200; at zoom 1.5 it becomes 600x300.
        const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_zoom;
        // Centres the picture, then shifts it by the pan. In the same example the left edge is
        // (400 - 600) / 2 = -100 and the top is (400 - 300) / 2 = 50; what lies outside the widget
        // is clipped by the painter.
        const QRectF target(
            QPointF((width() - fitted.width()) / 2 + m_pan.x(), (height() - fitted.height()) / 2 + m_pan.y()),
            fitted);
        p.drawPixmap(target, m_picture, QRectF(m_picture.rect()));
    }
    // One wheel event is one step, however far the wheel turned. The two factors are inverses, so
    // a step in and a step out cancel unless the clamp cut one of them.
    void wheelEvent(QWheelEvent *event) override { zoomBy(event->angleDelta().y() > 0 ? 1.1 : 1 / 1.1); }
    // Remembers where the picture was grabbed, relative to the current pan, so a second drag goes
    // on from where the first ended. A press at (100, 80) with pan (20, 0) stores (80, 80); moving
    // to (130, 80) then gives pan (50, 0).
    void mousePressEvent(QMouseEvent *event) override { m_drag = event->position() - m_pan; }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (event->buttons() & Qt::LeftButton) {
            m_pan = event->position() - m_drag;
            update();
        }
    }

private:
    QPixmap m_picture;
    // Factor on top of the fitted size: 1 means the whole picture just fits.
    qreal m_zoom = 1;
    // Shift from the centred position in widget units. It is not scaled by the zoom, so zooming
    // leaves the picture's centre where it is.
    QPointF m_pan;
    QPointF m_drag;
};

// The text box: "복사" and "전체 선택" on a right click; links open through the page.
class NoteTextBox : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        // Takes the place of QTextBrowser's standard menu, so that menu's link entries do not
        // appear. exec() runs until the menu closes, which is why a menu on the stack is enough.
        QMenu menu(this);
        menu.addAction(QStringLiteral("복사"), this, [this] { copy(); });
        menu.addAction(QStringLiteral("전체 선택"), this, [this] { selectAll(); });
        menu.exec(event->globalPos());
    }
};

} // namespace

// Listens first, then sends, then waits on one relay that three events can fire: a matching
// answer, the client's destruction and the timeout. Which one it was shows in whether the optional
// got a value. NoAnswer after a written request does not tell whether the hub carried out the
// recall.
QCoro::Task<RecallAnswer> recallThroughHub(hub::HubClient *client, QString noteId, QString toUid,
                                           int timeoutMs)
{
    if (!client || !client->isConnected())
        co_return RecallAnswer::NoAnswer;
    // Empty until a matching frame arrives. It is shared with the frame handler, while the relay
    // lives in this coroutine's frame.
    auto answer = std::make_shared<std::optional<RecallAnswer>>();
    detail::SignalRelay relay;
    // The relay is the connection's context, so the handler is disconnected when the coroutine
    // ends. This is what makes capturing the relay by reference valid, and it means a late answer
    // is ignored.
    QObject::connect(client, &hub::HubClient::frameReceived, &relay,
                     [answer, noteId, &relay](const QVariantMap &frame) {
                         const QString type = frame.value(hub::keys::type).toString();
                         // Both the type and the note must match, so frames of other kinds, or
                         // answers to a recall of another note waiting on the same client, do not
                         // end this wait.
                         if ((type != kRecallDone && type != kRecallFailed)
                             || frame.value(hub::keys::noteId).toString() != noteId)
                             return;
                         *answer = type == kRecallDone ? RecallAnswer::Done : RecallAnswer::Failed;
                         Q_EMIT relay.fired();
                     });
    // Without this a client deleted during the wait would leave the caller waiting for the full
    // timeout. The client pointer is not used again after the wait.
    QObject::connect(client, &QObject::destroyed, &relay, &detail::SignalRelay::fired);
    // Tied to the relay, so the timer has no effect once the coroutine has finished with an
    // earlier answer.
    QTimer::singleShot(timeoutMs, &relay, &detail::SignalRelay::fired);
    const hub::HubClient::Sent sent = client->send({ { hub::keys::type, hub::frames::recallNote },
                                                     { hub::keys::noteId, noteId },
                                                     { hub::keys::toUid, toUid } });
    // A request that was not written can bring no answer, so this returns at once instead of
    // sitting out the timeout.
    if (sent != hub::HubClient::Sent::Written)
        co_return RecallAnswer::NoAnswer;
    co_await qCoro(&relay, &detail::SignalRelay::fired);
    // The optional is still empty after a timeout or the client's destruction, and that becomes
    // NoAnswer.
    co_return answer->value_or(RecallAnswer::NoAnswer);
}

NoteDetailPage::NoteDetailPage(QVariantMap note, bool isSent, NoteDetailReach reach, QWidget *parent)
    : QWidget(parent)
    , m_note(std::move(note))
    , m_isSent(isSent)
    , m_reach(std::move(reach))
    , m_network(new QNetworkAccessManager(this))
{
    // The parameters note and reach have been moved from by now; the body must read m_note and
    // m_reach.
    setObjectName(QStringLiteral("NoteDetailPage"));
    const Theme &t = AppTheme::current();
    // The counterpart is the receiver for a sent note and the sender for a received one. The full
    // name is kept here; the header label shows a shortened copy, while reply() passes on the
    // whole.
    m_name = textOf(m_note, m_isSent ? "toNickname" : "fromNickname", QStringLiteral("알 수 없음"));
    const QString picture = textOf(m_note, m_isSent ? "toProfile" : "fromProfile");
    m_content = textOf(m_note, "content");
    // Must come after m_content is set, because displayText() reads it. The spans divide the plain
    // text, with the HTML version used as the source of the anchors; their indexes later serve as
    // link targets.
    m_spans = noteTextSpans(displayText(), noteAnchors(textOf(m_note, "htmlContent")));
    // Anything but a variant list counts as no pictures. Entries without an address are dropped,
    // since there would be nothing to show.
    if (m_note.value(QStringLiteral("imageUrls")).typeId() == QMetaType::QVariantList)
        for (const QVariant &entry : m_note.value(QStringLiteral("imageUrls")).toList())
            if (const QString url = textOf(entry.toMap(), "url"); !url.isEmpty())
                m_images << url;
    if (m_note.value(QStringLiteral("files")).typeId() == QMetaType::QVariantList)
        for (const QVariant &entry : m_note.value(QStringLiteral("files")).toList()) {
            const QVariantMap file = entry.toMap();
            // Unlike a picture, a file without an address is kept: its row still shows the name,
            // and a click on it does nothing.
            m_files.append({ textOf(file, "name", QStringLiteral("첨부파일")), textOf(file, "url") });
        }

    // The header: the avatar, the name, the time and, sent, the recall.
    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    auto *avatar = new QLabel(header);
    avatar->setObjectName(QStringLiteral("avatar"));
    avatar->setFixedSize(38, 38);
    // Draws in 38-unit coordinates onto a pixmap of device pixels, so it stays sharp on scaled
    // screens: at a ratio of 1.5 the pixmap is 57 pixels wide. The 22-unit icon sits at (38 - 22)
    // / 2 = 8.
    const auto showPerson = [avatar, t] {
        QPixmap round(QSize(38, 38) * avatar->devicePixelRatioF());
        round.setDevicePixelRatio(avatar->devicePixelRatioF());
        round.fill(Qt::transparent);
        QPainter p(&round);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(t.container);
        p.drawEllipse(QRectF(0, 0, 38, 38));
        p.drawPixmap(QPointF(8, 8),
                     assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(22, 22),
                                 avatar->devicePixelRatioF(), t.mutedText));
        // The painter has to let go of the pixmap before the label takes it.
        p.end();
        avatar->setPixmap(round);
    };
    // Shown first, so there is a picture while the fetch runs and also when it fails or there is
    // no address.
    showPerson();
    // An empty address has an empty scheme and fails this test, so no request is made for it.
    if (const QUrl url(picture); url.scheme() == u"http" || url.scheme() == u"https") {
        QNetworkReply *replyFetch = m_network->get(QNetworkRequest(url));
        // The avatar is the context, so the handler cannot run on a deleted label. The reply is
        // released with deleteLater() because it is still emitting its signal here.
        connect(replyFetch, &QNetworkReply::finished, avatar, [replyFetch, avatar] {
            replyFetch->deleteLater();
            QPixmap source;
            if (replyFetch->error() != QNetworkReply::NoError
                || !source.loadFromData(replyFetch->read(8 * 1024 * 1024)))
                return; // the person icon stays
            avatar->setPixmap(components::roundPixmap(source.toImage(), 38, avatar->devicePixelRatioF()));
        });
    }
    headerRow->addWidget(avatar);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *name = new QLabel(header);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(AppTheme::font(t.body, QFont::Bold));
    // The width is measured with the label's own font, so the bold font must be set before this
    // line.
    name->setText(QFontMetrics(name->font()).elidedText(m_name, Qt::ElideRight, 300));
    auto *when = new QLabel((m_isSent ? QStringLiteral("보낸 시간") : QStringLiteral("받은 시간"))
                                + QStringLiteral(" · ") + timeText(),
                            header);
    when->setObjectName(QStringLiteral("time"));
    when->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    names->addWidget(name);
    names->addWidget(when);
    headerRow->addLayout(names, 1);
    // Only a sent note gets the button; for a received one m_recall stays null, which recall()
    // allows for.
    if (m_isSent) {
        m_recall = new QPushButton(QStringLiteral("쪽지 회수"), header);
        m_recall->setIcon(assetIcon(QStringLiteral("assets/icons/trash.svg"), Qt::white, QSize(16, 16)));
        m_recall->setCursor(Qt::PointingHandCursor);
        m_recall->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                               " border-radius: 8px; padding: 6px 10px; font-weight: 600; }")
                                    .arg(t.error.name()));
        connect(m_recall, &QPushButton::clicked, this, [this] { spawn(this, recall()); });
        headerRow->addWidget(m_recall);
    }

    // The text with its links.
    m_text = new NoteTextBox(this);
    m_text->setObjectName(QStringLiteral("noteText"));
    // Keeps the browser from following "#2" inside the document itself; anchorClicked is still
    // emitted, and the handler below decides what to open.
    m_text->setOpenLinks(false);
    m_text->setOpenExternalLinks(false);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_text->setStyleSheet(
        QStringLiteral("QTextBrowser { background: white; border: 1px solid %1; border-radius: 12px;"
                       " padding: 10px; color: #222; }")
            .arg(t.brandPaleBorder.name()));
    QString html;
    if (m_content.isEmpty()) {
        html = QStringLiteral("<span style=\"color:#9E9E9E\">") + displayText().toHtmlEscaped()
            + QStringLiteral("</span>");
    } else {
        // A link carries its span's index instead of its address, so the address never has to be
        // written into the HTML. Span 2 becomes href "#2", and a click on it looks up
        // m_spans.at(2).url.
        for (int i = 0; i < m_spans.size(); ++i) {
            const NoteTextSpan &s = m_spans.at(i);
            // Escape first, then turn line breaks into tags; the other way round the tags
            // themselves would be escaped and shown as text. Below, the colour and the text go
            // into one arg() call, so a "%2" typed in a note is not taken for a placeholder.
            const QString escaped = s.text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
            if (s.isLink())
                html += QStringLiteral("<a href=\"#%1\" style=\"color:%2; font-weight:bold; "
                                       "text-decoration:none\">%3</a>")
                            .arg(i)
                            .arg(t.chatAccent.name(), escaped);
            else
                html += escaped;
        }
    }
    // pre-wrap keeps runs of spaces that HTML would otherwise fold into one. The body is joined
    // with +, not arg(), so percent signs in the note stay as they are.
    m_text->setHtml(QStringLiteral("<div style=\"white-space: pre-wrap\">") + html
                    + QStringLiteral("</div>"));
    connect(m_text, &QTextBrowser::anchorClicked, this, [this](const QUrl &anchor) {
        // toInt() gives 0 for a fragment that is no number, so the range test alone is not enough;
        // the span must also be a link.
        const int at = anchor.fragment().toInt();
        if (at >= 0 && at < m_spans.size() && m_spans.at(at).isLink())
            openLink(QUrl(m_spans.at(at).url));
    });

    // The attachments: a row that opens and closes them, then the pictures and the files.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 14);
    column->setSpacing(10);
    column->addWidget(header);
    column->addWidget(m_text, 1);
    // Without pictures and files the row, the chevron and the attachment area are not created and
    // their pointers stay null.
    if (!m_images.isEmpty() || !m_files.isEmpty()) {
        auto *row = new QPushButton(this);
        row->setObjectName(QStringLiteral("attachmentRow"));
        row->setCursor(Qt::PointingHandCursor);
        row->setFlat(true);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(6, 4, 6, 4);
        auto *icon = new QLabel(row);
        icon->setPixmap(assetPixmap(QStringLiteral("assets/icons/attach.svg"), QSize(18, 18),
                                    devicePixelRatioF(), t.mutedText));
        rowLayout->addWidget(icon);
        rowLayout->addWidget(new QLabel(QStringLiteral("첨부파일"), row), 1);
        m_chevron = new QLabel(row);
        rowLayout->addWidget(m_chevron);
        // A push button takes its size hint from its own text and icon, not from a layout placed
        // in it, so the height for the labels is set by hand.
        row->setMinimumHeight(32);
        connect(row, &QPushButton::clicked, this, [this] { setAttachmentsExpanded(!m_expanded); });
        m_attachmentRow = row;
        column->addWidget(row);
        buildAttachments();
        column->addWidget(m_attachments);
        // Called even though m_expanded is already true, because it also gives the chevron its
        // first image.
        setAttachmentsExpanded(true);
    }

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto *replyButton = new QPushButton(QStringLiteral("답장 보내기"), this);
    replyButton->setObjectName(QStringLiteral("reply"));
    auto *closeButton = new QPushButton(QStringLiteral("닫기"), this);
    closeButton->setObjectName(QStringLiteral("close"));
    for (QPushButton *b : { replyButton, closeButton }) {
        b->setMinimumHeight(40);
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b, 1);
    }
    replyButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                       " font-weight: 600; }")
            .arg(t.brand.name()));
    closeButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                       " font-weight: 600; }")
            .arg(t.container.name(), t.onSurface.name()));
    connect(replyButton, &QPushButton::clicked, this, [this] { spawn(this, reply()); });
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (m_reach.exit)
            m_reach.exit(0);
    });
    column->addLayout(buttons);
}

NoteDetailPage::~NoteDetailPage() = default;

// Accepts a QDateTime, a number of milliseconds since the epoch, or a map with "seconds" and
// "nanoseconds". Other forms, a date written as a string among them, leave the time invalid and
// give an empty text.
QString NoteDetailPage::timeText() const
{
    const QVariant created = m_note.value(QStringLiteral("createdAt"));
    QDateTime time;
    if (created.typeId() == QMetaType::QDateTime)
        time = created.toDateTime();
    else if (created.canConvert<qint64>()
             && (created.typeId() == QMetaType::LongLong || created.typeId() == QMetaType::Int
                 || created.typeId() == QMetaType::Double || created.typeId() == QMetaType::ULongLong))
        time = QDateTime::fromMSecsSinceEpoch(created.toLongLong());
    else if (created.typeId() == QMetaType::QVariantMap) {
        const QVariantMap ts = created.toMap();
        // Seconds 1700000000 with nanoseconds 250000000 give 1700000000000 + 250 = 1700000000250
        // ms; the integer division drops what is below a millisecond. Missing nanoseconds count as
        // 0.
        if (ts.contains(QStringLiteral("seconds")))
            time = QDateTime::fromMSecsSinceEpoch(ts.value(QStringLiteral("seconds")).toLongLong() * 1000
                                                  + ts.value(QStringLiteral("nanoseconds")).toLongLong()
                                                      / 1'000'000);
    }
    // Formatted against the moment of the call. The header label takes the text once, in the
    // constructor, and does not follow the clock.
    return time.isValid() ? formatDetailTime(time, QDateTime::currentDateTime()) : QString();
}

QString NoteDetailPage::displayText() const
{
    // Just an empty text gets the placeholder; one made of spaces counts as content and is shown
    // as it is.
    return m_content.isEmpty() ? QStringLiteral("내용이 없습니다.") : m_content;
}

QString NoteDetailPage::myUid() const
{
    const QString given = textOf(m_note, "myUid");
    // The account named in the note goes before the one the process is signed in with, and the
    // result is empty when neither is known.
    return given.isEmpty() ? m_reach.signedInUid : given;
}

QString NoteDetailPage::replyTarget() const
{
    // The first key with a non-empty value wins, so "replyUid" overrides the other two. With none
    // of them the result is empty.
    for (const char *key : { "replyUid", "fromUid", "toUid" })
        if (const QString uid = textOf(m_note, key); !uid.isEmpty())
            return uid;
    return {};
}

// Fills m_attachments from m_images and m_files, so both lists must be complete first. The
// constructor calls it once; another call would create a second area and lose the pointer to the
// first.
void NoteDetailPage::buildAttachments()
{
    const Theme &t = AppTheme::current();
    m_attachments = new QWidget(this);
    m_attachments->setObjectName(QStringLiteral("attachments"));
    auto *column = new QVBoxLayout(m_attachments);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!m_images.isEmpty()) {
        auto *strip = new QScrollArea(m_attachments);
        strip->setFrameShape(QFrame::NoFrame);
        // The tiles are 74 high, which leaves 16 for the horizontal scroll bar when the strip is
        // wider than the window.
        strip->setFixedHeight(90);
        strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *row = new QWidget(strip);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        for (const QString &url : m_images) {
            auto *thumb = new QToolButton(row);
            thumb->setObjectName(QStringLiteral("thumbnail"));
            thumb->setFixedSize(74, 74);
            thumb->setIconSize(QSize(74, 74));
            thumb->setCursor(Qt::PointingHandCursor);
            thumb->setStyleSheet(
                QStringLiteral("QToolButton { border: none; border-radius: 8px; background: %1; }")
                    .arg(t.container.name()));
            // Stays as the tile's picture until the fetch succeeds, and for good when it fails or
            // the address is not http or https.
            thumb->setIcon(assetIcon(QStringLiteral("assets/icons/photo.svg"), t.mutedText, QSize(28, 28)));
            if (const QUrl address(url); address.scheme() == u"http" || address.scheme() == u"https") {
                QNetworkReply *fetch = m_network->get(QNetworkRequest(address));
                // The tile is the context, so a reply that finishes after the tile is gone touches
                // nothing.
                connect(fetch, &QNetworkReply::finished, thumb, [fetch, thumb] {
                    fetch->deleteLater();
                    QPixmap picture;
                    if (fetch->error() == QNetworkReply::NoError
                        && picture.loadFromData(fetch->read(kMaxPictureBytes)))
                        thumb->setIcon(QIcon(components::roundedCoverSquare(picture.toImage(), 74)));
                });
            }
            // The address is captured by value because the loop variable is a reference. The tile
            // can be clicked whether or not its thumbnail loaded.
            connect(thumb, &QToolButton::clicked, this, [this, url] { showImagePreview(url); });
            rowLayout->addWidget(thumb);
        }
        rowLayout->addStretch(1);
        strip->setWidget(row);
        strip->setWidgetResizable(true);
        column->addWidget(strip);
    }
    for (const auto &[fileName, url] : m_files) {
        auto *row = new QPushButton(m_attachments);
        row->setObjectName(QStringLiteral("fileRow"));
        row->setCursor(Qt::PointingHandCursor);
        row->setFlat(true);
        row->setMinimumHeight(34);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(6, 2, 6, 2);
        auto *icon = new QLabel(row);
        icon->setPixmap(assetPixmap(fileIconOf(fileName), QSize(18, 18), devicePixelRatioF(), t.mutedText));
        auto *label = new QLabel(row);
        label->setText(QFontMetrics(label->font()).elidedText(fileName, Qt::ElideRight, 320));
        auto *chevron = new QLabel(row);
        chevron->setPixmap(assetPixmap(QStringLiteral("assets/icons/chevron_right.svg"), QSize(16, 16),
                                       devicePixelRatioF(), t.mutedText));
        layout->addWidget(icon);
        layout->addWidget(label, 1);
        layout->addWidget(chevron);
        // The init captures copy both strings out of the structured binding, so the handler does
        // not depend on the list entry. The full file name is passed on, not the shortened label.
        connect(row, &QPushButton::clicked, this, [this, url = url, fileName = fileName] {
            if (!url.isEmpty() && m_reach.openFile)
                m_reach.openFile(url, fileName);
        });
        column->addWidget(row);
    }
}

// Works without attachments too: then just the flag changes. Otherwise the flag, the area's
// visibility and the chevron are changed together, so use this instead of setting m_expanded
// directly.
void NoteDetailPage::setAttachmentsExpanded(bool expanded)
{
    m_expanded = expanded;
    if (m_attachments)
        m_attachments->setVisible(expanded);
    if (m_chevron) {
        QPixmap arrow = assetPixmap(QStringLiteral("assets/icons/chevron_down.svg"), QSize(18, 18),
                                    devicePixelRatioF(), AppTheme::current().mutedText);
        // The asset points down, for closed; half a turn makes it point up, for open.
        if (expanded)
            arrow = arrow.transformed(QTransform().rotate(180));
        m_chevron->setPixmap(arrow);
    }
}

void NoteDetailPage::openLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    // The address comes from the note's content, so the check stands in front of both ways of
    // opening. A "file:" or "mailto:" address is logged and goes no further.
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        qDebug() << "note_detail: link not opened:" << url.toString();
        return;
    }
    // The host's own opener replaces the desktop's when it is set; the two are not tried one after
    // the other.
    const bool opened = m_reach.openUrl ? m_reach.openUrl(url) : QDesktopServices::openUrl(url);
    if (!opened)
        qDebug() << "note_detail: link could not be opened:" << url.toString();
}

void NoteDetailPage::notice(const QString &text, int ms)
{
    FloatingNotice::showNotice(this, text, ms);
    Q_EMIT noticeShown(text);
}

// Hides this window, asks the host for a reply window and waits. On success the process is told to
// end; on failure the window is shown again with a notice.
QCoro::Task<> NoteDetailPage::reply()
{
    // The page may be destroyed during the wait. After it, self has to be tested before any member
    // is used.
    QPointer<NoteDetailPage> self(this);
    // Both accounts travel in one string: "u1" replying to "u2" gives "u1|||u2". An unknown
    // account leaves its side empty.
    const QString uid = myUid() + QStringLiteral("|||") + replyTarget();
    const QString nickname = m_name;
    if (m_reach.hideWindow)
        m_reach.hideWindow();
    // Stays false when the host gave no function for opening windows, so that case takes the same
    // way back as a refusal.
    bool opened = false;
    if (m_reach.openNoteWindow)
        opened = co_await m_reach.openNoteWindow(uid, nickname);
    if (!self)
        co_return;
    if (opened) {
        if (m_reach.exit)
            m_reach.exit(0);
        co_return;
    }
    // The host did not open the reply's window: this window comes back and says so.
    if (m_reach.showWindow)
        m_reach.showWindow();
    notice(QStringLiteral("답장 창을 열 수 없습니다."), 4000);
}

// Confirms, checks that the note can be recalled, then waits for the answer. Done ends the process
// without a notice; the other results keep the window open and let the user try again.
QCoro::Task<> NoteDetailPage::recall()
{
    QPointer<NoteDetailPage> self(this);
    const bool yes
        = co_await ConfirmDialog::ask(this, QStringLiteral("쪽지 회수"),
                                      QStringLiteral("이 쪽지를 회수하시겠습니까?"), QStringLiteral("회수"));
    // The page can also go away while the question is open, so both conditions are tested before
    // m_note is read.
    if (!yes || !self)
        co_return;
    const QString noteId = textOf(m_note, "docId");
    const QString toUid = textOf(m_note, "toUid");
    // The request needs the note's id, the receiver and a way to send it; if one is missing, the
    // button is left enabled and nothing is sent.
    if (noteId.isEmpty() || toUid.isEmpty() || !m_reach.recall) {
        notice(QStringLiteral("회수할 수 없는 쪽지입니다"), 2000);
        co_return;
    }
    // Keeps a second click from sending another request while this one waits. The paths that leave
    // the window open must enable it again.
    if (m_recall)
        m_recall->setEnabled(false);
    const RecallAnswer answer = co_await m_reach.recall(noteId, toUid);
    if (!self)
        co_return;
    if (answer == RecallAnswer::Done) {
        if (m_reach.exit)
            m_reach.exit(0);
        co_return;
    }
    // Not recalled, or no word of it: the window stays.
    if (m_recall)
        m_recall->setEnabled(true);
    // A refusal and a silence get different texts, since after a silence the outcome is unknown.
    notice(answer == RecallAnswer::Failed ? QStringLiteral("쪽지를 회수하지 못했습니다.")
                                          : QStringLiteral("회수 응답이 없습니다. 다시 시도해 주세요."),
           4000);
}

void NoteDetailPage::showImagePreview(const QString &url)
{
    // Created without a parent; it is handed to the sheet below once its layout is complete.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("imagePreview"));
    content->setStyleSheet(QStringLiteral("#imagePreview { background: black; }"));
    auto *picture = new ZoomPicture(content);
    picture->setMinimumHeight(200);
    auto *close = new QToolButton(content);
    close->setObjectName(QStringLiteral("closePreview"));
    close->setText(QStringLiteral("×"));
    close->setStyleSheet(QStringLiteral("QToolButton { color: white; font-size: 22px; border: none; }"));
    auto *save = new QPushButton(QStringLiteral("저장하기"), content);
    save->setObjectName(QStringLiteral("savePicture"));
    save->setIcon(assetIcon(QStringLiteral("assets/icons/download.svg"), Qt::white, QSize(16, 16)));
    save->setStyleSheet(QStringLiteral("QPushButton { background: #111; color: white; border: 1px solid #444;"
                                       " border-radius: 8px; padding: 6px 12px; }"));
    auto *top = new QHBoxLayout;
    top->addStretch(1);
    top->addWidget(close);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(save);
    auto *column = new QVBoxLayout(content);
    column->addLayout(top);
    column->addWidget(picture, 1);
    column->addLayout(bottom);
    // The picture is fetched again at full size, because the thumbnail is only a 74-unit square
    // cut from it. With another scheme nothing is requested and the view stays black.
    if (const QUrl address(url); address.scheme() == u"http" || address.scheme() == u"https") {
        QNetworkReply *fetch = m_network->get(QNetworkRequest(address));
        // Bound to the picture widget: when that is destroyed before the reply finishes, the
        // handler does not run.
        connect(fetch, &QNetworkReply::finished, picture, [fetch, picture] {
            fetch->deleteLater();
            QPixmap loaded;
            if (fetch->error() == QNetworkReply::NoError
                && loaded.loadFromData(fetch->read(kMaxPictureBytes)))
                picture->setPicture(loaded);
        });
    }
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    sheet->setMaxExtent(0.75);
    // Makes the content nearly fill the sheet's share of the page: at a height of 800 this is 600
    // - 20 = 580.
    content->setMinimumHeight(int(height() * 0.75) - 20);
    connect(close, &QToolButton::clicked, sheet, [sheet] { sheet->finish(0); });
    // The save is started on the page, and saveImage() uses nothing of the sheet, so it does not
    // depend on the preview staying open.
    connect(save, &QPushButton::clicked, this, [this, url] { spawn(this, saveImage(url)); });
    components::SheetHost::of(this)->show(sheet);
}

// Takes the address by value because a coroutine copies its parameters into its frame; a reference
// could dangle after the first wait. Returns the saved path, or an empty string when the download
// fails while the page is still there.
QCoro::Task<QString> NoteDetailPage::saveImage(QString url)
{
    QPointer<NoteDetailPage> self(this);
    const QString folder = m_reach.saveFolder.isEmpty() ? chatDownloadFolder() : m_reach.saveFolder;
    ChatFileDownloadOptions options;
    options.maxBytes = kMaxPictureBytes;
    // The name says when by itself: no time stamp in front of it.
    options.stampName = false;
    // The chat downloads' rules: web addresses only, a size cap, a part file removed after a failure, and a
    // name already taken gets the next free one.
    ChatFileDownloader downloader(m_network, folder, options);
    // The name holds the current time in milliseconds since the epoch, so two saves rarely ask for
    // the same one. The downloader is a local of the coroutine and therefore lives through the
    // wait.
    const ChatFileDownloadResult result = co_await downloader.download(
        QStringLiteral("orvane_%1.jpg").arg(QDateTime::currentMSecsSinceEpoch()), QUrl(url));
    // With the page gone there is nobody to notify, so the path is handed back without signal,
    // notice or dialog.
    if (!self)
        co_return result.path;
    if (!result.ok()) {
        qDebug().noquote() << QStringLiteral("에러: ") + result.error;
        notice(QStringLiteral("저장 실패"), 4000);
        co_return QString();
    }
    // Emitted before the dialog is built, so listeners learn of the file without waiting for the
    // user to close it.
    Q_EMIT saved(result.path);
    // "저장 완료" with "폴더 열기" and "닫기"; the preview stays behind it.
    auto *dialog = new QDialog(window(), Qt::Dialog);
    dialog->setObjectName(QStringLiteral("savedDialog"));
    dialog->setWindowTitle(QStringLiteral("저장 완료"));
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(QStringLiteral("저장 완료"), dialog);
    title->setFont(AppTheme::font(AppTheme::current().titleMedium, QFont::DemiBold));
    auto *text = new QLabel(QStringLiteral("이미지가 저장되었습니다.\n") + result.path, dialog);
    text->setWordWrap(true);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *closeButton = new QPushButton(QStringLiteral("닫기"), dialog);
    auto *folderButton = new QPushButton(QStringLiteral("폴더 열기"), dialog);
    actions->addWidget(closeButton);
    actions->addWidget(folderButton);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addLayout(actions);
    connect(closeButton, &QPushButton::clicked, dialog, &QDialog::reject);
    DesktopShell *shell = m_reach.shell;
    const QString path = result.path;
    // Captures the shell and the path instead of the page, so the click does not reach into page
    // members. The shell is a plain pointer and must outlive the dialog; when it is null, the
    // button merely closes the dialog.
    connect(folderButton, &QPushButton::clicked, dialog, [dialog, shell, path] {
        dialog->accept();
        if (shell && !shell->showInFolder(path))
            qDebug() << "note_detail: the folder could not be shown";
    });
    // The dialog is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The wait runs on its own, so the path is returned without waiting for the dialog
    // to close.
    spawn(this, [](QDialog *d) -> QCoro::Task<> { co_await openAndWait(d); }(dialog));
    co_return result.path;
}

} // namespace quillmere::app
