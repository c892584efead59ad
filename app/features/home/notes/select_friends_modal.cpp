/*
 * Lets the user pick note recipients from a live list of users and hands the picks to a callback.
 * The query's result fills the model, the delegate paints it, and a click or activation on a row
 * ends in toggle(). Ticks are held twice: m_selected keeps the order and names that are handed
 * over, the model's m_checked only drives the painted boxes, so toggle() has to change both.
 * finish() runs the callback first and then emits finished(), which show() has tied to closing the
 * sheet.
 */
#include "app/features/home/notes/select_friends_modal.h"

#include "app/components/filled_button.h"
#include "app/components/rounded_field.h"
#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/data/records.h"
#include "app/data/repositories.h"
#include "app/features/root/main_session.h"
#include "cloud/firestore/error.h"

#include <QAbstractListModel>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSet>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace quillmere::app {

// The picker's own names, apart from the other screens' built in the same unit.
namespace picker {

constexpr int kWidth = 420;
constexpr int kHeight = 520;
constexpr int kInset = 20;
constexpr int kRowHeight = 60;
constexpr int kAvatar = 40;
constexpr int kCheck = 20;

// The name a user is shown and picked with.
QString shownName(const data::UserProfile &user)
{
    return user.nickname.isEmpty() ? QStringLiteral("이름없음") : user.nickname;
}

// These values share one switch in Model::data() with KeyRole and FilterRole, so they must stay
// distinct from both.
enum PickRole { CheckedRole = components::RowList::FilterRole + 1, AvatarRole };

// A row of the picker: a round avatar with the nickname's first character, the name, and at the right a
// check box that shows whether the user is ticked.
class PickDelegate : public components::RowDelegate {
public:
    int rowHeight(const QModelIndex &, int) const override { return kRowHeight; }

    void paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override
    {
        const Theme &t = AppTheme::current();
        p.setRenderHint(QPainter::Antialiasing);
        if (state.hovered)
            p.fillRect(rect, t.rowHover);

        // Centred on the row's height: in a 60 high row at y 0 the centre is 29, so the disc
        // starts at 9 and ends at 48.
        const QRect avatar(rect.left() + kInset, rect.center().y() - kAvatar / 2, kAvatar, kAvatar);
        p.setPen(Qt::NoPen);
        p.setBrush(t.secondary);
        p.drawEllipse(avatar);
        p.setPen(t.filledButtonText);
        p.setFont(AppTheme::font(t.body, QFont::DemiBold));
        p.drawText(avatar, Qt::AlignCenter, index.data(AvatarRole).toString());

        // Placed from the right edge, so it stays there whatever the row's width. In a row 420
        // wide at x 0, right() is 419 and the box starts at 379.
        const QRect check(rect.right() - kInset - kCheck, rect.center().y() - kCheck / 2, kCheck, kCheck);
        const bool checked = index.data(CheckedRole).toBool();
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(t.primary);
            p.drawRoundedRect(QRectF(check), 4, 4);
            QPainterPath tick;
            // The tick is laid out for a 20 pixel box. From the box's corner it runs through (5,
            // 9.5), (8.5, 13) and (15, 6), so a change of kCheck needs new offsets here.
            tick.moveTo(check.left() + 5, check.center().y() + 0.5);
            tick.lineTo(check.left() + 8.5, check.center().y() + 4);
            tick.lineTo(check.right() - 4, check.top() + 6);
            p.setPen(QPen(t.filledButtonText, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        } else {
            p.setPen(QPen(t.mutedText, 1.5));
            p.setBrush(Qt::NoBrush);
            // The inset is half the 1.5 pen, which keeps the whole stroke inside the box and gives
            // it the same outer size as the filled one.
            p.drawRoundedRect(QRectF(check).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }

        // right() is the last pixel inside the disc, hence the + 1 before the gap of 14. For a 420
        // wide row the disc ends at 59, the name starts at 74 and gets 379 - 12 - 74 = 293 pixels;
        // a very narrow row gets 0 instead of a negative width.
        const int left = avatar.right() + 1 + 14;
        const int width = std::max(0, check.left() - 12 - left);
        const QFont font = AppTheme::font(t.body);
        p.setFont(font);
        p.setPen(t.listText);
        p.drawText(
            QRect(left, rect.top(), width, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    }
};

} // namespace picker

// The users of the query's last result, in its order, and which of them are ticked.
class SelectFriendsModal::Model : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Replaces the rows as a whole but leaves m_checked alone, so ticks survive each new result of
    // the live query.
    void setUsers(QList<data::UserProfile> users)
    {
        beginResetModel();
        m_users = std::move(users);
        endResetModel();
    }
    // Keyed by uid and not by row, so it also works for a user the current result no longer holds;
    // then no row is repainted. The set changes before dataChanged goes out, because a view may
    // read the role during the signal.
    void setChecked(const QString &uid, bool checked)
    {
        if (checked)
            m_checked.insert(uid);
        else
            m_checked.remove(uid);
        for (int row = 0; row < m_users.size(); ++row) {
            if (m_users.at(row).uid == uid)
                Q_EMIT dataChanged(index(row), index(row), { picker::CheckedRole });
        }
    }
    // The pointer leads into m_users and is good only until the next setUsers(); null when the
    // last result has no such user.
    const data::UserProfile *user(const QString &uid) const
    {
        const auto it = std::find_if(m_users.cbegin(), m_users.cend(),
                                     [&](const data::UserProfile &u) { return u.uid == uid; });
        return it == m_users.cend() ? nullptr : &*it;
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_users.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_users.size())
            return {};
        const data::UserProfile &u = m_users.at(index.row());
        switch (role) {
        case components::RowList::KeyRole:
            return u.uid;
        case Qt::DisplayRole:
            return picker::shownName(u);
        // Lower case here matches the lower-case text setQuery() passes to the list. Because it
        // goes through shownName(), a user without a nickname is filtered by the placeholder name.
        case components::RowList::FilterRole:
            return picker::shownName(u).toLower();
        case picker::CheckedRole:
            return m_checked.contains(u.uid);
        case picker::AvatarRole:
            // at(0) must not be called on an empty string, so a user without a nickname gets a
            // disc with no character.
            return u.nickname.isEmpty() ? QString() : QString(u.nickname.at(0));
        default:
            return {};
        }
    }

private:
    QList<data::UserProfile> m_users;
    QSet<QString> m_checked;
};

SelectFriendsModal::SelectFriendsModal(MainSession &session, QString uid, OnSelected onSelected,
                                       QWidget *parent)
    : QWidget(parent)
    , m_uid(std::move(uid))
    , m_onSelected(std::move(onSelected))
    , m_model(new Model(this))
{
    setObjectName(QStringLiteral("SelectFriendsModal"));
    const Theme &t = AppTheme::current();

    auto *title = new QLabel(QStringLiteral("받는 사람 선택"), this);
    title->setFont(AppTheme::font(t.titleMedium, QFont::Bold));
    m_search = new QLineEdit(this);
    addClearAction(m_search, t.mutedText, QSize(16, 16));
    connect(m_search, &QLineEdit::textChanged, this, &SelectFriendsModal::setQuery);

    m_list = new components::RowList(this);
    m_list->setModel(m_model);
    m_list->setDelegate(std::make_unique<picker::PickDelegate>());
    // Rows are passed on by key, the uid, since a new result can put another user at the same row
    // number.
    connect(m_list, &components::RowList::rowClicked, this, [this](const QModelIndex &index) {
        toggle(index.data(components::RowList::KeyRole).toString());
    });
    connect(m_list, &components::RowList::rowActivated, this, [this](const QModelIndex &index) {
        toggle(index.data(components::RowList::KeyRole).toString());
    });
    auto *waiting = new QWidget(this);
    auto *waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->addWidget(new Spinner(28, waiting), 0, Qt::AlignCenter);
    // Made without a parent; addLayout() below takes it over. The first widget added to a stacked
    // layout is the current one, so the spinner shows until the query answers.
    m_body = new QStackedLayout;
    m_body->addWidget(waiting);
    m_body->addWidget(m_list);

    m_done = new FilledButton(QStringLiteral("완료"), this);
    m_done->setCursor(Qt::PointingHandCursor);
    connect(m_done, &QPushButton::clicked, this, &SelectFriendsModal::finish);

    auto *layout = new QVBoxLayout(this);
    // No side margins here: the list reaches both edges and its hover fill spans the dialog, while
    // the title, search and button rows bring their own inset.
    layout->setContentsMargins(0, picker::kInset, 0, picker::kInset);
    layout->setSpacing(12);
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(picker::kInset, 0, picker::kInset, 0);
    titleRow->addWidget(title);
    layout->addLayout(titleRow);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(picker::kInset, 0, picker::kInset, 0);
    searchRow->addWidget(m_search);
    layout->addLayout(searchRow);
    layout->addLayout(m_body, 1);
    auto *doneRow = new QHBoxLayout;
    doneRow->setContentsMargins(picker::kInset, 0, picker::kInset, 0);
    doneRow->addWidget(m_done);
    layout->addLayout(doneRow);

    // Started last, because the callback uses the model, the stack and the list. The registration
    // is a member, so it is kept as long as the object the callback captures.
    m_registration = session.profiles().listenUsersWithFriend(
        m_uid, [this](const QList<data::UserProfile> &users, const cloud::FirestoreError *error) {
            // An error is only logged and leaves the users of an earlier result in place. Either
            // way the loading state ends, so a failed first read shows an empty list and not an
            // endless spinner.
            if (error)
                qDebug().noquote() << "Recipient picker: friends not read: " + error->message();
            else
                m_model->setUsers(users);
            m_loading = false;
            m_body->setCurrentWidget(m_list);
        });
}

SelectFriendsModal::~SelectFriendsModal() = default;

SelectFriendsModal *SelectFriendsModal::show(QWidget *over, MainSession &session, QString uid,
                                             OnSelected onSelected)
{
    auto *modal = new SelectFriendsModal(session, std::move(uid), std::move(onSelected));
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, modal);
    sheet->setDialogWidth(picker::kWidth);
    // The sheet is the connection's context object, so the lambda can't run once the sheet is
    // destroyed.
    connect(modal, &SelectFriendsModal::finished, sheet, [sheet] { sheet->finish(1); });
    components::SheetHost::of(over)->show(sheet);
    return modal;
}

QSize SelectFriendsModal::sizeHint() const
{
    return { picker::kWidth, picker::kHeight };
}

// Parallel to selectedNames(): the same index in both lists is the same user, since both walk
// m_selected in order.
QStringList SelectFriendsModal::selectedUids() const
{
    QStringList uids;
    for (const Pick &pick : m_selected)
        uids << pick.uid;
    return uids;
}

QStringList SelectFriendsModal::selectedNames() const
{
    QStringList names;
    for (const Pick &pick : m_selected)
        names << pick.name;
    return names;
}

bool SelectFriendsModal::isSelected(const QString &uid) const
{
    return std::any_of(m_selected.cbegin(), m_selected.cend(), [&](const Pick &p) { return p.uid == uid; });
}

void SelectFriendsModal::toggle(const QString &uid)
{
    // Each pick keeps its own name, so unticking one of two users of the same nickname leaves the other's
    // name with the other's uid.
    const auto picked
        = std::find_if(m_selected.begin(), m_selected.end(), [&](const Pick &p) { return p.uid == uid; });
    // Unticking comes before the model lookup, so a pick can be dropped even after its user has
    // left the list.
    if (picked != m_selected.end()) {
        m_selected.erase(picked);
        m_model->setChecked(uid, false);
        return;
    }
    const data::UserProfile *user = m_model->user(uid);
    if (!user)
        return;
    // The name is copied at this moment, so a later nickname change doesn't alter the pick. A new
    // pick goes to the end: with A, B, C ticked, toggling B twice gives A, C, B.
    m_selected.append({ uid, picker::shownName(*user) });
    m_model->setChecked(uid, true);
}

void SelectFriendsModal::finish()
{
    // The callback may destroy this dialog, so the guard is checked before the signal is emitted.
    // With nothing ticked the callback still runs, with two empty lists.
    const QPointer<SelectFriendsModal> alive(this);
    if (m_onSelected)
        m_onSelected(selectedUids(), selectedNames());
    if (alive)
        Q_EMIT finished();
}

void SelectFriendsModal::setQuery(const QString &text)
{
    // Only the list's display is narrowed; ticked users hidden by the search stay in m_selected
    // and are handed over too.
    m_query = text.toLower();
    m_list->setFilterText(m_query);
}

} // namespace quillmere::app
