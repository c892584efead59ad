#pragma once

#include "app/features/chat/room_meta.h"

#include <QImage>
#include <QNetworkReply>
#include <QPointer>
#include <QWidget>

class QNetworkAccessManager;

namespace quillmere::app {

// The room's picture in the app bar: a small square with rounded corners, the picture covering it. A
// reference that is empty, cannot be loaded or is neither an http(s) URL nor one of the program's assets
// shows the logo.
class RoomPicture : public QWidget {
    Q_OBJECT
public:
    // Pictures from the network need `network`; without it they show the logo.
    explicit RoomPicture(QNetworkAccessManager *network, QWidget *parent = nullptr);
    ~RoomPicture() override;

    void setReference(const QString &reference);
    QString reference() const { return m_reference; }
    // What is painted now: the logo, an asset (its path) or a picture loaded from the network (its URL).
    PictureSource shown() const { return m_shown; }
    bool isLoading() const { return m_reply != nullptr; }

    QSize sizeHint() const override { return QSize(40, 40); }

Q_SIGNALS:
    // The painted picture changed (a load finished or failed included).
    void shownChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showLogo();
    void show(const PictureSource &source, const QImage &image);
    void cancelLoad();

    QNetworkAccessManager *m_network = nullptr;
    QString m_reference;
    PictureSource m_shown;
    QImage m_image;
    QPointer<QNetworkReply> m_reply;
};

} // namespace quillmere::app
