#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <optional>

class QNetworkAccessManager;
class QPainter;
class QRectF;
class QNetworkReply;
class QUrl;

namespace quillmere::app::components {

// The picture scaled to cover a square of `side` and cut to it around its centre.
QImage coverSquare(const QImage &image, int side);
// The picture's middle square of `side` with rounded corners; without a picture, the square filled with
// `empty`.
QPixmap roundedCoverSquare(const QImage &image, int side, const QColor &empty = Qt::transparent);

// The picture's middle square cut round into `circle`, at the painter's pixel ratio.
void paintRoundImage(QPainter &painter, const QRectF &circle, const QImage &picture);
// A round picture of `side` logical pixels at the pixel ratio `dpr`, painted by paintRoundImage.
QPixmap roundPixmap(const QImage &picture, int side, qreal dpr);

// A profile picture cut round into `circle`; without one (loading, failed, none), a person in `person` on a
// disc of `disc`.
void paintRoundPicture(QPainter &painter, const QRectF &circle, const QImage &picture, const QColor &disc,
                       const QColor &person);

// Starts loading a profile picture from an http(s) address: only redirects that stay as safe are followed,
// the load is given up after 30 s without data and as soon as it grows past maxBytes.
QNetworkReply *requestPicture(QNetworkAccessManager &network, const QUrl &address, qint64 maxBytes);
// What a finished picture load brought: null unless it ended without error with a 2xx answer.
QImage loadedPicture(QNetworkReply *reply);

// Pictures by their reference (a profile picture's address), each loaded once and kept scaled to cover a
// square of `side` pixels. http(s) addresses load from the network (safe redirects, at most kMaxBytes);
// anything else only as one of the program's own assets. A reference that is neither, or whose load fails,
// stays without a picture and its row shows the person icon.
class PictureCache : public QObject {
    Q_OBJECT
public:
    enum class State { Loading, Ready, Failed };
    // At most maxPictures references are kept; beyond that the least recently asked for settled ones go
    // (and load again when asked for).
    explicit PictureCache(QObject *parent, int side, int maxPictures = kMaxPictures);
    ~PictureCache() override;

    // The picture for `reference`, or a null image while it loads, when it failed or when the reference is
    // empty. The first ask of a reference starts its load.
    QImage picture(const QString &reference);
    std::optional<State> stateOf(const QString &reference) const;
    int side() const { return m_side; }
    int size() const { return int(m_entries.size()); }

    static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kMaxPictures = 600;

Q_SIGNALS:
    // A load finished, with a picture or without.
    void settled(const QString &reference);

private:
    struct Entry {
        State state = State::Loading;
        QImage image;
        quint64 used = 0;
    };
    void settle(const QString &reference, const QImage &image);
    void keep(const QString &reference, State state, const QImage &image);
    void trim();

    QNetworkAccessManager *m_network = nullptr;
    QHash<QString, Entry> m_entries;
    int m_side;
    int m_maxPictures;
    quint64 m_clock = 0;
};

} // namespace quillmere::app::components
