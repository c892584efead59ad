#pragma once

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QNetworkAccessManager;
class QToolButton;

namespace quillmere::app {

class DesktopShell;

namespace viewer {

inline constexpr qreal kMinScale = 1.0;
inline constexpr qreal kMaxScale = 10.0;
// The largest picture taken, shown or saved.
inline constexpr qint64 kMaxImageBytes = 64 * 1024 * 1024;

// The box the picture fills in an area: its width over height (inverted for an odd number of quarter
// turns) decides whether the height or the width is the area's.
QSizeF fittedBox(const QSizeF &image, int quarterTurns, const QSizeF &area);
// The rectangle the picture is drawn over before it is turned (the box's sides swapped for odd turns).
QSizeF drawnSize(const QSizeF &box, int quarterTurns);
// The largest scale of a transformation on any axis.
qreal largestScale(const QTransform &transform);
// The percentage shown for a scale: truncated, with "%".
QString percentText(qreal scale);

// The name a saved picture takes: the last segment of the address's path, percent-decoded, decoded once
// more only where that is a valid percent-encoding, and only what follows its last "/" or "\"; "image.jpg"
// for an address without a path; "image_<epoch ms>.jpg" for an empty name, ".", ".." or one with control
// characters.
QString savedFileName(const QUrl &url, qint64 nowMs);
// The name split at its last dot when that dot is not its first character; ".jpg" otherwise.
struct NameParts {
    QString base;
    QString extension;
};
NameParts splitName(const QString &name);
// The n-th candidate: the whole name first (n = 0), then base_n + extension.
QString candidateName(const QString &name, int n);

} // namespace viewer

// One picture in its own window: fitted to the window, zoomed from 100 % to 1000 % (toolbar, mouse wheel,
// double click) and panned within its box, turned by quarter turns, and saved into the download folder
// under a name no other file has.
class ImageViewerPage : public QWidget {
    Q_OBJECT
public:
    enum class State { Loading, Loaded, Failed };

    // `folder`: where pictures are saved ("" when the system names no download folder).
    ImageViewerPage(QString imageUrl, std::unique_ptr<DesktopShell> shell, QString folder,
                    QWidget *parent = nullptr);
    ~ImageViewerPage() override;

    State state() const { return m_state; }
    QSize naturalSize() const { return m_image.size(); }
    qreal scale() const { return m_scale; }
    int quarterTurns() const { return m_quarterTurns; }
    QTransform transformation() const { return m_transform; }
    QString shownPercent() const;
    // The box the picture fills now, centred in the page.
    QRectF boxRect() const;
    QWidget *toolbar() const { return m_toolbar; }
    QToolButton *button(const QString &name) const;

    // The zoom-and-pan view's transformation (the box's coordinates), kept within its bounds.
    void setTransformation(const QTransform &transform);
    void zoomIn();
    void zoomOut();
    void resetZoom();
    void rotate();
    void handleDoubleClick();
    void setScale(qreal scale);
    // The saved file's path, or "" after the failure's notice.
    QCoro::Task<QString> saveImage();

Q_SIGNALS:
    void stateChanged(quillmere::app::ImageViewerPage::State state);
    void scaleChanged(qreal scale);
    // A save ended: with the file's path or with the failure's description.
    void saveEnded(const QString &path, const QString &failure);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QCoro::Task<> loadImageSize();
    void onTransformationChanged();
    void placeToolbar();
    void showSaved(const QString &path);

    QUrl m_url;
    std::unique_ptr<DesktopShell> m_shell;
    QString m_folder;
    QNetworkAccessManager *m_network = nullptr;
    State m_state = State::Loading;
    QImage m_image;
    QTransform m_transform;
    qreal m_scale = 1.0;
    int m_quarterTurns = 0;
    std::optional<QPointF> m_dragFrom;
    QWidget *m_toolbar = nullptr;
    QLabel *m_percent = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_spinner = nullptr;
};

} // namespace quillmere::app
