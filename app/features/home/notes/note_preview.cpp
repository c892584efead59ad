/*
 * Builds a sheet that shows one note and puts it over the window of the given screen. The parts
 * are stacked in one column from top to bottom, and a part the note has no data for is left out.
 * Thumbnails start with a placeholder icon, and their requests finish after the function has
 * returned. The click handlers therefore hold copies of the addresses and names they need, and do
 * not refer to the note passed in.
 */
#include "app/features/home/notes/note_preview.h"

#include "app/components/asset_image.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/features/home/notes/image_gallery.h"
#include "app/features/home/notes/note_rows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// Makes a row of an icon and a text but returns the inner label, so that the caller can name it.
// The label is moved into the row, which is why callers add label->parentWidget() to their layout;
// adding the label itself would pull it out of the row and leave the icon behind.
QLabel *timeLine(const QString &icon, const QString &text, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *mark = new QLabel(row);
    mark->setPixmap(assetPixmap(icon, QSize(16, 16), row->devicePixelRatioF(), t.mutedText));
    layout->addWidget(mark);
    label->setParent(row);
    layout->addWidget(label, 1);
    return label;
}

} // namespace

components::Sheet *showSentNoteDetail(QWidget *screen, const data::NoteDocument &note,
                                      NoteFileOpener openFile)
{
    const Theme &t = AppTheme::current();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("NotePreview"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    // Taken once, so both times below are measured against the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // A note that came five minutes ago reads "받은 시간 · 5분 전"; without createdAt there is no line
    // at all.
    if (note.createdAt) {
        QLabel *line = timeLine(QStringLiteral("assets/icons/archive.svg"),
                                QStringLiteral("받은 시간 · ")
                                    + formatListTime(QDateTime::fromMSecsSinceEpoch(*note.createdAt), now),
                                content);
        line->setObjectName(QStringLiteral("receivedTime"));
        column->addWidget(line->parentWidget());
    }
    if (note.readAt) {
        QLabel *line = timeLine(QStringLiteral("assets/icons/check.svg"),
                                QStringLiteral("읽은 시간 · ")
                                    + formatListTime(QDateTime::fromMSecsSinceEpoch(*note.readAt), now),
                                content);
        line->setObjectName(QStringLiteral("readTime"));
        column->addWidget(line->parentWidget());
    }
    auto *text = new QLabel(note.content, content);
    text->setObjectName(QStringLiteral("content"));
    // Without this a QLabel guesses the format, and a note containing markup would be rendered and
    // not shown as typed.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 10px; padding: 12px; color: %2; }")
            .arg(t.container.name(), t.onSurface.name()));
    column->addWidget(text);

    // Keeps the order of the note's entries, so thumbnail i opens page i of the gallery.
    QStringList pictures;
    for (const data::NoteImageEntry &image : note.imageUrls)
        pictures << image.url;
    if (!pictures.isEmpty()) {
        auto *strip = new QScrollArea(content);
        strip->setObjectName(QStringLiteral("thumbnails"));
        strip->setFrameShape(QFrame::NoFrame);
        // The strip scrolls sideways only, and its height has 16 pixels to spare over the 80 of a
        // thumbnail.
        strip->setFixedHeight(96);
        strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *row = new QWidget(strip);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        // Owned by the row, so it goes away together with the thumbnails it loads for.
        auto *network = new QNetworkAccessManager(row);
        for (int i = 0; i < pictures.size(); ++i) {
            auto *thumb = new QToolButton(row);
            thumb->setObjectName(QStringLiteral("thumbnail"));
            thumb->setFixedSize(80, 80);
            thumb->setIconSize(QSize(80, 80));
            thumb->setCursor(Qt::PointingHandCursor);
            // The placeholder stays when the address is not http or https, when the request fails
            // or when the data cannot be decoded.
            thumb->setIcon(
                assetIcon(QStringLiteral("assets/icons/broken_image.svg"), t.mutedText, QSize(32, 32)));
            // The gallery applies the same test, so an address skipped here gives an empty page
            // there.
            const QUrl url(pictures.at(i));
            if (url.scheme() == u"http" || url.scheme() == u"https") {
                QNetworkReply *reply = network->get(QNetworkRequest(url));
                QPointer<QToolButton> button(thumb);
                QObject::connect(reply, &QNetworkReply::finished, thumb, [reply, button] {
                    // Scheduled before any check, so the reply is freed after a failure as well.
                    reply->deleteLater();
                    // At most 16 MiB, or 16,777,216 bytes, are read for a thumbnail. The icon
                    // keeps only the reduced copy; the gallery has a network manager of its own
                    // and fetches the picture again at full size.
                    QPixmap picture;
                    if (button && reply->error() == QNetworkReply::NoError
                        && picture.loadFromData(reply->read(16 * 1024 * 1024)))
                        button->setIcon(QIcon(picture.scaled(QSize(80, 80), Qt::KeepAspectRatioByExpanding,
                                                             Qt::SmoothTransformation)));
                });
            }
            // The window is looked up at the click, when the content already sits inside it. The
            // viewer becomes a child of that window and not of the sheet, and deletes itself on
            // closing, so no pointer is kept.
            QObject::connect(thumb, &QToolButton::clicked, content, [content, pictures, i] {
                new FullScreenImageViewer(pictures, i, content->window());
            });
            rowLayout->addWidget(thumb);
        }
        rowLayout->addStretch(1);
        strip->setWidget(row);
        strip->setWidgetResizable(true);
        column->addWidget(strip);
    }
    // An empty std::function tests false. Calling one would throw, so without an opener the files
    // are not listed.
    if (!note.files.isEmpty() && openFile) {
        auto *heading = new QLabel(QStringLiteral("첨부파일"), content);
        heading->setFont(AppTheme::font(t.body, QFont::DemiBold));
        column->addWidget(heading);
        for (const data::NoteFileEntry &file : note.files) {
            // The fallback stands in for an empty name in the row and in the call to the opener
            // alike.
            const QString name = file.name.isEmpty() ? QStringLiteral("첨부파일") : file.name;
            auto *row = new QPushButton(content);
            row->setObjectName(QStringLiteral("fileRow"));
            row->setIcon(assetIcon(QStringLiteral("assets/icons/document.svg"), t.mutedText));
            // Only the row's label is shortened to 300 pixels; the opener still gets the full
            // name.
            row->setText(QFontMetrics(row->font()).elidedText(name, Qt::ElideRight, 300));
            row->setFlat(true);
            row->setCursor(Qt::PointingHandCursor);
            row->setStyleSheet(
                QStringLiteral("QPushButton { text-align: left; border: none; padding: 6px; }"));
            // Copies of the opener, address and name go into the handler, because the loop's
            // variables and possibly the note are gone by the time of a click.
            QObject::connect(row, &QPushButton::clicked, content,
                             [openFile, url = file.url, name] { openFile(url, name); });
            column->addWidget(row);
        }
    }
    auto *close = new QPushButton(QStringLiteral("닫기"), content);
    close->setObjectName(QStringLiteral("close"));
    close->setMinimumHeight(40);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                       " font-weight: 600; }")
            .arg(t.brand.name()));
    column->addWidget(close);

    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    sheet->setMaxExtent(0.8);
    // With the sheet as context object the connection ends with it, so the captured pointer is not
    // used after the sheet is destroyed.
    QObject::connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
    components::SheetHost::of(screen)->show(sheet);
    return sheet;
}

} // namespace quillmere::app
