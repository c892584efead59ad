#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quillmere::app {

// A short notice floating over the lower part of a page: a dark rounded strip with white text and, where
// the notice offers one, an action button at its right. It goes after its time, when its action is used
// or when its close button is pressed; a notice without a time stays until then.
class FloatingNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr int kUsualMs = 3000;

    // Shows a notice over `parent` (replacing the one it shows). durationMs <= 0: no time limit.
    static FloatingNotice *showNotice(QWidget *parent, const QString &text, int durationMs = kUsualMs,
                                      const QString &action = {}, std::function<void()> onAction = {});
    // The notice `parent` shows now, or null.
    static FloatingNotice *current(QWidget *parent);

    QString text() const;
    QString actionText() const;
    QPushButton *actionButton() const { return m_action; }
    int durationMs() const { return m_durationMs; }
    void triggerAction();
    void dismiss();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    FloatingNotice(QWidget *parent, const QString &text, int durationMs, const QString &action,
                   std::function<void()> onAction);
    void place();

    QLabel *m_text = nullptr;
    QPushButton *m_action = nullptr;
    QPushButton *m_close = nullptr;
    int m_durationMs = 0;
    std::function<void()> m_onAction;
};

} // namespace quillmere::app
