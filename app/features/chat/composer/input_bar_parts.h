#pragma once

#include "app/features/chat/composer/composer_send.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QScrollArea;

namespace quillmere::app {

// A label that shows its text on one line, or `lines` lines, cut with an ellipsis where it does not fit.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, int lines = 1, QWidget *parent = nullptr);
    void setText(const QString &text);
    const QString &text() const { return m_text; }
    void setColor(const QColor &color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    int m_lines;
    QColor m_color;
};

// The pending attachments above the editor: the picture's thumbnail and the file's card, each with a
// cross that removes it. Hidden while nothing is pending.
class AttachmentStrip : public QWidget {
    Q_OBJECT
public:
    explicit AttachmentStrip(QWidget *parent = nullptr);
    void showPending(const QString &imagePath, const std::optional<PendingFile> &file);
    QWidget *imageTile() const { return m_imageTile; }
    QWidget *fileCard() const { return m_fileCard; }

Q_SIGNALS:
    void imageRemoved();
    void fileRemoved();

private:
    QScrollArea *m_scroll = nullptr;
    QWidget *m_row = nullptr;
    QHBoxLayout *m_rowLayout = nullptr;
    QWidget *m_imageTile = nullptr;
    QWidget *m_fileCard = nullptr;
};

// The message being answered, above the editor: its sender, a one-line body (a thumbnail and "사진" for
// a picture) and a clear icon. Hidden while there is none.
class ReplyBanner : public QWidget {
    Q_OBJECT
public:
    explicit ReplyBanner(QWidget *parent = nullptr);
    // `network` loads the picture of a reply to a picture; without one the grey box stands in.
    void setNetwork(QNetworkAccessManager *network) { m_network = network; }
    void setTarget(const QVariantMap &target);
    QString senderText() const;
    QString bodyText() const;
    // The small picture beside the body (a picture reply's thumbnail or its stand-in).
    QPixmap thumbnail() const;

Q_SIGNALS:
    void cleared();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setThumbnail(const QPixmap &pixmap);

    QPointer<QNetworkAccessManager> m_network;
    ElidedLabel *m_sender = nullptr;
    ElidedLabel *m_body = nullptr;
    QLabel *m_thumbnail = nullptr;
    quint64 m_generation = 0;
};

} // namespace quillmere::app
