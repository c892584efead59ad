// The screen kit's pieces in one window, to look at: a list of rows with two sections, a form field with its
// error line, toggle and choice rows, and a sheet over it all. `kit_gallery [light|dark]
// [dialog|bottom|none]`.
#include "app/components/form_field.h"
#include "app/components/row_list.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

using namespace quillmere::app;
using namespace quillmere::app::components;

namespace {

// Shows sample data in real widgets, so most of the code is wiring. Each call packs one person's
// values into the item roles that RowList defines, and main appends the items to a model that the
// list is given. The form beside it is built by hand, and both go into one window. The sheet comes
// last, from a timer that can fire only once the event loop runs, so it opens over a window
// already shown.
QStandardItem *row(const QString &key, const QString &name, const QString &status, const QString &section,
                   int unread, const QColor &picture)
{
    auto *item = new QStandardItem(name);
    item->setData(key, RowList::KeyRole);
    item->setData(section, RowList::SectionRole);
    item->setData(status, RowList::SubtitleRole);
    item->setData(unread, RowList::BadgeRole);
    item->setData(picture, Qt::DecorationRole);
    return item;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The theme word is found at any position, while the sheet word is read by position further
    // down. Without "dark" the light theme is applied.
    const bool dark = args.contains(QStringLiteral("dark"));
    AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
    const Theme &t = AppTheme::current();

    QWidget window;
    window.setWindowTitle(QStringLiteral("screen kit"));
    window.setAutoFillBackground(true);

    QStandardItemModel model;
    model.appendRow(row(QStringLiteral("u1"), QStringLiteral("김하늘"), QStringLiteral("오늘도 화이팅"),
                        QStringLiteral("g"), 3, QColor(0x9FC5F8)));
    // An empty status and a three-digit count, to see a row without its second line and with a
    // wide badge.
    model.appendRow(row(QStringLiteral("u2"), QStringLiteral("박서준"), QString(), QStringLiteral("g"), 120,
                        QColor(0xF6B26B)));
    model.appendRow(row(QStringLiteral("u3"), QStringLiteral("이도윤"), QStringLiteral("회의 중"),
                        QStringLiteral("u"), 0, QColor(0xB6D7A8)));
    model.appendRow(row(QStringLiteral("u4"), QStringLiteral("최지우"), QStringLiteral("휴가 다녀옵니다"),
                        QStringLiteral("u"), 12, QColor(0xD5A6BD)));
    auto *list = new RowList;
    // The keys "g" and "u" are the ones the rows carry in SectionRole, so a key changed here must
    // change there too.
    list->setSections({ { QStringLiteral("g"), QStringLiteral("전체 그룹") },
                        { QStringLiteral("u"), QStringLiteral("그룹 미지정") } });
    list->setModel(&model);
    list->setCurrentKey(QStringLiteral("u3"));
    list->setFixedWidth(360);

    auto *form = new QWidget;
    auto *nickname = new FormField(QStringLiteral("사용자명"), QStringLiteral("사용자명을 입력해주세요"));
    // The size counts UTF-16 units. The one-syllable text set below has size 1, under 2, so the
    // check returns its error text.
    nickname->setCheck([](const QString &text) {
        return text.size() < 2 ? std::optional<QString>(QStringLiteral("2글자 이상 입력해주세요."))
                               : std::nullopt;
    });
    nickname->setText(QStringLiteral("곰"));
    auto *password = new FormField(QStringLiteral("비밀번호"), QStringLiteral("숫자 포함 6자리 이상"),
                                   RoundedField::Trailing::Eye);
    auto *popups
        = new ToggleRow(QStringLiteral("assets/icons/alert.svg"), QStringLiteral("쪽지 팝업 알림 사용"));
    popups->setOn(true);
    auto *sound
        = new ToggleRow(QStringLiteral("assets/icons/speaker.svg"), QStringLiteral("쪽지 팝업 알림음"));
    auto *group = new ChoiceGroup(form);
    auto *choices = new QVBoxLayout;
    choices->setSpacing(0);
    // The first entry spells out std::tuple so that the element type can be deduced; the braced
    // entries after it take that type.
    for (const auto &[value, title, description] :
         { std::tuple { "topLeft", "좌측 상단", "화면 왼쪽 위에 표시" },
           { "center", "화면 중앙", "화면 중앙에 표시" },
           { "bottomRight", "우측 하단", "화면 오른쪽 아래에 표시" } }) {
        auto *choice = new ChoiceRow(
            QString::fromUtf8(value), QStringLiteral("assets/icons/arrow_forward.svg"),
            QString::fromUtf8(title), QString::fromUtf8(description), ChoiceRow::Description::Beside);
        group->addRow(choice);
        choices->addWidget(choice);
    }
    group->setValue(QStringLiteral("center"));
    auto *formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(24, 16, 24, 16);
    formLayout->addWidget(nickname);
    formLayout->addWidget(password);
    formLayout->addSpacing(12);
    formLayout->addWidget(popups);
    formLayout->addWidget(sound);
    formLayout->addLayout(choices);
    formLayout->addStretch(1);

    auto *layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    // The list is fixed at 360, so the form takes the rest: at 900 wide, 540 less the layout's
    // spacing.
    layout->addWidget(form, 1);
    window.resize(900, 640);
    window.show();
    password->edit()->setFocus();

    // Index 0 is the program name and 1 the theme, so the sheet word counts only in third place:
    // "kit_gallery bottom" has two arguments and still shows the dialog. Unknown words give the
    // dialog too.
    const QString sheetKind = args.size() > 2 ? args.at(2) : QStringLiteral("dialog");
    if (sheetKind != QStringLiteral("none")) {
        // The captured references to the window and theme stay usable because main is still inside
        // exec when this runs.
        QTimer::singleShot(300, &window, [&window, sheetKind, &t] {
            auto *body = new QWidget;
            auto *title = new QLabel(QStringLiteral("입장 불가"), body);
            title->setFont(AppTheme::font(t.titleMedium, QFont::DemiBold));
            auto *text = new QLabel(QStringLiteral("대화방 최대 인원이 가득 찼습니다."), body);
            text->setWordWrap(true);
            auto *ok = new QPushButton(QStringLiteral("확인"), body);
            ok->setProperty("kind", QStringLiteral("brandText"));
            auto *v = new QVBoxLayout(body);
            v->setContentsMargins(24, 22, 16, 12);
            v->addWidget(title);
            v->addWidget(text);
            v->addWidget(ok, 0, Qt::AlignRight);
            auto *sheet = new Sheet(
                sheetKind == QStringLiteral("bottom") ? Sheet::Kind::Bottom : Sheet::Kind::Dialog, body);
            // With the sheet as context object, the connection ends when the sheet is destroyed.
            QObject::connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
            SheetHost::of(&window)->show(sheet);
        });
    }
    return app.exec();
}
