#pragma once

#include "app/features/chat/composer/emoji_data.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QButtonGroup;
class QLabel;
class QScrollArea;
class QStackedWidget;

namespace quillmere::app {

// A grid of emoji painted in one widget (rows are never a widget each). A click chooses an emoji; a
// right click or a long press on one that takes skin tones offers its toned forms.
class EmojiGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCell = 36;

    explicit EmojiGrid(QWidget *parent = nullptr);
    void setEntries(QList<EmojiEntry> entries);
    const QList<EmojiEntry> &entries() const { return m_entries; }
    // The cell rectangle of entry `index`, in this widget.
    QRect cellRect(int index) const;
    int indexAt(const QPoint &point) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void chosen(const QString &emoji);
    void tonesWanted(int index, const QPoint &globalPos);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int columns() const;

    QList<EmojiEntry> m_entries;
    QTimer m_longPress;
    int m_pressed = -1;
    int m_hovered = -1;
    bool m_longPressFired = false;
};

// The emoji panel of the input bar: a header with "이모티콘" and a close cross, the category tabs opening
// on the recently used emoji (at most 28, "No Recents" while there are none), and the grid. Choosing an
// emoji reports it and keeps the panel open.
class EmojiPanel : public QWidget {
    Q_OBJECT
public:
    explicit EmojiPanel(QWidget *parent = nullptr, const QList<EmojiGroup> &groups = systemEmojiGroups());

    EmojiRecents &recents() { return m_recents; }
    void setRecents(const QString &serialised);
    // 0 is the recently used tab, then one per group.
    int currentTab() const;
    void setCurrentTab(int tab);
    EmojiGrid *grid(int tab) const;
    // The toned forms offered for the last tone request (empty when none is open).
    QWidget *tonePopup() const { return m_tonePopup; }
    // Chooses as the user's click does.
    void choose(const QString &emoji);

Q_SIGNALS:
    void emojiChosen(const QString &emoji);
    void closeRequested();
    void recentsChanged(const QString &serialised);

private:
    void refreshRecents();
    void offerTones(EmojiGrid *grid, int index, const QPoint &globalPos);

    EmojiRecents m_recents;
    QButtonGroup *m_tabs = nullptr;
    QStackedWidget *m_pages = nullptr;
    QList<EmojiGrid *> m_grids;
    QLabel *m_noRecents = nullptr;
    QPointer<QWidget> m_tonePopup;
};

} // namespace quillmere::app
