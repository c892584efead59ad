#pragma once

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

namespace quillmere::host {

// The program's top-level window: created hidden at a logical position and size (Qt scales to the monitor),
// title bar in the desktop's light or dark colour scheme, hosting one content widget that always fills it,
// and optionally ending the event loop when it closes.
class BaseWindow : public QWidget {
    Q_OBJECT
public:
    explicit BaseWindow(QWidget *parent = nullptr);
    ~BaseWindow() override;

    // Sets title, position and size and creates the native window without showing it.
    bool create(const QString &title, QPoint origin, QSize size);

    // Hosts content (taking ownership) over the whole client area and gives it the keyboard focus.
    void attachContent(QWidget *content);
    QWidget *content() const { return m_content; }

    void setQuitWhenClosed(bool quit) { m_quitWhenClosed = quit; }
    bool quitWhenClosed() const { return m_quitWhenClosed; }

    // Follows the desktop's colour scheme with the title bar, where the desktop reports one.
    void applySystemTheme();
    static bool desktopPrefersDark();

protected:
    // Decides whether a close request goes through; the base accepts it.
    virtual void handleCloseRequest(QCloseEvent *event);
    void closeEvent(QCloseEvent *event) final;
    void changeEvent(QEvent *event) override;

private:
    QPointer<QWidget> m_content;
    bool m_quitWhenClosed = false;
};

} // namespace quillmere::host
