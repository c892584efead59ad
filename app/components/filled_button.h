#pragma once

#include <QColor>
#include <QPushButton>

#include <optional>

namespace quillmere::app {

class Spinner;

// The full-width rounded button of the account screens: the brand colour while enabled, grey and inert
// while disabled, and a small white activity indicator in place of its label while loading.
class FilledButton : public QPushButton {
    Q_OBJECT
public:
    explicit FilledButton(const QString &text, QWidget *parent = nullptr);

    void setLoading(bool loading);
    bool isLoading() const { return m_loading; }
    // The colour while enabled; the brand red unless set.
    void setFillColor(const QColor &color);
    QColor fillColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool m_loading = false;
    std::optional<QColor> m_fill;
    Spinner *m_spinner = nullptr;
};

} // namespace quillmere::app
