#pragma once

#include "cloud/firestore/references.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace quillmere::app {

class MainSession;

namespace components {
class RowList;
class Sheet;
} // namespace components

// The main window's recipient picker: the users who list `uid` among their friends, live, with a search
// on the nickname and a check box per user; "완료" hands the ticked users (uids and names, in the order
// they were ticked) to `onSelected` and closes the dialog. Shown over the main window with show(); a click
// beside it closes it without calling anything.
class SelectFriendsModal : public QWidget {
    Q_OBJECT
public:
    using OnSelected = std::function<void(const QStringList &uids, const QStringList &names)>;

    SelectFriendsModal(MainSession &session, QString uid, OnSelected onSelected, QWidget *parent = nullptr);
    ~SelectFriendsModal() override;

    // Shows a picker as a dialog over `over`'s window and gives it (it goes with its dialog).
    static SelectFriendsModal *show(QWidget *over, MainSession &session, QString uid, OnSelected onSelected);

    const QString &uid() const { return m_uid; }
    // The ticked users, in the order they were ticked.
    QStringList selectedUids() const;
    QStringList selectedNames() const;
    bool isSelected(const QString &uid) const;
    // The search text in lower case.
    const QString &query() const { return m_query; }
    // Until the first result of the list's query has come.
    bool isLoading() const { return m_loading; }

    // Ticks the user, or unticks a ticked one.
    void toggle(const QString &uid);
    // What "완료" does: onSelected with the ticked users, then the dialog closes.
    void finish();

    components::RowList *list() const { return m_list; }
    QLineEdit *searchField() const { return m_search; }
    QPushButton *doneButton() const { return m_done; }

    QSize sizeHint() const override;

Q_SIGNALS:
    // "완료" was pressed and onSelected has run: the dialog is to close.
    void finished();

private:
    struct Pick {
        QString uid;
        QString name;
    };
    class Model;

    void setQuery(const QString &text);

    QString m_uid;
    OnSelected m_onSelected;
    QList<Pick> m_selected;
    QString m_query;
    bool m_loading = true;
    Model *m_model = nullptr;
    QLineEdit *m_search = nullptr;
    QStackedLayout *m_body = nullptr;
    components::RowList *m_list = nullptr;
    QPushButton *m_done = nullptr;
    cloud::ListenerRegistration m_registration;
};

} // namespace quillmere::app
