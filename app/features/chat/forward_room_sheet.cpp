/*
 * Lets the user pick the rooms, recent one-to-one chats and friends a message is forwarded to.
 * start asks the hub client for the list, takeAnswer sorts the answer into targets, groups and
 * failures, and refresh redraws the widgets from the members. Handlers change the members first
 * and call refresh afterwards. Picks are kept by id in the order they were made and survive
 * changes of tab, search and filter. Sending or closing sets m_done, after which answers are
 * ignored.
 */
#include "app/features/chat/forward_room_sheet.h"

#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/picture_cache.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/services/hub/hub_client.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace quillmere::app {

using data::RoomListEntry;

namespace {

// Keys of the friend filter. A group's key is the prefix plus its id, so a group whose id is "all"
// cannot be mistaken for the key of all friends.
const QString kAll = QStringLiteral("all");
const QString kUngrouped = QStringLiteral("ungrouped");
const QString kGroupPrefix = QStringLiteral("group:");

// Indexes into m_body, so build has to add the pages in this order.
enum Page { Loading = 0, Error = 1, Rows = 2, Empty = 3 };

// One target: its picture, its name (two lines at most) and the pick mark; a click picks or unpicks it.
class TargetRow : public QWidget {
public:
    // The row is a snapshot: `picked` is fixed here, and a change of pick builds a new row.
    TargetRow(const RoomListEntry &entry, bool picked, QNetworkAccessManager *network,
              std::function<void()> onTap, QWidget *parent)
        : QWidget(parent)
        , m_picked(picked)
        , m_onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("ForwardRow"));
        setProperty("targetId", entry.id);
        setProperty("picked", picked);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(60);
        const Theme t = AppTheme::lightChatTheme();
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(12);
        m_picture = new QLabel(this);
        m_picture->setFixedSize(40, 40);
        const QString icon = entry.isDm ? QStringLiteral("assets/icons/person.svg")
                                        : QStringLiteral("assets/icons/chats.svg");
        m_picture->setPixmap(assetIcon(icon, t.listIcon, QSize(28, 28)).pixmap(28, 28));
        m_picture->setAlignment(Qt::AlignCenter);
        m_picture->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 20px;").arg(t.container.name()));
        // The icon set above stays unless this request succeeds. The reply is the context of its
        // own handler and the label is held weakly, as refresh may delete the row while the
        // picture is still loading.
        if (network && entry.avatarUrl.startsWith(QLatin1String("http"))) {
            QNetworkReply *reply = network->get(QNetworkRequest(QUrl(entry.avatarUrl)));
            QPointer<QLabel> picture = m_picture;
            connect(reply, &QNetworkReply::finished, reply, [reply, picture] {
                reply->deleteLater();
                QPixmap loaded;
                // A picture that cannot be loaded keeps the icon.
                if (picture && reply->error() == QNetworkReply::NoError
                    && loaded.loadFromData(reply->readAll()))
                    picture->setPixmap(components::roundPixmap(loaded.toImage(), 40, 1.0));
            });
        }
        layout->addWidget(m_picture);
        // A nickname that is present but blank does not fall back to the title; it trims to
        // nothing and gets the placeholder name.
        QString name = (entry.isDm ? entry.otherUserNickname.value_or(entry.title) : entry.title).trimmed();
        if (name.isEmpty())
            name = entry.isDm ? QStringLiteral("이름 없는 사용자") : QStringLiteral("이름 없는 대화방");
        auto *label = new QLabel(name, this);
        label->setObjectName(QStringLiteral("ForwardRowName"));
        label->setWordWrap(true);
        // Two lines and 2 pixels to spare: a line spacing of 17 gives 36.
        label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2 + 2);
        label->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(t.onSurface.name()));
        layout->addWidget(label, 1);
        auto *mark = new QLabel(this);
        mark->setFixedSize(24, 24);
        if (picked) {
            mark->setPixmap(
                assetIcon(QStringLiteral("assets/icons/check.svg"), Qt::white, QSize(16, 16)).pixmap(16, 16));
            mark->setAlignment(Qt::AlignCenter);
            mark->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;").arg(t.primary.name()));
        } else {
            mark->setStyleSheet(
                QStringLiteral("border: 2px solid %1; border-radius: 12px;").arg(t.outline.name()));
        }
        layout->addWidget(mark);
    }

protected:
    // Puts a tint behind the child widgets of a picked row; alpha 28 of 255 is about 11 percent.
    void paintEvent(QPaintEvent *) override
    {
        if (!m_picked)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = AppTheme::lightChatTheme().primary;
        tint.setAlpha(28);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(rect().adjusted(4, 2, -4, -2), 12, 12);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Calling m_onTap directly would delete this widget inside its own event handler, because
        // refresh deletes the rows at once. The zero timer runs it after the event and is dropped
        // if the row goes first. A release outside the row counts as no click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            QTimer::singleShot(0, this, m_onTap); // the row is rebuilt by the tap
    }

private:
    bool m_picked;
    std::function<void()> m_onTap;
    QLabel *m_picture = nullptr;
};

QPushButton *textButton(const QString &text, QWidget *parent, const char *name)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 6px; font-size: 13px; }"
                       "QPushButton:disabled { color: %2; }")
            .arg(AppTheme::lightChatTheme().primary.name(), AppTheme::lightChatTheme().hint.name()));
    return button;
}

} // namespace

// build comes before refresh, which needs the widgets to exist. No request goes out until start is
// called.
ForwardRoomSheet::ForwardRoomSheet(hub::HubClient *client, QString roomId, QNetworkAccessManager *network,
                                   QWidget *parent)
    : QWidget(parent)
    , m_client(client)
    , m_roomId(std::move(roomId))
    , m_network(network)
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("ForwardRoomSheet"));
    m_timer->setSingleShot(true);
    // No answer within the limit shows the error page. The subscription stays, so a late answer
    // still replaces that page.
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_loading = false;
        m_loadFailed = true;
        refresh();
    });
    build();
    refresh();
}

ForwardRoomSheet::~ForwardRoomSheet()
{
    // Cut while the members still exist, so no answer can reach a sheet that is partly destroyed.
    disconnect(m_subscription);
}

// Subscribes before asking, so an answer delivered at once is not missed. Without a client nothing
// is asked, and the timer leads to the error page.
void ForwardRoomSheet::start()
{
    if (m_client)
        m_subscription
            = connect(m_client, &hub::HubClient::roomListReceived, this, &ForwardRoomSheet::takeAnswer);
    request();
}

// Both retry buttons come here too. The old failures are cleared while earlier targets and picks
// stay, and restarting the timer gives the new request its full wait.
void ForwardRoomSheet::request()
{
    m_loading = true;
    m_loadFailed = false;
    m_failedTabs.clear();
    m_groupsFailed = false;
    if (m_client)
        m_client->requestMyRooms();
    m_timer->start(m_answerLimitMs);
    refresh();
}

// Rebuilds targets, groups and failures from a whole room list. Any list the client receives is
// taken, not just the one asked for here, so this has to cope with running more than once.
void ForwardRoomSheet::takeAnswer(const QVariantList &rooms)
{
    if (m_done)
        return;
    m_timer->stop();
    QList<RoomListEntry> entries;
    for (const QVariant &item : rooms)
        entries.append(RoomListEntry::fromMap(item.toMap()));
    // One entry with forwardError fails the whole list, whatever the others hold.
    m_loadFailed = std::any_of(entries.cbegin(), entries.cend(),
                               [](const RoomListEntry &e) { return e.forwardError; });
    m_groups.clear();
    m_failedTabs.clear();
    m_groupsFailed = false;
    for (const RoomListEntry &e : entries) {
        // A label fails its own tab, so the other tabs stay usable. "groups" blocks no tab; it
        // brings up the retry line on the friends tab. Unknown labels are skipped.
        if (e.forwardErrors) {
            for (const QString &label : *e.forwardErrors) {
                if (label == QLatin1String("rooms"))
                    m_failedTabs.insert(Rooms);
                else if (label == QLatin1String("recent"))
                    m_failedTabs.insert(Recent);
                else if (label == QLatin1String("friends"))
                    m_failedTabs.insert(Friends);
                else if (label == QLatin1String("groups"))
                    m_groupsFailed = true;
            }
        }
        // If several entries carry groups, the last one counts.
        if (e.forwardGroups)
            m_groups = *e.forwardGroups;
    }
    // Filters for groups that no longer exist are dropped. With "group:7" and "ungrouped" chosen
    // and group 7 gone, "ungrouped" remains; with "group:7" alone the result is all friends. An
    // answer without groups drops the group filters in the same way.
    QSet<QString> kept;
    for (const QString &key : std::as_const(m_filters)) {
        const bool known = key == kAll || key == kUngrouped
            || std::any_of(m_groups.cbegin(), m_groups.cend(),
                           [&](const RoomListEntry::Group &g) { return key == kGroupPrefix + g.id; });
        if (known)
            kept.insert(key);
    }
    m_filters = kept.isEmpty() ? QSet<QString> { kAll } : kept;
    m_targets.clear();
    QSet<QString> ids;
    for (const RoomListEntry &e : entries) {
        // The id given to the constructor and the id "main" are not offered as targets.
        if (e.isTarget() && e.id != QLatin1String("main") && e.id != m_roomId) {
            m_targets.append(e);
            ids.insert(e.id);
        }
    }
    // Walks a copy, since the loop removes from m_pickOrder. A pick whose target has vanished is
    // dropped, so the count on the send button does not include it.
    for (const QString &id : QStringList(m_pickOrder)) {
        if (!ids.contains(id)) {
            m_pickOrder.removeAll(id);
            m_picked.remove(id);
        }
    }
    m_loading = false;
    refresh();
}

// Filters the targets by tab, friend group and search text, in the order they came. refresh,
// togglePick and toggleAllVisible use the same result, so they agree on what is visible.
QList<RoomListEntry> ForwardRoomSheet::visibleRows() const
{
    const QString needle = m_search.trimmed().toLower();
    QList<RoomListEntry> rows;
    QHash<QString, qsizetype> placeOf;
    for (const RoomListEntry &e : m_targets) {
        // An entry without the flag is no friend. Friends go to the friends tab even when they are
        // direct chats, and the rest are split by isDm, so a target belongs to one tab.
        const bool isFriend = e.isFriend.value_or(false);
        bool inTab = false;
        if (m_tab == Rooms)
            inTab = !isFriend && !e.isDm;
        else if (m_tab == Recent)
            inTab = e.isDm && !isFriend;
        else if (isFriend) {
            // A friend without a group id is matched by "ungrouped" and one with id 7 by
            // "group:7"; "all" lets both through.
            const QString group = e.groupId.value_or(QString());
            inTab = m_filters.contains(kAll)
                || (group.isEmpty() ? m_filters.contains(kUngrouped)
                                    : m_filters.contains(kGroupPrefix + group));
        }
        if (!inTab)
            continue;
        // Title and nickname are searched together and in lower case, so a match in either is
        // enough.
        const QString haystack
            = (e.title + QLatin1Char(' ') + e.otherUserNickname.value_or(QString())).toLower();
        if (!needle.isEmpty() && !haystack.contains(needle))
            continue;
        // A repeated id keeps its first place but takes the later data: a, b, a gives a, b with
        // the fields of the second a.
        if (const auto it = placeOf.constFind(e.id); it != placeOf.constEnd()) {
            rows[*it] = e;
            continue;
        }
        placeOf.insert(e.id, rows.size());
        rows.append(e);
    }
    return rows;
}

bool ForwardRoomSheet::currentError() const
{
    // A failure of the whole list counts on each tab, a tab's own failure just there.
    return m_loadFailed || m_failedTabs.contains(m_tab);
}

QString ForwardRoomSheet::groupLabel(const QSet<QString> &filters, const QList<RoomListEntry::Group> &groups)
{
    if (filters.contains(kAll))
        return QStringLiteral("전체 친구");
    QStringList names;
    // Goes through `groups` rather than the filters because a QSet has no fixed order, and the
    // label should not change from run to run.
    for (const RoomListEntry::Group &g : groups) {
        if (filters.contains(kGroupPrefix + g.id))
            names << g.name;
    }
    if (filters.contains(kUngrouped))
        names << QStringLiteral("그룹 미지정");
    // Up to two names are joined. Three, such as A, B and C, become "A 외 2개 그룹", where the count
    // leaves out the one named.
    if (names.size() < 3)
        return names.join(QStringLiteral(" · "));
    return names.first() + QStringLiteral(" 외 ") + QString::number(names.size() - 1)
        + QStringLiteral("개 그룹");
}

QString ForwardRoomSheet::friendGroupLabel() const
{
    return groupLabel(m_filters, m_groups);
}

// Works on a copy and returns the new set. Starting from "all", choosing "group:7" gives that
// group alone, and choosing "all" again drops the groups. Removing the last key gives an empty
// set, which the caller has to handle.
QSet<QString> ForwardRoomSheet::toggledFilter(QSet<QString> filters, const QString &key)
{
    if (filters.contains(key)) {
        filters.remove(key);
        return filters;
    }
    if (key == kAll)
        return { kAll };
    filters.remove(kAll);
    filters.insert(key);
    return filters;
}

QString ForwardRoomSheet::sendLabel() const
{
    return m_pickOrder.isEmpty() ? QStringLiteral("전달할 대상을 선택하세요")
                                 : QString::number(m_pickOrder.size()) + QStringLiteral("곳에 전달");
}

// Depends on the tab shown: picks made elsewhere cannot be sent while the current tab is in error.
bool ForwardRoomSheet::canSend() const
{
    return !m_pickOrder.isEmpty() && !m_loading && !currentError();
}

void ForwardRoomSheet::selectTab(int tab)
{
    // The number is also the index of a tab button, 0 to 2, so a value outside is pulled to the
    // nearest end.
    m_tab = std::clamp(tab, 0, 2);
    m_search.clear();
    // m_search is already empty; blocking the signals keeps the field from calling setSearchText
    // and refreshing a second time.
    m_searchField->blockSignals(true);
    m_searchField->clear();
    m_searchField->blockSignals(false);
    refresh();
}

void ForwardRoomSheet::setSearchText(const QString &text)
{
    m_search = text;
    // The texts are equal when the call comes from typing. Setting the text then would move the
    // cursor to the end.
    if (m_searchField->text() != text) {
        m_searchField->blockSignals(true);
        m_searchField->setText(text);
        m_searchField->blockSignals(false);
    }
    refresh();
}

void ForwardRoomSheet::togglePick(const QString &id)
{
    if (m_picked.contains(id)) {
        m_picked.remove(id);
        m_pickOrder.removeAll(id);
    } else {
        // The entry as the current rows hold it (the data of the last with that id).
        const QList<RoomListEntry> rows = visibleRows();
        const auto row
            = std::find_if(rows.cbegin(), rows.cend(), [&](const RoomListEntry &e) { return e.id == id; });
        // The fallback for an id hidden by tab, filter or search. Walking backwards finds the last
        // entry, the same choice visibleRows makes for repeated ids. An id in neither list changes
        // nothing.
        const auto target = std::find_if(m_targets.crbegin(), m_targets.crend(),
                                         [&](const RoomListEntry &e) { return e.id == id; });
        if (row == rows.cend() && target == m_targets.crend())
            return;
        // m_picked and m_pickOrder hold the same ids and must change together: one keeps the
        // entry, the other the order.
        m_picked.insert(id, row != rows.cend() ? *row : *target);
        m_pickOrder.append(id);
    }
    refresh();
}

// Of five visible rows with two picked, the first press adds the other three and the next removes
// all five. Picks outside the visible rows are left alone.
void ForwardRoomSheet::toggleAllVisible()
{
    const QList<RoomListEntry> rows = visibleRows();
    const bool all = !rows.isEmpty() && std::all_of(rows.cbegin(), rows.cend(), [&](const RoomListEntry &e) {
        return m_picked.contains(e.id);
    });
    for (const RoomListEntry &e : rows) {
        if (all) {
            m_picked.remove(e.id);
            m_pickOrder.removeAll(e.id);
        } else if (!m_picked.contains(e.id)) {
            m_picked.insert(e.id, e);
            m_pickOrder.append(e.id);
        }
    }
    refresh();
}

void ForwardRoomSheet::setGroupFilters(const QSet<QString> &filters)
{
    // An empty set would match no friend at all, so the filters in use are kept.
    if (filters.isEmpty() || m_done)
        return;
    m_filters = filters;
    refresh();
}

void ForwardRoomSheet::send()
{
    if (!canSend() || m_done)
        return;
    // Copied out before finished is emitted, in pick order, with each entry as it was stored when
    // picked.
    QList<RoomListEntry> chosen;
    for (const QString &id : std::as_const(m_pickOrder))
        chosen.append(m_picked.value(id));
    // Set before the signal, so a second click or an answer arriving while listeners run is
    // ignored.
    m_done = true;
    m_timer->stop();
    disconnect(m_subscription);
    Q_EMIT finished(true);
    for (const RoomListEntry &target : chosen) {
        if (onSelected)
            onSelected(target);
    }
}

// Shows a dialog of friend groups and waits for it. The choice is made on a copy, so cancelling
// leaves m_filters and the rows as they were.
QCoro::Task<void> ForwardRoomSheet::chooseFriendGroup()
{
    const QPointer<ForwardRoomSheet> self(this);
    QSet<QString> copy = m_filters;
    QList<QPair<QString, QString>> options { { kAll, QStringLiteral("전체 친구") } };
    for (const RoomListEntry::Group &g : std::as_const(m_groups))
        options.append({ kGroupPrefix + g.id, g.name });
    options.append({ kUngrouped, QStringLiteral("그룹 미지정") });

    const Theme t = AppTheme::lightChatTheme();
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("ForwardGroupDialog"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 16);
    auto *title = new QLabel(QStringLiteral("친구 그룹 선택"), card);
    title->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 600; color: %1;").arg(t.onSurface.name()));
    layout->addWidget(title);
    auto *line = new QLabel(QStringLiteral("여러 그룹을 함께 선택할 수 있어요"), card);
    line->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(t.mutedText.name()));
    layout->addWidget(line);
    auto *scroll = new QScrollArea(card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Half the window's height but at least 120: a height of 800 gives 400, one of 200 gives 120.
    scroll->setMaximumHeight(std::max(120, window()->height() / 2));
    auto *list = new QWidget(scroll);
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    QList<QPushButton *> optionButtons;
    for (const QPair<QString, QString> &entry : std::as_const(options)) {
        const QString key = entry.first;
        auto *option = new QPushButton(entry.second, list);
        option->setObjectName(QStringLiteral("ForwardGroupOption"));
        option->setProperty("filterKey", key);
        option->setCheckable(true);
        option->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px; border: none; }"
                                             "QPushButton:checked { color: %1; font-weight: 600; }")
                                  .arg(t.primary.name()));
        optionButtons << option;
        listLayout->addWidget(option);
    }
    listLayout->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll);
    auto *buttons = new QHBoxLayout;
    auto *cancel = textButton(QStringLiteral("취소"), card, "ForwardGroupCancel");
    auto *apply = textButton(QStringLiteral("적용"), card, "ForwardGroupApply");
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    layout->addLayout(buttons);
    // Shared by the click handlers and this coroutine, which reads the choice after the dialog has
    // closed.
    auto chosen = std::make_shared<QSet<QString>>(copy);
    const auto show = [optionButtons, apply, chosen] {
        // Sets each button from the set, because a checkable button has already flipped itself on
        // the click and choosing "all" must clear the others. The apply button is off while
        // nothing is chosen.
        for (QPushButton *b : optionButtons)
            b->setChecked(chosen->contains(b->property("filterKey").toString()));
        apply->setEnabled(!chosen->isEmpty());
    };
    show();
    for (QPushButton *b : optionButtons) {
        connect(b, &QPushButton::clicked, card, [b, chosen, show] {
            *chosen = toggledFilter(*chosen, b->property("filterKey").toString());
            show();
        });
    }
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    // The codes are read after the wait: 1 applies the choice, any other result changes nothing.
    connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    connect(apply, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
    // A host over the sheet itself: the forward sheet stays shown under the dialog.
    auto *host = new components::SheetHost(this);
    const int result = co_await host->exec(sheet);
    // If the sheet was destroyed during the wait, the host went with it as its child, and no
    // member may be used.
    if (!self)
        co_return;
    host->deleteLater();
    if (result == 1 && !chosen->isEmpty())
        setGroupFilters(*chosen);
}

// Creates the widgets once and connects them. Texts, visibility and enabled states that vary are
// left to refresh, which is why some labels start empty.
void ForwardRoomSheet::build()
{
    const Theme t = AppTheme::lightChatTheme();
    setAutoFillBackground(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 16);
    layout->setSpacing(8);

    // The sheet that holds this draws the drag handle.
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    auto *title = new QLabel(QStringLiteral("메시지 전달"), this);
    title->setStyleSheet(
        QStringLiteral("font-size: 17px; font-weight: 700; color: %1;").arg(t.onSurface.name()));
    auto *subtitle = new QLabel(QStringLiteral("전달할 대상을 선택해 주세요"), this);
    subtitle->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(t.mutedText.name()));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto *close = new QPushButton(this);
    close->setObjectName(QStringLiteral("ForwardClose"));
    close->setToolTip(QStringLiteral("닫기"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(assetIcon(QStringLiteral("assets/icons/close.svg"), t.onSurface, QSize(20, 20)));
    close->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 6px; }"));
    // Ends the sheet the way send does, but reports false and calls no onSelected.
    connect(close, &QPushButton::clicked, this, [this] {
        m_done = true;
        m_timer->stop();
        disconnect(m_subscription);
        Q_EMIT finished(false);
    });
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto *tabs = new QHBoxLayout;
    tabs->setSpacing(6);
    int index = 0;
    // The order has to match the tab numbers, since the position is what selectTab receives.
    for (const QString &name :
         { QStringLiteral("대화방"), QStringLiteral("최근 1:1"), QStringLiteral("친구") }) {
        auto *tab = new QPushButton(name, this);
        tab->setObjectName(QStringLiteral("ForwardTab%1").arg(index));
        tab->setCheckable(true);
        tab->setCursor(Qt::PointingHandCursor);
        tab->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 16px; padding: 6px 14px;"
                           " color: %2; background: transparent; }"
                           "QPushButton:checked { background: %3; color: white; border-color: %3; }")
                .arg(t.outline.name(), t.onSurface.name(), t.primary.name()));
        // `index` is captured by value, so each button keeps its own number while the loop counts
        // on.
        connect(tab, &QPushButton::clicked, this, [this, index] { selectTab(index); });
        m_tabButtons << tab;
        tabs->addWidget(tab);
        ++index;
    }
    tabs->addStretch();
    layout->addLayout(tabs);

    m_groupRow = new QWidget(this);
    auto *groupLayout = new QHBoxLayout(m_groupRow);
    groupLayout->setContentsMargins(4, 0, 4, 0);
    auto *folder = new QLabel(m_groupRow);
    folder->setPixmap(
        assetIcon(QStringLiteral("assets/icons/folder.svg"), t.listIcon, QSize(18, 18)).pixmap(18, 18));
    groupLayout->addWidget(folder);
    m_groupLabel = new QLabel(m_groupRow);
    m_groupLabel->setObjectName(QStringLiteral("ForwardGroupLabel"));
    m_groupLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(t.onSurface.name()));
    groupLayout->addWidget(m_groupLabel, 1);
    m_groupButton = textButton(QStringLiteral("그룹 선택"), m_groupRow, "ForwardGroupChoose");
    connect(m_groupButton, &QPushButton::clicked, this, [this] { spawn(this, chooseFriendGroup()); });
    groupLayout->addWidget(m_groupButton);
    layout->addWidget(m_groupRow);

    m_searchField = new QLineEdit(this);
    m_searchField->setObjectName(QStringLiteral("ForwardSearch"));
    m_searchField->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border-radius: 10px; padding: 8px 10px; border: none; }")
            .arg(t.field.name()));
    connect(m_searchField, &QLineEdit::textChanged, this, &ForwardRoomSheet::setSearchText);
    layout->addWidget(m_searchField);

    m_groupRetry = textButton(QStringLiteral("그룹 정보를 불러오지 못했습니다 · 다시 시도"), this,
                              "ForwardGroupRetry");
    // Asks for the whole list again, as groups arrive in the same answer as the targets.
    connect(m_groupRetry, &QPushButton::clicked, this, &ForwardRoomSheet::request);
    layout->addWidget(m_groupRetry, 0, Qt::AlignLeft);

    m_countRow = new QWidget(this);
    auto *countLayout = new QHBoxLayout(m_countRow);
    countLayout->setContentsMargins(4, 0, 4, 0);
    m_countLabel = new QLabel(m_countRow);
    m_countLabel->setObjectName(QStringLiteral("ForwardCount"));
    m_countLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(t.mutedText.name()));
    countLayout->addWidget(m_countLabel, 1);
    m_allButton = textButton(QString(), m_countRow, "ForwardAll");
    connect(m_allButton, &QPushButton::clicked, this, &ForwardRoomSheet::toggleAllVisible);
    countLayout->addWidget(m_allButton);
    layout->addWidget(m_countRow);

    // The pages go in following the order of Page, since refresh switches by those numbers.
    m_body = new QStackedWidget(this);
    auto *loading = new QWidget(m_body);
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new Spinner(28, loading);
    spinner->setColor(t.primary);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_body->addWidget(loading);

    auto *error = new QWidget(m_body);
    auto *errorLayout = new QVBoxLayout(error);
    errorLayout->addStretch();
    auto *errorText = new QLabel(QStringLiteral("목록을 불러오지 못했습니다"), error);
    errorText->setObjectName(QStringLiteral("ForwardErrorText"));
    errorText->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    errorLayout->addWidget(errorText, 0, Qt::AlignHCenter);
    auto *retry = textButton(QStringLiteral("다시 시도"), error, "ForwardRetry");
    connect(retry, &QPushButton::clicked, this, &ForwardRoomSheet::request);
    errorLayout->addWidget(retry, 0, Qt::AlignHCenter);
    errorLayout->addStretch();
    m_body->addWidget(error);

    auto *scroll = new QScrollArea(m_body);
    scroll->setObjectName(QStringLiteral("ForwardRows"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_rowsHost = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(m_rowsHost);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    // The stretch keeps a short list at the top. It must stay the last item, because refresh
    // clears the rows by count and leaves this one.
    m_rowsLayout->addStretch();
    scroll->setWidget(m_rowsHost);
    m_body->addWidget(scroll);

    auto *empty = new QWidget(m_body);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch();
    m_emptyIcon = new QLabel(empty);
    emptyLayout->addWidget(m_emptyIcon, 0, Qt::AlignHCenter);
    m_emptyText = new QLabel(empty);
    m_emptyText->setObjectName(QStringLiteral("ForwardEmptyText"));
    m_emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    emptyLayout->addWidget(m_emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch();
    m_body->addWidget(empty);
    layout->addWidget(m_body, 1);

    m_sendButton = new FilledButton(QString(), this);
    m_sendButton->setObjectName(QStringLiteral("ForwardSend"));
    m_sendButton->setFillColor(t.primary);
    connect(m_sendButton, &QPushButton::clicked, this, &ForwardRoomSheet::send);
    layout->addWidget(m_sendButton);
}

// The tap holds the sheet weakly and carries the id rather than the entry, so togglePick looks up
// the current data.
QWidget *ForwardRoomSheet::rowFor(const RoomListEntry &entry)
{
    const QString id = entry.id;
    return new TargetRow(
        entry, m_picked.contains(id), m_network,
        [self = QPointer<ForwardRoomSheet>(this), id] {
            if (self)
                self->togglePick(id);
        },
        m_rowsHost);
}

// Brings the widgets in line with the members and builds the rows from scratch. Since the old rows
// are deleted at once, it must not run inside an event handler of one of them.
void ForwardRoomSheet::refresh()
{
    const Theme t = AppTheme::lightChatTheme();
    for (int i = 0; i < m_tabButtons.size(); ++i)
        m_tabButtons[i]->setChecked(i == m_tab);
    const bool friends = m_tab == Friends;
    m_groupRow->setVisible(friends);
    m_groupLabel->setText(friendGroupLabel());
    m_groupButton->setEnabled(!m_loading);
    m_searchField->setPlaceholderText(friends ? QStringLiteral("친구 닉네임 검색")
                                              : QStringLiteral("이름 검색"));
    m_groupRetry->setVisible(friends && m_groupsFailed && !m_loading);

    const QList<RoomListEntry> rows = visibleRows();
    const bool error = currentError();
    // The count and the select-all button belong to the friends tab and need rows to act on.
    // Hiding them for an empty list also hides allPicked, which is true when there is nothing to
    // test.
    m_countRow->setVisible(friends && !m_loading && !error && !rows.isEmpty());
    m_countLabel->setText(QString::number(rows.size()) + QStringLiteral("명"));
    const bool allPicked = std::all_of(rows.cbegin(), rows.cend(),
                                       [&](const RoomListEntry &e) { return m_picked.contains(e.id); });
    m_allButton->setText(allPicked ? QStringLiteral("현재 목록 선택 해제")
                                   : QStringLiteral("현재 목록 전체 선택"));

    // Stops at the stretch. takeAt gives up the layout item, and deleting that item does not
    // delete its widget, so both are deleted.
    while (m_rowsLayout->count() > 1) {
        QLayoutItem *item = m_rowsLayout->takeAt(0);
        delete item->widget();
        delete item;
    }
    // Loading hides an error, and an error hides rows that may be left from an earlier answer.
    if (m_loading) {
        m_body->setCurrentIndex(Loading);
    } else if (error) {
        m_body->setCurrentIndex(Error);
    } else if (!rows.isEmpty()) {
        for (qsizetype i = 0; i < rows.size(); ++i)
            m_rowsLayout->insertWidget(int(i), rowFor(rows[i]));
        m_body->setCurrentIndex(Rows);
    } else {
        QString text;
        QString icon = QStringLiteral("assets/icons/person.svg");
        // A search without a match gets the same text on each tab; without a search the tab
        // decides what is said to be missing.
        if (!m_search.isEmpty())
            text = QStringLiteral("검색 결과가 없습니다");
        else if (m_tab == Rooms) {
            text = QStringLiteral("참여 중인 대화방이 없습니다");
            icon = QStringLiteral("assets/icons/chats.svg");
        } else if (m_tab == Recent)
            text = QStringLiteral("최근 1:1 대화가 없습니다");
        else
            text = QStringLiteral("이 그룹에 친구가 없습니다");
        m_emptyIcon->setPixmap(assetIcon(icon, t.hint, QSize(40, 40)).pixmap(40, 40));
        m_emptyText->setText(text);
        m_body->setCurrentIndex(Empty);
    }
    m_sendButton->setText(sendLabel());
    m_sendButton->setEnabled(canSend());
    Q_EMIT rebuilt();
}

} // namespace quillmere::app
