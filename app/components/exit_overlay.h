#pragma once

#include <QWidget>

namespace quillmere::app {

// The layer the main window shows while it ends: the whole window dimmed, a turning indicator and the
// notice under it. It follows its parent's size and is never taken away (the process ends under it).
class ExitOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kText = "퀼미어를 종료 중 입니다...";

    explicit ExitOverlay(QWidget *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quillmere::app
