#include "app/features/home/friends/group_dialogs.h"

#include "app/components/form_field.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere::app::friends {

namespace {

const QString kDuplicate = QStringLiteral("이미 같은 이름의 그룹이 있습니다.");
const QString kChecking = QStringLiteral("중복 확인 중...");

components::Sheet *sheetOf(QWidget *w)
{
    for (QWidget *p = w; p; p = p->parentWidget()) {
        if (auto *sheet = qobject_cast<components::Sheet *>(p))
            return sheet;
    }
    return nullptr;
}

QPushButton *pillButton(const QString &text, const QColor &fill, const QColor &ink, QWidget *parent,
                        bool bold = true)
{
    const Theme &t = AppTheme::current();
    auto *b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(44);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                       " font-weight: %4; padding: 0 16px; }"
                       "QPushButton:hover { background: %5; }")
            .arg(fill.name(QColor::HexArgb), ink.name(QColor::HexArgb))
            .arg(t.buttonRadius)
            .arg(bold ? 700 : 400)
            .arg(fill.darker(108).name(QColor::HexArgb)));
    return b;
}

QLabel *titleLabel(const QString &text, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setFont(AppTheme::font(t.titleMedium - 1, QFont::Bold));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    return l;
}

QLabel *messageLabel(const QString &text, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setFont(AppTheme::font(t.small));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    return l;
}

QColor greyFill()
{
    const Theme &t = AppTheme::current();
    return t.dark ? QColor(0x3A, 0x3A, 0x3C) : QColor(0xE5, 0xE5, 0xEA);
}

} // namespace

// ---- Create ----

CreateGroupDialog::CreateGroupDialog(DuplicateCheck isDuplicate, Create createFn, QWidget *parent)
    : QWidget(parent)
    , m_createFn(std::move(createFn))
{
    const Theme &t = AppTheme::current();
    setObjectName(QStringLiteral("CreateGroupDialog"));
    setFixedWidth(320);

    auto *header = new QHBoxLayout;
    auto *close = new QPushButton(QStringLiteral("×"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setFixedSize(32, 32);
    close->setStyleSheet(
        QStringLiteral("QPushButton { border: none; color: %1; font-size: 20px; }").arg(t.greyText.name()));
    auto *spacer = new QWidget(this);
    spacer->setFixedSize(32, 32);
    header->addWidget(spacer);
    header->addWidget(titleLabel(QStringLiteral("새 그룹 만들기"), this), 1);
    header->addWidget(close);

    m_field = new components::FormField(QStringLiteral("그룹 이름"), QString(), RoundedField::Trailing::Clear,
                                        RoundedField::Label::Inside, this);
    // A failing check leaves the line at "checking" until the next change, as the status says.
    m_field->setAsyncCheck(
        [isDuplicate = std::move(isDuplicate)](QString name) -> QCoro::Task<std::optional<QString>> {
            return [](DuplicateCheck check, QString n) -> QCoro::Task<std::optional<QString>> {
                const bool duplicate = co_await check(n);
                co_return duplicate ? std::optional<QString>(kDuplicate) : std::nullopt;
            }(isDuplicate, std::move(name));
        },
        kCheckPauseMs, kChecking);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setFont(AppTheme::font(t.small - 1));
    m_status->setMinimumHeight(18);

    m_cancel = pillButton(QStringLiteral("취소"), greyFill(), t.onSurface, this);
    m_create = pillButton(QStringLiteral("생성"), t.brand, Qt::white, this);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_create, 1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 20);
    layout->setSpacing(10);
    layout->addLayout(header);
    layout->addWidget(m_field);
    layout->addWidget(m_status);
    layout->addLayout(buttons);

    connect(m_field, &components::FormField::stateChanged, this, &CreateGroupDialog::refreshStatus);
    connect(m_field, &components::FormField::submitted, this, [this] { spawn(this, create()); });
    connect(close, &QPushButton::clicked, this, &CreateGroupDialog::close);
    connect(m_cancel, &QPushButton::clicked, this, &CreateGroupDialog::close);
    connect(m_create, &QPushButton::clicked, this, [this] { spawn(this, create()); });
    refreshStatus();
}

void CreateGroupDialog::refreshStatus()
{
    const Theme &t = AppTheme::current();
    // The field's own line shows a found duplicate; this line says a check is running.
    const bool checking = m_field->isChecking();
    m_status->setText(checking ? kChecking : QString());
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
}

void CreateGroupDialog::close()
{
    if (components::Sheet *sheet = sheetOf(this))
        sheet->finish(0);
}

QCoro::Task<> CreateGroupDialog::create()
{
    if (m_creating)
        co_return;
    m_creating = true;
    ++m_started;
    QPointer<CreateGroupDialog> self(this);
    using R = data::FavoriteFriendService::CreateResult;
    R result = R::Empty;
    bool failed = false;
    try {
        result = co_await m_createFn(m_field->text());
    } catch (...) {
        failed = true; // the dialog stays open, without a message
    }
    if (!self)
        co_return;
    m_creating = false;
    Q_EMIT createFinished();
    if (failed)
        co_return;
    if (result == R::Duplicate) {
        m_field->setError(kDuplicate);
    } else if (result == R::Created) {
        Q_EMIT created();
        if (components::Sheet *sheet = sheetOf(this))
            sheet->finish(1);
    }
}

CreateGroupDialog *CreateGroupDialog::openOver(QWidget *over, const data::FavoriteFriendService &groups,
                                               QString myUid)
{
    const data::FavoriteFriendService *service = &groups;
    auto *dialog = new CreateGroupDialog(
        [service, myUid](QString name) { return service->hasGroupNamed(myUid, std::move(name)); },
        [service, myUid](QString text) { return service->createGroup(myUid, std::move(text)); });
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, dialog);
    components::SheetHost::of(over)->show(sheet);
    dialog->field()->edit()->setFocus();
    return dialog;
}

// ---- Action sheets and confirmations ----

QCoro::Task<int> chooseAction(QWidget *over, QString title, QString message, QList<SheetAction> actions)
{
    const Theme &t = AppTheme::current();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ActionSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(8);
    layout->addWidget(titleLabel(title, content));
    if (!message.isEmpty())
        layout->addWidget(messageLabel(message, content));
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    for (int i = 0; i < actions.size(); ++i) {
        const SheetAction &a = actions.at(i);
        auto *b = pillButton(a.label, t.dark ? QColor(0x2C, 0x2C, 0x2E) : QColor(0xF2, 0xF2, 0xF7),
                             a.destructive ? QColor(0xFF, 0x3B, 0x30) : t.brand, content, false);
        b->setObjectName(QStringLiteral("action%1").arg(i));
        QObject::connect(b, &QPushButton::clicked, sheet, [sheet, i] { sheet->finish(i + 1); });
        layout->addWidget(b);
    }
    auto *cancel = pillButton(QStringLiteral("취소"), greyFill(), t.brand, content);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    layout->addSpacing(4);
    layout->addWidget(cancel);
    const int chosen = co_await components::SheetHost::of(over)->exec(sheet);
    co_return chosen - 1;
}

QCoro::Task<bool> confirm(QWidget *over, QString title, QString message, QString action, bool destructive)
{
    const Theme &t = AppTheme::current();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ConfirmDialog"));
    content->setFixedWidth(300);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(10);
    layout->addWidget(titleLabel(title, content));
    layout->addWidget(messageLabel(message, content));
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, content);
    auto *cancel = pillButton(QStringLiteral("취소"), greyFill(), t.onSurface, content);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *ok = pillButton(action, destructive ? QColor(0xFF, 0x3B, 0x30) : t.brand, Qt::white, content);
    ok->setObjectName(QStringLiteral("confirm"));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cancel, 1);
    buttons->addWidget(ok, 1);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    QObject::connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
    const int result = co_await components::SheetHost::of(over)->exec(sheet);
    co_return result == 1;
}

QString deleteGroupMessage(const QString &name)
{
    return QStringLiteral("\"%1\" 그룹을 삭제하시겠습니까?\n그룹에 있던 친구들은 그룹에서 해제됩니다.")
        .arg(name);
}

// ---- Rename ----

RenameGroupDialog::RenameGroupDialog(const QString &name, Rename rename, QWidget *parent)
    : QWidget(parent)
    , m_name(name)
    , m_rename(std::move(rename))
{
    const Theme &t = AppTheme::current();
    setObjectName(QStringLiteral("RenameGroupDialog"));
    setFixedWidth(300);
    m_edit = new QLineEdit(name, this);
    m_edit->setPlaceholderText(QStringLiteral("그룹 이름"));
    m_edit->setMinimumHeight(40);
    m_edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: %3px;"
                       " padding: 0 10px; color: %4; }")
            .arg(t.field.name(), t.outline.name())
            .arg(t.fieldRadius)
            .arg(t.onSurface.name()));
    auto *cancel = pillButton(QStringLiteral("취소"), greyFill(), t.onSurface, this, false);
    cancel->setObjectName(QStringLiteral("cancel"));
    m_save = pillButton(QStringLiteral("저장"), t.brand, Qt::white, this, true);
    m_save->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cancel, 1);
    buttons->addWidget(m_save, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);
    layout->addWidget(titleLabel(QStringLiteral("그룹 이름 수정"), this));
    layout->addWidget(m_edit);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &RenameGroupDialog::close);
    connect(m_save, &QPushButton::clicked, this, [this] { spawn(this, save()); });
    connect(m_edit, &QLineEdit::returnPressed, this, [this] { spawn(this, save()); });
}

void RenameGroupDialog::close()
{
    if (components::Sheet *sheet = sheetOf(this))
        sheet->finish(0);
}

QCoro::Task<> RenameGroupDialog::save()
{
    if (m_saving)
        co_return;
    const QString text = m_edit->text();
    if (text.trimmed().isEmpty() || text.trimmed() == m_name) {
        close();
        co_return;
    }
    m_saving = true;
    QPointer<RenameGroupDialog> self(this);
    bool failed = false;
    try {
        co_await m_rename(text);
    } catch (...) {
        failed = true; // stays open, without a message
    }
    if (!self)
        co_return;
    m_saving = false;
    if (!failed) {
        if (components::Sheet *sheet = sheetOf(this))
            sheet->finish(1);
    }
}

RenameGroupDialog *RenameGroupDialog::openOver(QWidget *over, const data::FavoriteFriendService &groups,
                                               QString myUid, QString groupId, QString name)
{
    const data::FavoriteFriendService *service = &groups;
    auto *dialog = new RenameGroupDialog(name, [service, myUid, groupId, name](QString text) {
        return service->renameGroup(myUid, groupId, name, std::move(text));
    });
    components::SheetHost::of(over)->show(new components::Sheet(components::Sheet::Kind::Dialog, dialog));
    dialog->edit()->setFocus();
    dialog->edit()->selectAll();
    return dialog;
}

} // namespace quillmere::app::friends
