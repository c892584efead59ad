#pragma once

#include "app/features/chat/message_list/bubble_parts.h"
#include "app/features/chat/message_list/message_rows.h"

#include <QPointer>
#include <QTextBrowser>
#include <QTextDocument>
#include <QWidget>

#include <memory>

class QLabel;
class QToolButton;
class QVariantAnimation;

namespace quillmere::app::chat {

// What a row needs of the list that holds it: shared pictures, the file and link states, and where its
// taps go.
class RowHost {
public:
    virtual ~RowHost() = default;
    virtual ChatImageCache *images() = 0;
    virtual FileCardState fileState(const QString &messageId) = 0;
    // The preview of a link target; `pending` while it is being fetched. Asks for it the first time.
    virtual std::optional<LinkMeta> linkPreview(const QString &target, bool &pending) = 0;
    virtual QString hoveredId() const = 0;
    virtual QString highlightedId() const = 0;
    virtual qreal highlightScale() const = 0;

    virtual void rowEntered(const QString &messageId) = 0;
    virtual void rowLeft(const QString &messageId) = 0;
    virtual void replyTapped(const QVariantMap &replyTo) = 0;
    virtual void deleteTapped(const QVariantMap &message) = 0;
    virtual void avatarPressed(const QVariantMap &message, const QPoint &globalPos) = 0;
    virtual void menuRequested(const QVariantMap &message, const QPoint &globalPos) = 0;
    virtual void swiped(const QVariantMap &message, bool mine, qreal velocity) = 0;
    virtual void linkTapped(const QString &target) = 0;
    virtual void imageTapped(const QString &imageUrl) = 0;
    virtual void downloadTapped(const QString &fileName, const QString &messageId, const QString &fileUrl)
        = 0;
    virtual void openFileTapped(const QString &messageId) = 0;
    virtual void openFolderTapped(const QString &messageId) = 0;
    // A local row whose send failed: send it again, or take it out.
    virtual void retrySendTapped(const QString &rowId) = 0;
    virtual void removeFailedTapped(const QString &rowId) = 0;
};

// A bubble's text once the pointer comes to it, selectable and with its links: it shows the very document
// the bubble painted, so it looks the same, and a word too long for a line breaks where the line ends.
class BubbleText : public QTextBrowser {
    Q_OBJECT
public:
    BubbleText(QTextDocument *document, QString html, QWidget *parent);
    // What it shows, as the rich text it was given.
    const QString &text() const { return m_html; }

Q_SIGNALS:
    void linkActivated(const QString &target);

protected:
    // The list scrolls, not the text.
    void wheelEvent(QWheelEvent *event) override;

private:
    QString m_html;
};

// The bubble: its frame and its content from top to bottom.
class Bubble : public QWidget {
    Q_OBJECT
public:
    Bubble(const RowView &view, RowHost *host, QWidget *parent);
    ~Bubble() override;
    // Places the content for a bubble of at most `maxWidth` and gives the bubble's size.
    QSize layoutFor(int maxWidth);
    bool isImage() const { return m_image != nullptr && !m_textDocument && m_file == nullptr; }
    void setMessage(const QVariantMap &message) { m_view.message = message; }
    // The selectable text, made on first use (the bubble paints the same text until then): none when the
    // bubble has no text.
    BubbleText *textView();
    ReplyBox *replyBox() const { return m_reply; }
    ImageBox *imageBox() const { return m_image; }
    FileCard *fileCard() const { return m_file; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    RowView m_view;
    RowHost *m_host;
    QString m_deletedNotice;
    ReplyBox *m_reply = nullptr;
    // The text laid out at the text's width; the selectable view takes it over once the pointer comes near
    // (selecting, links), most rows never need one.
    std::unique_ptr<QTextDocument> m_textDocument;
    BubbleText *m_text = nullptr;
    QRect m_textRect;
    QString m_html;
    LinkPreviewCard *m_preview = nullptr;
    FileCard *m_file = nullptr;
    ImageBox *m_image = nullptr;
    QPointF m_pressAt;
    qint64 m_pressMs = 0;
    int m_idealFor = -1; // the width the text's ideal width was found for
    int m_ideal = 0;
    int m_textHeightFor = -1;
    int m_textHeight = 0;
};

// One message row: day header, avatar and name, bubble, time, unread count and delete button.
class MessageRow : public QWidget {
    Q_OBJECT
public:
    MessageRow(RowView view, RowHost *host, QWidget *parent = nullptr);

    const RowView &view() const { return m_view; }
    // The message changed in nothing the row shows (its stored time of the same minute, say): the row
    // keeps its widgets and hands on the new message.
    void setMessage(const QVariantMap &message);
    Bubble *bubble() const { return m_bubble; }
    QLabel *emojiLabel() const { return m_emoji; }
    QToolButton *deleteButton() const { return m_delete; }
    // A local row's send state: "전송중..." of a text being sent, or "전송 실패" with its two choices.
    QLabel *sendStateLabel() const { return m_sendState; }
    QToolButton *retryButton() const { return m_retry; }
    QToolButton *removeButton() const { return m_remove; }
    bool showsTime() const;
    QRect avatarRect() const { return m_avatarRect; }
    HighlightEffect *highlight() const { return m_effect; }

    // Hover and highlight come from the list's state; the row reads it again.
    void refreshState();
    // Whether `fresh` differs from what the row shows only in its message, in whether the time shows
    // (the row ends its sender's run) and in the unread count: setMarks then moves those in place, with
    // the row's height unchanged, instead of the row being made again.
    bool takesMarksOf(const RowView &fresh) const;
    void setMarks(const RowView &fresh);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    int place(int width);
    // Places the parts again at the row's width; false for a row not sized yet.
    bool placeAgain();
    bool hovered() const;
    void setHighlighted(bool on, qreal scale);

    RowView m_view;
    RowHost *m_host;
    Bubble *m_bubble = nullptr;
    QLabel *m_emoji = nullptr;
    QToolButton *m_delete = nullptr;
    QLabel *m_sendState = nullptr;
    QToolButton *m_retry = nullptr;
    QToolButton *m_remove = nullptr;
    QRect m_failedRect; // the line under a failed row's bubble
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
    int m_placedWidth = -1;
    QRect m_dayRect;
    QRect m_avatarRect;
    QRect m_nameRect;
    QRect m_timeRect;
    QRect m_unreadRect;
    QRect m_contentRect; // the bubble or the emoji text
    HighlightEffect *m_effect = nullptr;
    QPointer<QVariantAnimation> m_glow;
    QPointer<QVariantAnimation> m_scale;
    bool m_highlightOn = false;
};

// The empty row after the last message, so a jump to the end shows the end.
class SpacerRow : public QWidget {
public:
    explicit SpacerRow(QWidget *parent = nullptr)
        : QWidget(parent)
    {
    }
    static constexpr int spacerHeight = 12;
    QSize sizeHint() const override { return { 0, spacerHeight }; }
};

} // namespace quillmere::app::chat
