#pragma once

#include "app/data/favorite_friends.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillmere::app::components {
class FormField;
class Sheet;
} // namespace quillmere::app::components

// The dialogs and sheets of the favourite groups, on the kit's sheets: the create-group dialog (also the
// friend profile's), the group's action sheet, the rename and delete dialogs and the group choice sheet.
namespace quillmere::app::friends {

// The create-group dialog's content: the name field with its duplicate check 300 ms after the last change,
// "중복 확인 중..." while a check runs, and "취소"/"생성". "생성" runs one creation at a time: pressing it
// again while one runs does nothing, so a double click makes one group. Closes its sheet on creation.
class CreateGroupDialog : public QWidget {
    Q_OBJECT
public:
    // Whether a group has exactly this name (trimmed, not empty).
    using DuplicateCheck = std::function<QCoro::Task<bool>(QString name)>;
    using Create = std::function<QCoro::Task<data::FavoriteFriendService::CreateResult>(QString text)>;

    static constexpr int kCheckPauseMs = 300;

    CreateGroupDialog(DuplicateCheck isDuplicate, Create create, QWidget *parent = nullptr);

    // The dialog for myUid's groups, shown over `over`'s window; returns at once.
    static CreateGroupDialog *openOver(QWidget *over, const data::FavoriteFriendService &groups,
                                       QString myUid);

    components::FormField *field() const { return m_field; }
    QLabel *status() const { return m_status; }
    QPushButton *createButton() const { return m_create; }
    QPushButton *cancelButton() const { return m_cancel; }
    // The creations started by "생성" so far.
    int creationsStarted() const { return m_started; }

Q_SIGNALS:
    void created();
    void createFinished();

private:
    QCoro::Task<> create();
    void refreshStatus();
    void close();

    Create m_createFn;
    components::FormField *m_field = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_create = nullptr;
    bool m_creating = false;
    int m_started = 0;
};

// A modal action sheet: a title, an optional message, one button per action (red when destructive) and
// "취소". Completes with the chosen action's index, or -1.
struct SheetAction {
    QString label;
    bool destructive = false;
};
QCoro::Task<int> chooseAction(QWidget *over, QString title, QString message, QList<SheetAction> actions);

// A dialog with a title, a message and "취소" plus one confirming action; true when it was confirmed.
QCoro::Task<bool> confirm(QWidget *over, QString title, QString message, QString action, bool destructive);

// The rename dialog ("그룹 이름 수정"): "저장" runs the rename and closes when it has completed (at once
// for an empty or unchanged name, without a write); a failing rename leaves it open.
class RenameGroupDialog : public QWidget {
    Q_OBJECT
public:
    using Rename = std::function<QCoro::Task<>(QString text)>;
    RenameGroupDialog(const QString &name, Rename rename, QWidget *parent = nullptr);
    static RenameGroupDialog *openOver(QWidget *over, const data::FavoriteFriendService &groups,
                                       QString myUid, QString groupId, QString name);
    QLineEdit *edit() const { return m_edit; }
    QPushButton *saveButton() const { return m_save; }

private:
    QCoro::Task<> save();
    void close();

    QString m_name;
    Rename m_rename;
    QLineEdit *m_edit = nullptr;
    QPushButton *m_save = nullptr;
    bool m_saving = false;
};

// The delete confirmation's message.
QString deleteGroupMessage(const QString &name);

} // namespace quillmere::app::friends
