#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class QNetworkAccessManager;

namespace quillmere::app {

// A round profile picture: a local picture when one is set, else the picture at an http(s) address once
// it has loaded, else a white person on a pale disc. A small gold star can sit at its top-right corner.
// Pictures load once per address, at most kMaxBytes, following only redirects that stay as safe.
class ProfileAvatar : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

    ProfileAvatar(int diameter, QWidget *parent = nullptr);

    // The address shown when no local picture is set; "" or any other scheme: none.
    void setUrl(const QString &url);
    QString url() const { return m_url; }
    void setLocalPicture(const QImage &picture);
    void setStarred(bool starred);
    bool isStarred() const { return m_starred; }
    // The disc behind the person icon.
    void setDiscColor(const QColor &color);
    // What is drawn now: the local or loaded picture (null: the person icon).
    QImage shownPicture() const;

    QSize sizeHint() const override;

Q_SIGNALS:
    // A picture of the address arrived or its load failed.
    void settled();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    QString m_url;
    QImage m_remote;
    QImage m_local;
    QColor m_disc;
    bool m_starred = false;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace quillmere::app
