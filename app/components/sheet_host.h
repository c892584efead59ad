#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace quillmere::app::components {

// One sheet: a bottom sheet (the window's width, rounded top corners, at most `maxExtent` of the window's
// height) or a centred dialog (rounded, at most the theme's 360 pixels wide unless given a width of its
// own), holding its content. Shown
// by a SheetHost, which owns it from then on and deletes it once it is closed.
class Sheet : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Bottom, Dialog };
    // Why a sheet closed: its content finished it, a click beside it, Escape, another sheet took its place,
    // or its window went.
    enum class CloseReason { Finished, Backdrop, Escape, Replaced, HostGone };
    Q_ENUM(CloseReason)

    explicit Sheet(Kind kind, QWidget *content = nullptr);

    Kind kind() const { return m_kind; }
    QWidget *content() const { return m_content; }
    void setContent(QWidget *content);
    // Whether a click beside the sheet or Escape closes it (they do unless told otherwise).
    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    bool isDismissible() const { return m_dismissible; }
    // A bottom sheet's greatest height as a share of the window's.
    void setMaxExtent(qreal extent) { m_maxExtent = extent; }
    qreal maxExtent() const { return m_maxExtent; }
    // A dialog as wide as `width` instead of at most the theme's width (still narrowed to leave room at
    // both sides of a narrow window); 0 goes back to the theme's.
    void setDialogWidth(int width) { m_dialogWidth = width; }
    int dialogWidth() const { return m_dialogWidth; }

    // The content closes the sheet with a result (0 when a rule closed it).
    void finish(int result);
    int result() const { return m_result; }
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void closed(int result, quillmere::app::components::Sheet::CloseReason reason);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class SheetHost;
    void close(int result, CloseReason reason);

    Kind m_kind;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    bool m_dismissible = true;
    qreal m_maxExtent = 0.55;
    int m_dialogWidth = 0;
    int m_result = 0;
    bool m_closed = false;
};

// Shows sheets over a window, one at a time: a dimmed backdrop over the whole window and the sheet on it.
// Showing another sheet closes the one shown first. A click on the backdrop or Escape closes a dismissible
// sheet; the window's resizing, or a change of the sheet's own size, places the sheet again. The sheets are
// drawn inside the window, so their rounded corners need no translucent window of their own.
class SheetHost : public QWidget {
    Q_OBJECT
public:
    // The host of `widget`'s window, made the first time it is asked for.
    static SheetHost *of(QWidget *widget);
    explicit SheetHost(QWidget *window);
    // A sheet still shown closes (HostGone) before it goes with the window.
    ~SheetHost() override;

    Sheet *current() const { return m_current; }
    // Shows `sheet` and takes it over; a sheet shown before closes (Replaced).
    void show(Sheet *sheet);
    // Shows `sheet` and completes with its result once it closed (0 when a rule closed it or the window
    // went).
    QCoro::Task<int> exec(Sheet *sheet);
    // Closes the current sheet, as a click beside it would, dismissible or not.
    void closeCurrent();

    // Where the current sheet lies in the host.
    QRect sheetGeometry() const;

protected:
    // A sheet whose content grows or shrinks (a field shown or hidden) is placed again at its new height.
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // Tab goes round the sheet's own fields and buttons, never to the page under it.
    bool focusNextPrevChild(bool next) override;

private:
    void place();
    void release(Sheet *sheet);

    QWidget *m_window;
    QPointer<Sheet> m_current;
    QPointer<QWidget> m_focusBefore;
};

} // namespace quillmere::app::components
