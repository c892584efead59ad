/*
 * Shows the three theme modes as a card of choice rows and applies the one picked. A pick goes to
 * the session's ThemeController, whose themeModeChanged signal comes back to showMode() to move
 * the mark, so the rows also follow a mode changed elsewhere. The mode's text form is each row's
 * value and the link between rows and modes. Colours and font sizes are set apart from that, in
 * restyle(), whenever the theme changes.
 */
#include "app/features/home/settings/display_settings_page.h"
#include "app/features/home/settings/settings_page_frame.h"

#include "app/components/asset_image.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/settings_rows.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/features/root/main_session.h"

#include <QDebug>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

using Mode = ThemeController::Mode;

struct ModeRow {
    const char *label;
    const char *line;
    const char *icon;
    Mode mode;
};

// The order here is the order on the page; the constructor makes one row per entry.
const ModeRow kModeRows[] = {
    { "라이트 모드", "밝은 환경에서 적합한 모드", "assets/icons/sun.svg", Mode::Light },
    { "다크 모드", "야간 환경에 적합한 모드", "assets/icons/moon.svg", Mode::Dark },
    { "시스템 기본값", "시스템 디스플레이 설정에 따라 전환", "assets/icons/phone.svg", Mode::System },
};

// The rounded card behind the rows.
class Card : public QWidget {
public:
    explicit Card(QWidget *parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(t.divider, 1));
        p.setBrush(t.card);
        // The half pixel inset centres the 1 pixel outline on whole pixels and keeps it inside the
        // widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.boxRadius, t.boxRadius);
        // Thin lines between the rows.
        const QList<QWidget *> rows = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        // Starts at the second child, so three rows get two lines, each at the top of its row.
        // Every direct child counts as a row, so another widget placed in the card would get a
        // line as well.
        for (int i = 1; i < rows.size(); ++i)
            p.fillRect(QRect(16, rows[i]->y(), width() - 32, 1), t.divider);
    }
};

} // namespace

AppDisplaySettingPage::AppDisplaySettingPage(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
{
    setObjectName(QStringLiteral("AppDisplaySettingPage"));
    // A QWidget subclass needs this attribute for the style sheet's background to be painted.
    setAttribute(Qt::WA_StyledBackground);
    const SettingsPageFrame frame = buildSettingsPageFrame(
        this, QStringLiteral("화면 설정"), QStringLiteral("DisplayBody"), QMargins(24, 24, 24, 24), 8);
    m_nav = frame.nav;
    QWidget *body = frame.body;
    QVBoxLayout *column = frame.column;
    auto *picture = new QLabel(body);
    picture->setObjectName(QStringLiteral("modePicture"));
    picture->setPixmap(assetPixmap(QStringLiteral("assets/mode.png"), QSize(120, 120), devicePixelRatioF()));
    column->addWidget(picture, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    auto *heading = new QLabel(QStringLiteral("화면 설정"), body);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto *line = new QLabel(QStringLiteral("시스템 화면 모드를 선택하세요."), body);
    line->setObjectName(QStringLiteral("subline"));
    line->setAlignment(Qt::AlignCenter);
    column->addWidget(line);
    column->addSpacing(16);
    auto *section = new QLabel(QStringLiteral("모드"), body);
    section->setObjectName(QStringLiteral("section"));
    column->addWidget(section);
    m_texts = { heading, line, section };

    auto *card = new Card(body);
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 4, 0, 4);
    cardColumn->setSpacing(0);
    for (const ModeRow &r : kModeRows) {
        // The first argument is the row's value: showMode() compares it with modeText() and
        // markedMode() turns it back with modeFromText(), so all three must use the same text
        // form.
        auto *row = new components::ChoiceRow(ThemeController::modeText(r.mode), QString::fromUtf8(r.icon),
                                              QString::fromUtf8(r.label), QString::fromUtf8(r.line),
                                              components::ChoiceRow::Description::Below, card);
        row->setMark(components::ChoiceRow::Mark::CircledTick);
        cardColumn->addWidget(row);
        m_rows << row;
        const Mode mode = r.mode;
        // The row already marked writes its mode again too.
        connect(row, &components::ChoiceRow::picked, this, [this, mode] {
            // The lambda captures nothing and takes its data as arguments, because a coroutine
            // keeps copies of its parameters but not of the captures, which would go with the
            // temporary lambda at its first suspension. The controller is passed as a pointer and
            // must outlive the write.
            spawn(this, [](ThemeController *theme, Mode m) -> QCoro::Task<> {
                try {
                    co_await theme->setThemeMode(m);
                } catch (...) {
                    // Not reported: the mode stays changed in the running program.
                    qDebug().noquote()
                        << QStringLiteral("themeMode not stored: ") + failureText(std::current_exception());
                }
            }(&m_session.theme(), mode));
        });
    }
    column->addWidget(card);
    column->addStretch(1);

    connect(&session.theme(), &ThemeController::themeModeChanged, this, &AppDisplaySettingPage::showMode);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &AppDisplaySettingPage::restyle);
    // Signals report only later changes, so the first look and mark are set by hand. Both calls
    // loop over m_rows and therefore come after the rows are built.
    restyle();
    showMode(session.theme().themeMode());
}

ThemeController::Mode AppDisplaySettingPage::markedMode() const
{
    for (const components::ChoiceRow *row : m_rows)
        if (row->isChosen())
            return ThemeController::modeFromText(row->value());
    // Reached when no row is marked; the system mode is then given.
    return Mode::System;
}

void AppDisplaySettingPage::showMode(ThemeController::Mode mode)
{
    // Sets every row and not just the new one, which clears the earlier mark in the same pass.
    for (components::ChoiceRow *row : m_rows)
        row->setChosen(row->value() == ThemeController::modeText(mode));
}

void AppDisplaySettingPage::restyle()
{
    const Theme &t = AppTheme::current();
    // Each arg() call fills the lowest numbered place left, so the order of the calls matters. The
    // first fills %1 and %2 together, then come %3, %4 in both of its places, %5 and %6.
    setStyleSheet(QStringLiteral("#AppDisplaySettingPage { background: %1; } #DisplayBody { background: "
                                 "transparent; } #heading { color: %2; font-size: %3pt; font-weight: 700; } "
                                 "#subline { color: %4; font-size: %5pt; } #section { color: %4; "
                                 "font-size: %6pt; font-weight: 600; }")
                      .arg(t.surface.name(), t.onSurface.name())
                      .arg(t.titleMedium)
                      .arg(t.greyText.name())
                      .arg(t.body)
                      .arg(t.small - 1));
    // The accent goes to the rows through their setter, as the sheet above has no rule for them.
    for (components::ChoiceRow *row : m_rows)
        row->setAccent(t.brand);
    update();
}

} // namespace quillmere::app
