/*
 * Builds a settings page whose fields hold the state and whose controls show it. A click on a
 * control writes its field and then calls showValues(), which sets the controls from the fields
 * again, so the two stay in step. load() and save() are coroutines that carry the fields between
 * the preferences service and the native host. Both can outlive the page across a co_await, so
 * they work on copies and test a QPointer before they touch a member again. The constructor makes
 * the widgets first, then styles them, shows the defaults and starts the read.
 */
#include "app/features/home/settings/notification_settings_page.h"
#include "app/features/home/settings/settings_page_frame.h"

#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/native_host.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// Holds plain pointers to UTF-8 literals; the constructor turns them into QStrings with fromUtf8,
// which the Korean texts need.
struct PositionRow {
    const char *value;
    const char *title;
    const char *description;
    const char *icon;
};

// The array order is the order of the rows on the page. The value column is what the group reports
// on a choice and what save() hands to the service and the host, so it is data and not a caption:
// changing "topLeft" here would leave a position stored under that word without a matching row.
const PositionRow kPositions[] = {
    { "topLeft", "좌측 상단", "화면 왼쪽 위에 표시", "assets/icons/arrow_up_left.svg" },
    { "topRight", "우측 상단", "화면 오른쪽 위에 표시", "assets/icons/arrow_up_right.svg" },
    { "center", "화면 중앙", "화면 중앙에 표시", "assets/icons/target.svg" },
    { "bottomLeft", "좌측 하단", "화면 왼쪽 아래에 표시", "assets/icons/arrow_down_left.svg" },
    { "bottomRight", "우측 하단", "화면 오른쪽 아래에 표시", "assets/icons/arrow_down_right.svg" },
};

// The community picture in a circle.
class CirclePicture : public QWidget {
public:
    CirclePicture(const QString &asset, int side, QWidget *parent)
        : QWidget(parent)
        , m_asset(asset)
    {
        // Equal sides make the ellipse over rect() a true circle.
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath circle;
        circle.addEllipse(QRectF(rect()));
        // The clip has to be set before the pixmap is drawn, since it affects later drawing alone.
        // The corners stay unpainted and the page's background shows through them.
        p.setClipPath(circle);
        p.drawPixmap(rect(), assetPixmap(m_asset, size(), devicePixelRatioF()));
    }

private:
    QString m_asset;
};

// The object name is the link to restyle(), whose style sheet picks the labels by it. Two labels
// may share a name, as the two "group" titles do, and then get the same look.
QLabel *label(const QString &text, const QString &name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setWordWrap(true);
    return l;
}

} // namespace

NotificationSettingsPage::NotificationSettingsPage(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_service(session.preferences())
{
    setObjectName(QStringLiteral("NotificationSettingsPage"));
    // A QWidget subclass doesn't paint a style sheet background by itself; without this attribute
    // the surface colour set in restyle() would not show.
    setAttribute(Qt::WA_StyledBackground);
    // Leaving drops what was changed, without asking.
    const SettingsPageFrame frame = buildSettingsPageFrame(
        this, QStringLiteral("알림 설정"), QStringLiteral("NotificationBody"), QMargins(20, 20, 20, 20), 6);
    QVBoxLayout *outer = frame.outer;
    m_nav = frame.nav;
    QWidget *body = frame.body;
    QVBoxLayout *column = frame.column;
    column->addWidget(new CirclePicture(QStringLiteral("assets/community.png"), 68, body), 0,
                      Qt::AlignHCenter);
    column->addSpacing(6);
    QLabel *heading = label(QStringLiteral("팝업 위치"), QStringLiteral("heading"), body);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    QLabel *line
        = label(QStringLiteral("쪽지와 모든 대화방에 공통으로 적용됩니다."), QStringLiteral("subline"), body);
    line->setAlignment(Qt::AlignCenter);
    column->addWidget(line);
    column->addSpacing(14);

    QLabel *popupsTitle = label(QStringLiteral("쪽지 팝업 알림"), QStringLiteral("group"), body);
    column->addWidget(popupsTitle);
    m_popupRow = new components::ToggleRow(QStringLiteral("assets/icons/bell.svg"),
                                           QStringLiteral("쪽지 팝업 알림 사용"), {}, body);
    m_soundRow = new components::ToggleRow(QStringLiteral("assets/icons/speaker.svg"),
                                           QStringLiteral("쪽지 팝업 알림음"), {}, body);
    column->addWidget(m_popupRow);
    column->addWidget(m_soundRow);
    column->addSpacing(14);

    QLabel *placeTitle = label(QStringLiteral("표시 위치"), QStringLiteral("group"), body);
    column->addWidget(placeTitle);
    m_positions = new components::ChoiceGroup(this);
    for (const PositionRow &r : kPositions) {
        auto *row = new components::ChoiceRow(QString::fromUtf8(r.value), QString::fromUtf8(r.icon),
                                              QString::fromUtf8(r.title), QString::fromUtf8(r.description),
                                              components::ChoiceRow::Description::Beside, body);
        // The group handles the choice while the column handles the placing, so a row has to be
        // added to both. A row missing from the group would also miss its accent, as restyle()
        // walks m_positions->rows().
        m_positions->addRow(row);
        column->addWidget(row);
    }
    auto *info = new QWidget(body);
    auto *infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(4, 8, 4, 0);
    auto *infoIcon = new QLabel(info);
    infoIcon->setObjectName(QStringLiteral("infoIcon"));
    infoIcon->setFixedSize(16, 16);
    infoRow->addWidget(infoIcon, 0, Qt::AlignTop);
    QLabel *infoText
        = label(QStringLiteral("쪽지 팝업을 설정합니다. 대화방 팝업은 각 대화방 메뉴에서 설정합니다."),
                QStringLiteral("info"), info);
    infoRow->addWidget(infoText, 1);
    column->addWidget(info);
    column->addStretch(1);
    m_texts = { heading, line, popupsTitle, placeTitle, infoText, infoIcon };

    auto *bar = new QWidget(this);
    auto *barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(20, 8, 20, 20);
    m_save = new FilledButton(QStringLiteral("저장하기"), bar);
    m_save->setObjectName(QStringLiteral("saveNotifications"));
    m_save->setFixedHeight(50);
    barLayout->addWidget(m_save);
    outer->addWidget(bar);

    // A switch changes only the page's copy.
    connect(m_popupRow, &components::ToggleRow::toggled, this, [this](bool on) {
        // The field is set before showValues() runs; the other way round the switch would be put
        // back to the old value.
        m_popupEnabled = on;
        showValues();
    });
    connect(m_soundRow, &components::ToggleRow::toggled, this, [this](bool on) {
        m_soundEnabled = on;
        showValues();
    });
    connect(m_positions, &components::ChoiceGroup::valueChanged, this, [this](const QString &value) {
        m_position = value;
        showValues();
    });
    connect(m_save, &QPushButton::clicked, this, [this] { spawn(this, save()); });
    connect(AppTheme::notifier(), &AppTheme::changed, this, &NotificationSettingsPage::restyle);
    restyle();
    showValues();
    // Comes last because a QCoro task runs at once up to its first suspension, and what load()
    // sets when it goes on are the controls made above.
    spawn(this, load());
}

// The one way from the fields to the controls. It runs after each change of a field, so the
// position rows also follow the pop-up switch at once.
void NotificationSettingsPage::showValues()
{
    m_popupRow->setOn(m_popupEnabled);
    m_soundRow->setOn(m_soundEnabled);
    m_positions->setValue(m_position);
    // While pop-ups are off the rows keep the choice and ignore clicks.
    m_positions->setEnabled(m_popupEnabled);
}

// Reads into locals and copies them to the page together once all three reads have succeeded. If
// the second read throws, the position already read is dropped, the page keeps its defaults,
// isLoaded() stays false and nothing goes to the host.
QCoro::Task<> NotificationSettingsPage::load()
{
    const QPointer<NotificationSettingsPage> self(this);
    // A copy in the coroutine's frame, because m_service is destroyed with the page while a read
    // may still be waiting. The host's address is taken here for the same reason: m_session is
    // reached through the page.
    const NotificationSettingsService service = m_service;
    NativeHost *native = &m_session.native();
    QString position;
    bool enabled = true;
    bool sound = true;
    try {
        position = co_await service.loadPopupPosition();
        enabled = co_await service.loadPopupEnabled();
        sound = co_await service.loadPopupSoundEnabled();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("notification settings not read: ")
                + failureText(std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    m_position = position;
    m_popupEnabled = enabled;
    m_soundEnabled = sound;
    // Set before loaded() is emitted, so a slot that asks isLoaded() gets true.
    m_loaded = true;
    showValues();
    Q_EMIT loaded();
    // The page may go while the host answers: nothing after this reads it or its session.
    co_await native->setPopupSettings(position, enabled, sound);
}

// Stores the three values one after another, then pushes them to the host, then shows the dialog.
// A throw from a store step skips the push, the dialog and saved(); steps that had finished before
// it stay stored. As the fields are read step by step, a sound switch flipped while the position
// is being written is still picked up by the third step.
QCoro::Task<> NotificationSettingsPage::save()
{
    const QPointer<NotificationSettingsPage> self(this);
    const NotificationSettingsService service = m_service;
    NativeHost *native = &m_session.native();
    // Each step writes the page's value as it is when the step runs.
    try {
        co_await service.savePopupPosition(m_position);
        // Needed after each wait because the next step reads a member. The third step has its
        // check below the catch.
        if (!self)
            co_return;
        co_await service.savePopupEnabled(m_popupEnabled);
        if (!self)
            co_return;
        co_await service.savePopupSoundEnabled(m_soundEnabled);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("notification settings not stored: ")
                + failureText(std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    const QString position = m_position;
    const bool enabled = m_popupEnabled;
    const bool sound = m_soundEnabled;
    co_await native->setPopupSettings(position, enabled, sound);
    // The dialog needs a page that is alive and still mounted, since its host is looked up from
    // the page. There is no further wait below, so this check holds to the end.
    if (!self || !isMounted(this))
        co_return;

    const Theme &t = AppTheme::current();
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("SavedDialog"));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 22, 24, 24);
    cardColumn->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("저장 완료"), card);
    title->setFont(AppTheme::font(t.body + 2, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    auto *text = new QLabel(QStringLiteral("알림 설정이 저장되었습니다."), card);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    cardColumn->addWidget(title);
    cardColumn->addWidget(text);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    // The user can't close the dialog; the timer below does it after kSavedDialogMs, 900 ms.
    sheet->setDismissible(false);
    components::SheetHost::of(this)->show(sheet);
    // The sheet is the timer's context object, so if it is destroyed earlier the callback is
    // dropped and never sees a dead pointer.
    QTimer::singleShot(kSavedDialogMs, sheet, [sheet] { sheet->finish(0); });
    Q_EMIT saved();
}

// Runs once from the constructor and again on each theme change. The arg() calls fill the lowest
// free numbers in turn, so their order matters: surface and onSurface are %1 and %2, then
// titleMedium, the grey, small - 1 and body are %3 to %6. With small at 12 the subline gets 11pt.
void NotificationSettingsPage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(
        QStringLiteral("#NotificationSettingsPage { background: %1; } #NotificationBody { background: "
                       "transparent; } #heading { color: %2; font-size: %3pt; font-weight: 700; } "
                       "#subline, #info { color: %4; font-size: %5pt; } #group { color: %2; "
                       "font-size: %6pt; font-weight: 700; padding: 4px 2px; }")
            .arg(t.surface.name(), t.onSurface.name())
            .arg(t.titleMedium)
            .arg(t.greyText.name())
            .arg(t.small - 1)
            .arg(t.body));
    // A style sheet colour doesn't reach a pixmap, so the icon has to be drawn again in the new
    // grey. The cast relies on the name "infoIcon" being given to a QLabel.
    for (QWidget *w : m_texts)
        if (w->objectName() == u"infoIcon")
            static_cast<QLabel *>(w)->setPixmap(assetPixmap(QStringLiteral("assets/icons/info.svg"),
                                                            QSize(16, 16), devicePixelRatioF(), t.greyText));
    m_popupRow->setAccent(t.brand);
    m_soundRow->setAccent(t.brand);
    for (components::ChoiceRow *row : m_positions->rows())
        row->setAccent(t.brand);
}

} // namespace quillmere::app
