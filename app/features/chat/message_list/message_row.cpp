/*
 * Builds, lays out, paints and handles the mouse for one chat message row. The Bubble constructor
 * picks its parts from a RowView, and layoutFor stacks them and fixes the text's rectangle.
 * MessageRow::place calls layoutFor, then positions the child widgets and the rectangles that
 * paintEvent draws from, so placing has to come before painting. The row holds no hover or
 * highlight truth of its own: it reports the pointer to the RowHost, and refreshState reads the
 * host's ids back. Taps, menus, swipes and links also go out through the host.
 */
#include "app/features/chat/message_list/message_row.h"

#include "app/components/asset_image.h"
#include "app/components/emoji_text.h"
#include "app/components/picture_cache.h"
#include "app/components/theme.h"
#include "app/features/chat/message_list/bubble_paint.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

namespace quillmere::app::chat {

namespace {

// A received bubble starts at x = 12 + 36 + 8 = 56 whether or not its row shows the avatar, so the
// rows of one run line up.
constexpr int sidePad = 12;
constexpr int avatarSize = 36;
constexpr int avatarGap = 8;
constexpr int dayHeaderHeight = 44;
constexpr int nameHeight = 18;
constexpr int sideGap = 6;
constexpr int contentInsetH = 12;
constexpr int contentInsetV = 8;
constexpr int contentSpacing = 6;

// Both place, which measures the time, and paintEvent, which draws it, take the font from here;
// with two different fonts the text would not fit its rectangle.
QFont timeFont()
{
    return AppTheme::font(AppTheme::lightChatTheme().chatTime);
}

} // namespace

// ---- bubble

Bubble::Bubble(const RowView &view, RowHost *host, QWidget *parent)
    : QWidget(parent)
    , m_view(view)
    , m_host(host)
{
    const Theme &t = AppTheme::lightChatTheme();
    if (view.deleted) {
        // With this early return a deleted message gets no child parts and no text document:
        // layoutFor measures the notice and paintEvent draws it.
        m_deletedNotice = QStringLiteral("작성자에 의해 삭제된 글입니다");
        return;
    }
    if (view.hasReply) {
        QString body;
        QString thumbnail;
        bool fileIcon = false;
        // An empty reply map means the quote came inside the message text, so the preview parsed
        // from that text is shown. In a map, a picture without a URL falls through to the plain
        // preview text.
        if (!view.replyTo.isEmpty()) {
            const QString kind = textOf(view.replyTo, QStringLiteral("kind"));
            const QString image = textOf(view.replyTo, QStringLiteral("imageUrl"));
            if (kind == QStringLiteral("image") && !image.isEmpty()) {
                thumbnail = image;
                body = QStringLiteral("사진");
            } else if (kind == QStringLiteral("file")) {
                fileIcon = true;
                body = textOf(view.replyTo, QStringLiteral("fileName"));
                if (body.isEmpty())
                    body = QStringLiteral("파일");
            } else {
                body = replyPreviewText(view.replyTo);
            }
        } else {
            body = view.reply.preview;
        }
        m_reply = new ReplyBox(view.replyTitle, body, thumbnail, fileIcon, view.mine, host->images(), this);
        // The handler keeps a copy of the map because `view` is a reference to the caller's
        // object, which need not live until the tap.
        const QVariantMap replyTo = view.replyTo;
        connect(m_reply, &ReplyBox::tapped, this, [this, replyTo] {
            // Only a reply map with an id leads anywhere; the legacy form has none.
            if (!textOf(replyTo, QStringLiteral("id")).isEmpty())
                m_host->replyTapped(replyTo);
        });
    }
    // A picture wins over a file: a message that is both gets the ImageBox below, not a card. The
    // three branches exclude each other, so a bubble has a card, a text or a picture, with the
    // reply box above it if there is one.
    if (view.isFile && !view.hasImage) {
        m_file = new FileCard(view.fileName, view.uploading, view.sendFailed, host->fileState(view.id),
                              view.mine, this);
        connect(m_file, &FileCard::downloadClicked, this, [this] {
            if (!m_view.fileUrl.isEmpty())
                m_host->downloadTapped(m_view.fileName, m_view.id, m_view.fileUrl);
        });
        connect(m_file, &FileCard::openClicked, this, [this] { m_host->openFileTapped(m_view.id); });
        connect(m_file, &FileCard::openFolderClicked, this, [this] { m_host->openFolderTapped(m_view.id); });
    } else if (!view.hasImage) {
        const QString text = view.reply.displayText;
        // An empty text makes no document, so a bubble with a reply can consist of the quote
        // alone.
        if (!text.isEmpty()) {
            // The text's colour is in the text itself: the application's style sheet sets every widget's
            // colour, and a style sheet of the label's own would be parsed again for every row made.
            m_html = QStringLiteral("<span style=\"color: %1;\">%2</span>")
                         .arg((view.mine ? t.chatOnAccent : t.chatBubbleText).name(),
                              components::sizeEmoji(
                                  linkRichText(text, view.mine ? QString() : t.chatLink.name()),
                                  t.chatText * t.emojiScale));
            // A word longer than the line breaks where the line ends rather than run out of the bubble.
            m_textDocument = std::make_unique<QTextDocument>();
            m_textDocument->setUndoRedoEnabled(false);
            m_textDocument->setDefaultFont(AppTheme::font(t.chatText));
            QTextOption option = m_textDocument->defaultTextOption();
            option.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            m_textDocument->setDefaultTextOption(option);
            m_textDocument->setHtml(m_html);
            // The root frame's default margin would add to the bubble's own insets and make the
            // measured text larger than its lines. It is cleared after setHtml, because that call
            // replaces the whole content.
            QTextFrameFormat frame = m_textDocument->rootFrame()->frameFormat();
            frame.setMargin(0);
            m_textDocument->rootFrame()->setFrameFormat(frame);
            const QList<TextRun> runs = linkRuns(text);
            for (const TextRun &run : runs) {
                // Runs without a target are plain text. The first one with a target gets the
                // preview card, and the break below leaves later links without one.
                if (run.target.isEmpty())
                    continue;
                bool pending = false;
                const auto meta = host->linkPreview(run.target, pending);
                m_preview = new LinkPreviewCard(run.text, meta, pending, host->images(), this);
                // Copied for the handler, since `run` refers into a list that ends with this
                // block.
                const QString target = run.target;
                connect(m_preview, &LinkPreviewCard::tapped, this,
                        [this, target] { m_host->linkTapped(target); });
                break;
            }
        }
    } else {
        m_image = new ImageBox(view.localImagePath, view.imageUrl, view.uploading, host->images(), this);
        connect(m_image, &ImageBox::tapped, this, [this] { m_host->imageTapped(m_view.imageUrl); });
    }
}

// Works in two passes: the widest wish of the parts, capped at the content width, becomes `cw`;
// then the parts are stacked from the top at that width. With maxWidth 280 the content may take
// 280 - 24 = 256; a text whose ideal width is 100 gives a bubble 124 wide. It also sets
// m_textRect, which paintEvent and textView need.
QSize Bubble::layoutFor(int maxWidth)
{
    // A picture alone fills the bubble without insets. paintEvent tests the same condition to
    // leave out the bubble shape, so the two have to change together.
    const bool image = isImage() && !m_reply;
    const int insetH = image ? 0 : contentInsetH;
    const int insetV = image ? 0 : contentInsetV;
    // The floor of 40 keeps the text width positive however narrow the row is.
    const int maxContent = std::max(40, maxWidth - 2 * insetH);
    const Theme &t = AppTheme::lightChatTheme();
    int want = 0;
    if (!m_deletedNotice.isEmpty())
        want = QFontMetrics(AppTheme::font(t.chatText)).horizontalAdvance(m_deletedNotice) + 1;
    if (m_reply)
        want = std::max(want, m_reply->preferredWidth());
    if (m_textDocument) {
        // Laying the text out is most of a row's cost: once per width.
        if (m_idealFor != maxContent) {
            // idealWidth depends on the last layout, so the document is wrapped at the widest
            // allowed width first; the result is the width its longest line really uses. The 2
            // extra pixels keep rounding from wrapping that line again.
            m_textDocument->setTextWidth(maxContent);
            m_ideal = static_cast<int>(std::ceil(m_textDocument->idealWidth())) + 2;
            m_idealFor = maxContent;
            // The document now stands at maxContent rather than the final width, so the remembered
            // height no longer matches and has to be measured again below.
            m_textHeightFor = -1;
        }
        want = std::max(want, m_ideal);
    }
    // A card of height 0 takes part neither in the width nor in the stacking, so it leaves no gap.
    if (m_preview && m_preview->height() > 0)
        want = std::max(want, std::min(maxContent, 220));
    if (m_file)
        want = std::max(want, FileCard::cardWidth);
    if (m_image)
        want = std::max(want, ImageBox::boxSize().width());
    const int cw = std::min(want, maxContent);
    int y = insetV;
    // The gap goes before a part only when something already stands above it. After a reply box 40
    // high, y is 8 + 40 = 48 and the next part starts at 54; the first part stays at the inset.
    auto put = [&](QWidget *w, int h, int width) {
        if (y > insetV)
            y += contentSpacing;
        w->setGeometry(insetH, y, width, h);
        y += h;
    };
    if (!m_deletedNotice.isEmpty())
        y += QFontMetrics(AppTheme::font(t.chatText)).height();
    if (m_reply)
        put(m_reply, m_reply->height(), cw);
    if (m_textDocument) {
        // The final width can differ from the ideal one, for instance when a file card or reply
        // box is wider than the text, so the height has its own cache keyed by `cw`.
        if (m_textHeightFor != cw) {
            m_textDocument->setTextWidth(cw);
            m_textHeight = static_cast<int>(std::ceil(m_textDocument->size().height()));
            m_textHeightFor = cw;
        }
        if (y > insetV)
            y += contentSpacing;
        m_textRect = QRect(insetH, y, cw, m_textHeight);
        y += m_textHeight;
        if (m_text)
            m_text->setGeometry(m_textRect);
    }
    if (m_preview && m_preview->height() > 0)
        put(m_preview, m_preview->height(), cw);
    // A widget without a height-for-width rule answers -1, and then the card's size hint gives the
    // height.
    if (m_file)
        put(m_file,
            m_file->heightForWidth(std::min(cw, FileCard::cardWidth)) > 0
                ? m_file->heightForWidth(std::min(cw, FileCard::cardWidth))
                : m_file->sizeHint().height(),
            std::min(cw, FileCard::cardWidth));
    if (m_image)
        put(m_image, ImageBox::boxSize().height(), ImageBox::boxSize().width());
    return { cw + 2 * insetH, y + insetV };
}

void Bubble::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!(isImage() && !m_reply)) {
        if (m_view.mine)
            paintBubbleShape(p, rect(), t.chatAccent, std::nullopt);
        else
            paintBubbleShape(p, rect(), t.chatBubble, t.chatBubbleBorder);
    }
    if (!m_deletedNotice.isEmpty()) {
        p.setFont(AppTheme::font(t.chatText));
        QColor muted = m_view.mine ? t.chatOnAccent : t.mutedText;
        if (m_view.mine)
            muted.setAlphaF(0.75);
        p.setPen(muted);
        p.drawText(rect().adjusted(contentInsetH, contentInsetV, -contentInsetH, -contentInsetV),
                   Qt::AlignLeft | Qt::AlignVCenter, m_deletedNotice);
    }
    // Once textView has made m_text, that child draws the text; drawing the document here as well
    // would paint it twice.
    if (m_textDocument && !m_text && !m_textRect.isEmpty()) {
        // As the label would paint it: a painter of its own, the text's box as origin and clip.
        p.end();
        // The first painter is ended before this one begins, as a widget can have one active
        // painter at a time.
        QPainter text(this);
        text.translate(m_textRect.topLeft());
        const QRect box(QPoint(0, 0), m_textRect.size());
        text.setClipRect(box);
        // The lines have to break at the width layoutFor measured, or the text would not match the
        // height of its rectangle.
        m_textDocument->setTextWidth(m_textRect.width());
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = palette();
        context.clip = box;
        m_textDocument->documentLayout()->draw(&text, context);
    }
}

BubbleText::BubbleText(QTextDocument *document, QString html, QWidget *parent)
    : QTextBrowser(parent)
    , m_html(std::move(html))
{
    // A selectable view over the bubble's document, made to look exactly like the text the bubble
    // paints: no frame, no scroll bars, transparent background. The document stays the bubble's
    // property, as setDocument does not take it over.
    setObjectName(QStringLiteral("bubbleText"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With its own link opening off, the browser does not try to load a target as its next
    // document; anchorClicked still fires and is passed on as linkActivated.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // The bubble's own menu, not the text's.
    setContextMenuPolicy(Qt::NoContextMenu);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    // The view takes the document's own font and wrap mode, so that its lines break where
    // layoutFor measured them and the text does not shift when the view replaces the painted one.
    setFont(document->defaultFont());
    setDocument(document);
    setWordWrapMode(document->defaultTextOption().wrapMode());
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // A press on the text selects it without taking the keyboard from the editor.
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl &target) { Q_EMIT linkActivated(target.toString(QUrl::FullyEncoded)); });
}

void BubbleText::wheelEvent(QWheelEvent *event)
{
    // An ignored wheel event goes on to the parent, so the list still scrolls with the pointer
    // over a text.
    event->ignore();
}

// Left to QWidget, the view would be deleted as a child only after the members, the document among
// them, were gone. When no view was made the pointer is null and the delete does nothing.
Bubble::~Bubble()
{
    // The view shows the bubble's document: it goes first.
    delete m_text;
}

// Makes the text view on first need, so rows the pointer has not entered do without a browser
// widget. Returns null for a bubble without a text document, such as a file, a picture or a
// deleted message. The geometry comes from the last layoutFor, and later layouts move the view
// themselves.
BubbleText *Bubble::textView()
{
    if (m_text || !m_textDocument)
        return m_text;
    m_text = new BubbleText(m_textDocument.get(), m_html, this);
    connect(m_text, &BubbleText::linkActivated, this,
            [this](const QString &target) { m_host->linkTapped(target); });
    m_text->setGeometry(m_textRect);
    // A child created after its parent is on screen stays hidden until it is shown explicitly.
    m_text->show();
    return m_text;
}

void Bubble::enterEvent(QEnterEvent *event)
{
    // Before the pointer can press on the text: selecting it and following its links are the view's.
    textView();
    QWidget::enterEvent(event);
}

void Bubble::contextMenuEvent(QContextMenuEvent *event)
{
    m_host->menuRequested(m_view.message, event->globalPos());
    event->accept();
}

void Bubble::mousePressEvent(QMouseEvent *event)
{
    // Plain taps do nothing; a horizontal drag may be a swipe to reply.
    m_pressAt = event->position();
    m_pressMs = QDateTime::currentMSecsSinceEpoch();
    // Accepting the press keeps it from the row and makes the bubble receive the matching release,
    // where the drag is judged.
    event->accept();
}

// Turns a left-button drag into a swipe with a signed speed in pixels per second. A move of 60 to
// the right in 150 ms gives 400, the same to the left -400. A zero m_pressMs means that no press
// is waiting.
void Bubble::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || m_pressMs == 0)
        return;
    const QPointF moved = event->position() - m_pressAt;
    // At least 1 ms, so that a release within the same millisecond does not divide by zero.
    const qint64 ms = std::max<qint64>(1, QDateTime::currentMSecsSinceEpoch() - m_pressMs);
    m_pressMs = 0;
    // Moves under 12 pixels sideways and mostly vertical ones are no swipe: (10, 0) and (20, 30)
    // are both dropped.
    if (std::abs(moved.x()) < 12 || std::abs(moved.x()) < std::abs(moved.y()))
        return;
    m_host->swiped(m_view.message, m_view.mine, moved.x() * 1000.0 / static_cast<qreal>(ms));
}

// ---- row

MessageRow::MessageRow(RowView view, RowHost *host, QWidget *parent)
    : QWidget(parent)
    , m_view(std::move(view))
    , m_host(host)
{
    // A row has either an emoji label or a bubble, and the later methods test which one exists.
    // The optional children are made here once and for all; a change that would need other
    // children needs a new row.
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    const Theme &t = AppTheme::lightChatTheme();
    if (m_view.emojiOnly) {
        m_emoji = new QLabel(this);
        m_emoji->setObjectName(QStringLiteral("emojiText"));
        m_emoji->setFont(AppTheme::font(t.chatEmoji));
        m_emoji->setContextMenuPolicy(Qt::NoContextMenu);
        // The label shows a pixmap, which carries no text for a screen reader, so the text is
        // given as its accessible name.
        m_emoji->setAccessibleName(m_view.reply.displayText);
        m_emoji->setPixmap(
            textPixmap(m_view.reply.displayText, m_emoji->font(), t.chatBubbleText, devicePixelRatioF()));
    } else {
        m_bubble = new Bubble(m_view, host, this);
    }
    if (m_view.mine && !m_view.local && !m_view.emojiOnly && !m_view.deleted && !m_view.id.isEmpty()
        && !m_view.uploading) {
        m_delete = new QToolButton(this);
        m_delete->setObjectName(QStringLiteral("deleteButton"));
        m_delete->setToolTip(QStringLiteral("삭제"));
        m_delete->setAutoRaise(true);
        m_delete->setIcon(
            QIcon(cachedIcon(QStringLiteral("assets/icons/trash.svg"), QSize(16, 16), t.mutedText)));
        m_delete->setIconSize(QSize(16, 16));
        m_delete->setFixedSize(22, 22);
        m_delete->setCursor(Qt::PointingHandCursor);
        // Hidden until refreshState finds the row hovered. place leaves room for the button only
        // while it is visible.
        m_delete->hide();
        connect(m_delete, &QToolButton::clicked, this, [this] { m_host->deleteTapped(m_view.message); });
    }
    if (m_view.local && m_view.sendFailed) {
        m_sendState = new QLabel(QStringLiteral("전송 실패"), this);
        m_sendState->setObjectName(QStringLiteral("sendFailed"));
        m_sendState->setFont(AppTheme::font(t.chatTime, QFont::DemiBold));
        m_sendState->setStyleSheet(
            QStringLiteral("QLabel { color: %1; background: transparent; }").arg(t.error.name()));
        const auto choice = [&](const QString &name, const QString &text, const QColor &ink) {
            auto *button = new QToolButton(this);
            button->setObjectName(name);
            button->setText(text);
            button->setFont(AppTheme::font(t.chatTime, QFont::DemiBold));
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(
                QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3;"
                               " border-radius: 10px; padding: 2px 9px; }"
                               "QToolButton:hover { background: %4; }")
                    .arg(ink.name(), t.chatBubble.name(), t.chatBubbleBorder.name(), t.chatReplyBox.name()));
            return button;
        };
        // The two buttons and the failure label exist together, and place relies on it: a non-null
        // m_retry tells it that m_remove and m_sendState may be used.
        m_retry = choice(QStringLiteral("retrySend"), QStringLiteral("다시 보내기"), t.chatAccent);
        m_remove = choice(QStringLiteral("removeFailed"), QStringLiteral("삭제"), t.mutedText);
        connect(m_retry, &QToolButton::clicked, this, [this] { m_host->retrySendTapped(m_view.id); });
        connect(m_remove, &QToolButton::clicked, this, [this] { m_host->removeFailedTapped(m_view.id); });
    } else if (m_view.local && m_view.uploading && !m_view.isFile && !m_view.hasImage) {
        // A text sent again from its failed row, until its message comes.
        m_sendState = new QLabel(QStringLiteral("전송중..."), this);
        m_sendState->setObjectName(QStringLiteral("sending"));
        m_sendState->setFont(timeFont());
        m_sendState->setStyleSheet(
            QStringLiteral("QLabel { color: %1; background: transparent; }").arg(t.mutedText.name()));
    }
    // The avatar is drawn in the first row of another sender's run, so the other rows need not
    // listen. A change of its picture repaints just the avatar's rectangle, and paintEvent asks
    // the cache again.
    if (!m_view.avatarUrl.isEmpty() && !m_view.mine && m_view.run.starts) {
        m_host->images()->state(m_view.avatarUrl);
        connect(m_host->images(), &ChatImageCache::changed, this, [this](const QString &url) {
            if (url == m_view.avatarUrl)
                update(m_avatarRect);
        });
    }
    // Runs last because it looks at the children made above. A row made again while hovered or
    // highlighted thus takes up that state at once.
    refreshState();
}

void MessageRow::setMessage(const QVariantMap &message)
{
    // Row and bubble each hold their own RowView, so the new map goes to both; otherwise the
    // bubble's menu and swipes would still hand out the old message. The fields already worked out
    // for drawing stay as they are.
    m_view.message = message;
    if (m_bubble)
        m_bubble->setMessage(message);
}

bool MessageRow::hovered() const
{
    // Without the empty check, a row without an id would count as hovered whenever the host's
    // hovered id is empty too.
    return !m_view.id.isEmpty() && m_host->hoveredId() == m_view.id;
}

bool MessageRow::showsTime() const
{
    // A send state label takes the place of the time. Since the answer changes with hovering,
    // place has to run again after each hover change.
    return !m_view.emojiOnly && !m_sendState && !m_view.time.isEmpty() && (m_view.run.ends || hovered());
}

void MessageRow::refreshState()
{
    // The button's visibility is set before placeAgain, because place reads it to arrange the time
    // and the button.
    if (m_delete)
        m_delete->setVisible(hovered());
    const bool on = !m_view.id.isEmpty() && m_host->highlightedId() == m_view.id;
    setHighlighted(on, on ? m_host->highlightScale() : 1.0);
    placeAgain();
    update();
}

bool MessageRow::placeAgain()
{
    // The -1 makes resizeEvent place the row even at an unchanged width. The cached height is
    // kept: hovering, the time and the unread count stand beside the bubble and do not change the
    // row's height.
    m_placedWidth = -1;
    // A row not sized yet is placed when the list measures it: its first width is no width of the list.
    if (!testAttribute(Qt::WA_Resized) || width() <= 0)
        return false;
    place(width());
    return true;
}

// Tells whether `fresh` differs in nothing but the message map, the run's end and the unread
// count, by setting those three equal and comparing the rest. Unread going from 3 to 2 gives true
// and setMarks is enough; a changed nickname gives false.
bool MessageRow::takesMarksOf(const RowView &fresh) const
{
    RowView same = fresh;
    same.message = m_view.message;
    same.run.ends = m_view.run.ends;
    same.unread = m_view.unread;
    return same == m_view;
}

void MessageRow::setMarks(const RowView &fresh)
{
    // Only the marks beside the bubble change: what they covered and what they cover now is painted
    // again, not the bubble (a new message of the same run comes with this, and its row waits for it).
    const QRect bubble = m_contentRect;
    // The old rectangles are collected before placeAgain, which overwrites them. When the run goes
    // on, m_timeRect becomes empty, and only the old one gets the vanished time erased.
    QRegion dirty = QRegion(m_timeRect).united(m_unreadRect);
    m_view.run.ends = fresh.run.ends;
    m_view.unread = fresh.unread;
    setMessage(fresh.message);
    if (!placeAgain() || m_contentRect != bubble) {
        update();
        return;
    }
    dirty += m_timeRect;
    dirty += m_unreadRect;
    update(dirty);
}

// Emoji-only rows have no bubble and so no highlight. The effect is made at the first highlight
// and belongs to the bubble from setGraphicsEffect on.
void MessageRow::setHighlighted(bool on, qreal scale)
{
    if (!m_bubble)
        return;
    if (on && !m_effect) {
        m_effect = new HighlightEffect(m_bubble);
        m_bubble->setGraphicsEffect(m_effect);
    }
    if (!m_effect)
        return;
    if (on != m_highlightOn) {
        m_highlightOn = on;
        if (m_glow)
            m_glow->stop();
        auto *glow = new QVariantAnimation(this);
        m_glow = glow;
        // Starting from the present glow avoids a jump when the highlight turns during a fade:
        // switched off at 0.4, it fades from 0.4 to 0.
        glow->setStartValue(m_effect->glow());
        glow->setEndValue(on ? 1.0 : 0.0);
        glow->setDuration(250);
        connect(glow, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            if (m_effect)
                m_effect->setGlow(v.toDouble());
        });
        // After the fade-out the effect is taken off, so the bubble paints directly again.
        // m_highlightOn is checked so that a highlight switched on meanwhile keeps it.
        connect(glow, &QVariantAnimation::finished, this, [this, on] {
            if (!on && m_bubble && m_effect && !m_highlightOn) {
                m_bubble->setGraphicsEffect(nullptr); // deletes the effect
                m_effect = nullptr;
            }
        });
        glow->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // The scale moves apart from the glow, since the host may change it while the highlight stays
    // on. Here too the new animation starts from the scale reached so far.
    if (m_effect && !qFuzzyCompare(m_effect->scale(), scale)) {
        if (m_scale)
            m_scale->stop();
        auto *animation = new QVariantAnimation(this);
        m_scale = animation;
        animation->setStartValue(m_effect->scale());
        animation->setEndValue(scale);
        animation->setDuration(180);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            if (m_effect)
                m_effect->setScale(v.toDouble());
        });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

int MessageRow::heightForWidth(int width) const
{
    if (width != m_cachedWidth) {
        // Measuring really places the children, for the width asked about. If the row then gets
        // another width, say 400 after a measure at 500, m_placedWidth differs and resizeEvent
        // places it again.
        m_cachedHeight = const_cast<MessageRow *>(this)->place(width);
        m_cachedWidth = width;
    }
    return m_cachedHeight;
}

QSize MessageRow::sizeHint() const
{
    // Before the row has a width, 400 stands in for it.
    const int w = width() > 0 ? width() : 400;
    return { w, heightForWidth(w) };
}

// Works down the row with `y` and returns the height. A received message that starts a run under a
// day header has its avatar at y = 44 + 8 = 52 and its bubble at 52 + 20 = 72; with a bubble 33
// high the height is 105 + 2 = 107. Rectangles left empty are parts that paintEvent skips.
int MessageRow::place(int width)
{
    const Theme &t = AppTheme::lightChatTheme();
    int y = 0;
    m_dayRect = {};
    if (m_view.dayHeader) {
        m_dayRect = QRect(0, 0, width, dayHeaderHeight);
        y = dayHeaderHeight;
    }
    y += m_view.run.starts ? 8 : 2;
    const int maxBubble = std::max(80, static_cast<int>(width * 0.7));
    QSize content;
    if (m_bubble)
        content = m_bubble->layoutFor(maxBubble);
    else if (m_emoji)
        content = m_emoji->sizeHint().boundedTo(QSize(maxBubble, 10000));
    const QFontMetrics tm(timeFont());
    const int timeWidth = m_view.time.isEmpty() ? 0 : tm.horizontalAdvance(m_view.time) + 2;
    m_timeRect = {};
    m_unreadRect = {};
    m_avatarRect = {};
    m_nameRect = {};
    if (!m_view.mine) {
        const int x = sidePad + avatarSize + avatarGap;
        if (m_view.run.starts) {
            m_avatarRect = QRect(sidePad, y, avatarSize, avatarSize);
            m_nameRect = QRect(x, y, width - x - sidePad, nameHeight);
            y += nameHeight + 2;
        }
        m_contentRect = QRect(QPoint(x, y), content);
        // QRect's right() and bottom() name the last pixel inside, hence the + 1 here and below to
        // get the edge.
        if (showsTime())
            m_timeRect = QRect(m_contentRect.right() + 1 + sideGap, m_contentRect.bottom() + 1 - tm.height(),
                               timeWidth, tm.height());
    } else {
        const int right = width - sidePad;
        m_contentRect = QRect(QPoint(right - content.width(), y), content);
        // The marks left of an own bubble are stacked upwards from its bottom edge: time and
        // delete button on the lowest line, then the sending label, then the unread count.
        // sideBottom is where the next one ends, so a missing mark leaves no hole.
        int sideBottom = m_contentRect.bottom() + 1;
        const int sideRight = m_contentRect.left() - sideGap;
        if (showsTime() || (m_delete && m_delete->isVisible())) {
            const int lineHeight
                = std::max(tm.height(), m_delete && m_delete->isVisible() ? m_delete->height() : 0);
            // The line fills from the bubble outwards. With the bubble's left edge at 264, the
            // side ends at 258; a time 40 wide starts at 218 and the delete button ends at 216.
            int x = sideRight;
            if (!m_view.time.isEmpty() && showsTime()) {
                m_timeRect = QRect(x - timeWidth, sideBottom - tm.height(), timeWidth, tm.height());
                x -= timeWidth + 2;
            }
            if (m_delete && m_delete->isVisible())
                m_delete->move(x - m_delete->width(),
                               sideBottom - lineHeight + (lineHeight - m_delete->height()) / 2);
            sideBottom -= lineHeight;
        }
        if (m_sendState && !m_retry) {
            const QSize size = m_sendState->sizeHint();
            m_sendState->setGeometry(sideRight - size.width(), sideBottom - size.height(), size.width(),
                                     size.height());
            sideBottom -= size.height();
        }
        if (m_view.unread > 0 && !m_view.emojiOnly) {
            const QFontMetrics um(AppTheme::font(t.chatTime, QFont::Bold));
            const QString n = QString::number(m_view.unread);
            m_unreadRect = QRect(sideRight - um.horizontalAdvance(n), sideBottom - um.height(),
                                 um.horizontalAdvance(n) + 1, um.height());
        }
    }
    if (m_bubble)
        m_bubble->setGeometry(m_contentRect);
    else if (m_emoji)
        m_emoji->setGeometry(m_contentRect);
    y = m_contentRect.bottom() + 1;
    // A short bubble can end above the avatar's bottom edge; the row then grows to hold the
    // avatar.
    if (!m_view.mine && m_avatarRect.isValid())
        y = std::max(y, m_avatarRect.bottom() + 1);
    m_failedRect = {};
    if (m_retry) {
        // Under the bubble, at its right edge: what happened, then the two choices.
        const QSize retry = m_retry->sizeHint();
        const QSize remove = m_remove->sizeHint();
        const QSize label = m_sendState->sizeHint();
        const int lineHeight = std::max({ retry.height(), remove.height(), label.height() });
        const int top = y + 4;
        // Placed from right to left, as the line is aligned to the bubble's right edge: remove,
        // retry, label, then the icon that paintEvent draws in m_failedRect. The line adds to `y`,
        // so it counts in the row's height.
        int x = m_contentRect.right() + 1;
        m_remove->setGeometry(x - remove.width(), top, remove.width(), lineHeight);
        x -= remove.width() + 4;
        m_retry->setGeometry(x - retry.width(), top, retry.width(), lineHeight);
        x -= retry.width() + 6;
        const int iconSize = 14;
        m_sendState->setGeometry(x - label.width(), top, label.width(), lineHeight);
        x -= label.width() + 3;
        m_failedRect = QRect(x - iconSize, top + (lineHeight - iconSize) / 2, iconSize, iconSize);
        y = top + lineHeight;
    }
    m_placedWidth = width;
    return y + 2;
}

void MessageRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Skipped when heightForWidth has just placed the row at this very width.
    if (m_placedWidth != width())
        place(width());
}

void MessageRow::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_view.dayHeader) {
        const QString text = formatDateHeader(*m_view.dayHeader);
        const QFont f = AppTheme::font(t.chatName);
        const QFontMetrics fm(f);
        const int w = fm.horizontalAdvance(text) + 24;
        // The pill is 24 high and sits 4 below the middle of the header: (44 - 24) / 2 + 4 puts
        // its top at 14.
        const QRect pill((width() - w) / 2, (dayHeaderHeight - 24) / 2 + 4, w, 24);
        p.setPen(Qt::NoPen);
        p.setBrush(t.chatDayHeader);
        p.drawRoundedRect(QRectF(pill), 12, 12);
        p.setFont(f);
        p.setPen(t.dark ? t.chatBubbleText : t.onSurface);
        p.drawText(pill, Qt::AlignCenter, text);
    }
    if (m_avatarRect.isValid()) {
        const bool picture = !m_view.avatarUrl.isEmpty()
            && m_host->images()->state(m_view.avatarUrl) == ChatImageCache::State::Loaded;
        if (picture) {
            // The picture's middle square: a picture that is not square is cut, not squeezed.
            components::paintRoundImage(p, QRectF(m_avatarRect), m_host->images()->image(m_view.avatarUrl));
        } else {
            QPainterPath circle;
            circle.addEllipse(QRectF(m_avatarRect));
            // The circle's clip has to end with restore, or the crown and the nickname drawn
            // afterwards would be cut to it.
            p.save();
            p.setClipPath(circle);
            p.fillRect(m_avatarRect, t.brandPale);
            p.setPen(t.chatAccent);
            p.setFont(AppTheme::font(t.body, QFont::DemiBold));
            p.drawText(m_avatarRect, Qt::AlignCenter, avatarInitial(m_view.nickname));
            p.restore();
        }
        if (m_view.senderIsHost) {
            // Drawn after the avatar so that it lies on top, over the upper right corner: for an
            // avatar from x = 12 to 47 the crown starts at 35 and rises 4 above it.
            const QRect crown(m_avatarRect.right() - 12, m_avatarRect.top() - 4, 18, 18);
            p.drawPixmap(crown,
                         assetPixmap(QStringLiteral("assets/crown.png"), crown.size(), devicePixelRatioF()));
        }
    }
    if (m_nameRect.isValid()) {
        p.setFont(AppTheme::font(t.chatName));
        p.setPen(t.dark ? t.chatBubbleText : t.onSurface);
        p.drawText(m_nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(p.font()).elidedText(m_view.nickname, Qt::ElideRight, m_nameRect.width()));
    }
    if (m_timeRect.isValid()) {
        p.setFont(timeFont());
        p.setPen(t.mutedText);
        p.drawText(m_timeRect, Qt::AlignRight | Qt::AlignBottom, m_view.time);
    }
    if (m_failedRect.isValid())
        p.drawPixmap(m_failedRect,
                     cachedIcon(QStringLiteral("assets/icons/alert.svg"), m_failedRect.size(), t.error));
    if (m_unreadRect.isValid()) {
        // The same bold font as in place, where the number's rectangle was measured.
        p.setFont(AppTheme::font(t.chatTime, QFont::Bold));
        p.setPen(t.chatAccent);
        p.drawText(m_unreadRect, Qt::AlignRight | Qt::AlignBottom, QString::number(m_view.unread));
    }
}

void MessageRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // The row just reports its id; the time and the delete button appear when refreshState finds
    // that id as the host's hovered one.
    m_host->rowEntered(m_view.id);
}

void MessageRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_host->rowLeft(m_view.id);
}

void MessageRow::mousePressEvent(QMouseEvent *event)
{
    // Rows without an avatar have an empty rectangle, which contains no point, so their presses go
    // on to QWidget.
    if (m_avatarRect.contains(event->position().toPoint())) {
        m_host->avatarPressed(m_view.message, event->globalPosition().toPoint());
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace quillmere::app::chat
