#pragma once

#include <QGraphicsEffect>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QProgressBar;

namespace quillmere::app {
class Spinner;
}

namespace quillmere::app::chat {

// Pictures of messages and reply boxes by address, fetched once each for the life of the list.
class ChatImageCache : public QObject {
    Q_OBJECT
public:
    enum class State { Loading, Failed, Loaded };

    explicit ChatImageCache(QObject *parent = nullptr);
    // Without a network nothing loads: every picture stays in its loading box.
    void setNetwork(QNetworkAccessManager *network) { m_network = network; }
    // Starts the fetch on first use.
    State state(const QString &url);
    QImage image(const QString &url) const { return m_images.value(url); }
    // A picture the window already has (its own upload, a test's picture).
    void insert(const QString &url, const QImage &image);

Q_SIGNALS:
    void changed(const QString &url);

private:
    QPointer<QNetworkAccessManager> m_network;
    QHash<QString, QImage> m_images;
    QSet<QString> m_failed;
    QSet<QString> m_loading;
};

// What a link's preview card shows.
struct LinkMeta {
    QString title;
    QString description;
    QString image;
    QString url;
};

// What a file card shows besides its message: the download registry's answer for the message.
struct FileCardState {
    bool downloaded = false;
    bool downloading = false;
    double progress = 0; // 0..1 while downloading
};

// A painted part of a bubble that answers a tap (a left click released inside it) when it takes taps.
class TapArea : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

Q_SIGNALS:
    void tapped();

protected:
    virtual bool takesTaps() const { return true; }
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// The box above a bubble's content that shows the message being answered.
class ReplyBox : public TapArea {
    Q_OBJECT
public:
    ReplyBox(const QString &title, const QString &body, const QString &thumbnailUrl, bool fileIcon, bool mine,
             ChatImageCache *images, QWidget *parent = nullptr);
    int preferredWidth() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_body;
    QString m_thumbnail;
    bool m_fileIcon;
    bool m_mine;
    QPointer<ChatImageCache> m_images;
};

// The card of a file message: name and status, then progress or the buttons.
class FileCard : public QWidget {
    Q_OBJECT
public:
    // `sendFailed`: our own file whose send failed; it shows that instead of the buttons.
    FileCard(const QString &fileName, bool uploading, bool sendFailed, const FileCardState &state, bool mine,
             QWidget *parent = nullptr);
    static constexpr int cardWidth = 240;

Q_SIGNALS:
    void downloadClicked();
    void openClicked();
    void openFolderClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_mine;
};

// The fixed-size box of a picture message, with the veil while it is being sent.
class ImageBox : public TapArea {
    Q_OBJECT
public:
    ImageBox(const QString &localPath, const QString &imageUrl, bool uploading, ChatImageCache *images,
             QWidget *parent = nullptr);
    static QSize boxSize() { return { 240, 240 }; }
    enum class Shows { Local, Network, Unsupported };
    Shows shows() const { return m_shows; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool takesTaps() const override { return !m_url.isEmpty(); }

private:
    Shows m_shows = Shows::Unsupported;
    QImage m_local;
    QString m_url;
    bool m_uploading;
    QPointer<ChatImageCache> m_images;
    Spinner *m_spinner = nullptr;
};

// The preview card of a bubble's first link.
class LinkPreviewCard : public TapArea {
    Q_OBJECT
public:
    LinkPreviewCard(const QString &matched, const std::optional<LinkMeta> &meta, bool pending,
                    ChatImageCache *images, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool takesTaps() const override { return height() > 0 && !m_pending; }

private:
    QString m_title;
    QString m_description;
    QString m_image;
    bool m_pending;
    QPointer<ChatImageCache> m_images;
};

// The highlight of a jumped-to bubble: a glow and border in the accent colour, and a slight scale.
class HighlightEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit HighlightEffect(QObject *parent = nullptr);
    void setGlow(qreal glow);
    void setScale(qreal scale);
    qreal glow() const { return m_glow; }
    qreal scale() const { return m_scale; }
    QRectF boundingRectFor(const QRectF &rect) const override;

protected:
    void draw(QPainter *painter) override;

private:
    qreal m_glow = 0;
    qreal m_scale = 1;
};

} // namespace quillmere::app::chat
