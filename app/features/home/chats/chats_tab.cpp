/*
 * Builds the tab that lists the group rooms and leads from a tap to a chat window. A live query
 * fills m_allRooms, and a snapshot, a search edit or a header tap goes through refresh(), which
 * reads the favourites before showRooms() sorts the rooms into the model. Each of these reads
 * carries a serial, so one overtaken by a newer refresh is dropped. The coroutines can resume
 * after the tab is gone, so they test a QPointer before touching its members again. A tapped room
 * and a newly created one both end in openChatRoomWindow().
 */
#include "app/features/home/chats/chats_tab.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/rounded_field.h"
#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/data/room_directory.h"
#include "app/features/home/chats/create_room_sheet.h"
#include "app/features/home/chats/room_password_dialog.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/rooms/room_passwords.h"
#include "channel/method_channel.h"
#include "cloud/firestore/error.h"

#include <QDateTime>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

class HairLine : public QWidget {
public:
    explicit HairLine(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    // The colour is looked up at each paint, so a change of theme shows with the next repaint and
    // needs no restyle.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::current().divider);
    }
};

} // namespace

// The widgets and the model are built before the room query is registered, because its callback
// uses m_area and, through refresh(), the search field and the model.
ChatsTab::ChatsTab(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    setObjectName(QStringLiteral("ChatsTab"));
    setAccessibleName(QStringLiteral("대화방"));
    const Theme &t = AppTheme::current();

    // The title bar with the creation button at its right.
    auto *titleBar = new QWidget(this);
    titleBar->setFixedHeight(56);
    auto *titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(20, 0, 12, 0);
    auto *title = new QLabel(QStringLiteral("대화방"), titleBar);
    title->setFont(AppTheme::font(t.titleMedium, QFont::Bold));
    titleRow->addWidget(title, 1);
    m_createButton = new QPushButton(QStringLiteral("대화방 만들기"), titleBar);
    m_createButton->setCursor(Qt::PointingHandCursor);
    m_createButton->setFlat(true);
    titleRow->addWidget(m_createButton);

    // The search field with its magnifier.
    auto *searchHolder = new QWidget(this);
    auto *searchRow = new QHBoxLayout(searchHolder);
    searchRow->setContentsMargins(16, 6, 16, 10);
    m_search = new QLineEdit(searchHolder);
    m_search->setPlaceholderText(QStringLiteral("대화방 검색"));
    styleSearchField(m_search);
    searchRow->addWidget(m_search);

    // The room area: a spinner until the first snapshot, then the sections.
    m_area = new QStackedWidget(this);
    auto *waiting = new QWidget(m_area);
    auto *waitingRow = new QHBoxLayout(waiting);
    waitingRow->addWidget(new Spinner(22, waiting), 0, Qt::AlignCenter);
    m_list = new components::RowList(m_area);
    m_model = new RoomRowModel(m_network.get(), this);
    // The delegate keeps a reference to the model, so the model has to exist first and must live
    // as long as the list paints.
    m_list->setDelegate(std::make_unique<RoomRowDelegate>(*m_model));
    QList<components::RowList::Section> headers;
    for (const OpenSection section : allSections())
        headers.append({ sectionName(section), sectionTitle(section) });
    m_list->setSections(headers);
    // m_open starts as Normal, so "my" and "fav" are closed here and "normal" is opened.
    for (const OpenSection section : allSections())
        m_list->setSectionOpen(sectionName(section), m_open == section);
    m_list->setModel(m_model);
    // The order of the pages matters: 0 is the spinner and 1 the list, and isWaiting(), refresh()
    // and the query's error branch rely on these numbers.
    m_area->addWidget(waiting);
    m_area->addWidget(m_list);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(titleBar);
    column->addWidget(searchHolder);
    column->addWidget(new HairLine(this));
    column->addWidget(m_area, 1);

    connect(AppTheme::notifier(), &AppTheme::changed, this, &ChatsTab::restyle);
    // The signal reports later changes only, so the first look is applied by hand.
    restyle();
    // Each edit of the text starts a full refresh with its own favourites read; while someone
    // types quickly, the serial discards the reads that were overtaken.
    connect(m_search, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(m_createButton, &QPushButton::clicked, this, &ChatsTab::openCreateRoomPopup);
    // A tap on a header opens its section and closes the others; a tap on the open one closes it.
    connect(m_list, &components::RowList::sectionToggled, this, [this](const QString &key, bool open) {
        const std::optional<OpenSection> named = sectionNamed(key);
        if (!named)
            return;
        const OpenSection tapped = *named;
        if (open) {
            // m_open is set before the other sections are closed: should such a close be reported
            // back here, its key no longer matches m_open and cannot clear it.
            m_open = tapped;
            for (const OpenSection other : allSections())
                if (other != tapped)
                    m_list->setSectionOpen(sectionName(other), false);
        } else if (m_open == tapped) {
            m_open.reset();
        }
        refresh();
    });
    connect(m_list, &components::RowList::hoveredChanged, m_model, &RoomRowModel::setHovered);
    connect(m_list, &components::RowList::rowClicked, this, [this](const QModelIndex &index) {
        // The row with an empty notice has no room, so a click on it does nothing.
        if (const std::optional<RoomRow> room = m_model->roomAt(index.row()))
            spawn(this, tapRoom(*room));
    });

    // The registration is kept so that the destructor can end the query; the QPointer covers a
    // callback that still arrives after the tab is gone.
    m_rooms = m_session.roomDirectory().listenRooms(
        [self = QPointer<ChatsTab>(this)](const QList<data::ListedRoom> &rooms,
                                          const cloud::FirestoreError *error) {
            if (!self)
                return;
            if (error) {
                qDebug().noquote() << QStringLiteral("[ChatsTab] rooms query error: ") + error->message();
                // Without this flag reset a search edit would bring the old rooms back over the
                // spinner; refresh() now waits for the next good snapshot.
                self->m_haveSnapshot = false;
                self->m_area->setCurrentIndex(0);
                return;
            }
            qDebug().noquote() << QStringLiteral("[ChatsTab] snapshot %1: %2 rooms")
                                      .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))
                                      .arg(rooms.size());
            QList<RoomRow> rows;
            rows.reserve(rooms.size());
            for (const data::ListedRoom &listed : rooms)
                rows << RoomRow::from(listed.room, listed.hasPassword);
            self->m_allRooms = rows;
            self->m_haveSnapshot = true;
            self->refresh();
        });
}

// The colours of the title's button, again at every change of the look.
void ChatsTab::restyle()
{
    const Theme &t = AppTheme::current();
    m_createButton->setIcon(assetIcon(QStringLiteral("assets/icons/chat_add.svg"), t.brand));
    // The hover colour is written with its alpha, which the plain name() would drop, while the
    // brand colour is written as opaque.
    m_createButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 6px 10px;"
                                                 " font-weight: 600; }"
                                                 "QPushButton:hover { background: %2; border-radius: 8px; }")
                                      .arg(t.brand.name(), t.rowHover.name(QColor::HexArgb)));
}

ChatsTab::~ChatsTab()
{
    // The sheet host may be among the children that go after this: its closing sheet must not reach a tab
    // that is gone.
    disconnect(m_sheetClosed);
    m_rooms.remove();
}

bool ChatsTab::isWaiting() const
{
    return m_area->currentIndex() == 0;
}

// Acts like a tap on the header: with Normal open, setOpen(Normal) gives none and closes it, while
// setOpen(My) gives My and opens that one. m_open is not written here but in the sectionToggled
// handler.
void ChatsTab::setOpen(OpenSection section)
{
    const std::optional<OpenSection> next = afterTap(m_open, section);
    m_list->setSectionOpen(sectionName(section), next.has_value());
}

void ChatsTab::refresh()
{
    // Before the first snapshot there is nothing to sort, so a search edit leaves the spinner in
    // place.
    if (!m_haveSnapshot)
        return;
    m_area->setCurrentIndex(1);
    // The favourites are read once for each refresh; the lists shown stay until the read completes.
    spawn(this, reloadFavorites(++m_serial));
}

// Only the newest read may reach the list. If two quick edits start reads 5 and 6, m_serial is 6,
// and read 5 stops after its wait even when it finishes last.
QCoro::Task<> ChatsTab::reloadFavorites(int serial)
{
    const QPointer<ChatsTab> self(this);
    // The directory and the uid are copied into the coroutine, so the read does not lean on the
    // tab while it is suspended.
    const data::RoomDirectory directory = m_session.roomDirectory();
    const QString uid = m_session.uid();
    std::optional<QSet<QString>> favorites;
    try {
        favorites = co_await directory.favoriteRoomIds(uid);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("[ChatsTab] favorite rooms read failed: ")
                + failureText(std::current_exception());
    }
    // The pointer is tested first, because m_serial is itself a member of the tab.
    if (!self || serial != m_serial)
        co_return;
    qDebug().noquote() << QStringLiteral("[ChatsTab] favorite rooms read: ")
            + (favorites ? QStringLiteral("data") : QStringLiteral("none"));
    // A failed read stores none over the earlier favourites, which showRooms() tells apart from an
    // empty set.
    m_favorites = favorites;
    showRooms();
}

void ChatsTab::showRooms()
{
    // A failed favourite read leaves the area empty until the next refresh.
    const RoomSections sections = m_favorites
        ? sortRooms(m_allRooms, *m_favorites, m_session.uid(), m_search->text().trimmed())
        : RoomSections {};
    m_model->setSections(sections);
    // A section whose sequence of rooms changed starts again at the top.
    const QString identity = m_open ? listIdentity(*m_open, sections.of(*m_open)) : QString();
    if (identity != m_shownIdentity) {
        m_shownIdentity = identity;
        m_list->scrollToTop();
    }
    Q_EMIT refreshed();
}

// The room is taken by value because the click handler's copy is gone once this coroutine
// suspends.
QCoro::Task<> ChatsTab::tapRoom(RoomRow room)
{
    const QPointer<ChatsTab> self(this);
    const QString uid = m_session.uid();
    switch (entryFor(room, uid)) {
    case Entry::Refused:
        co_await AlertDialog::showAlert(this, QStringLiteral("입장 불가"),
                                        QStringLiteral("대화방 최대 인원이 가득 찼습니다."));
        co_return;
    case Entry::AskPassword: {
        // The cloud checks the typed password and, when it is right, admits the user for a while.
        const RoomPasswordService passwords(m_session.functions());
        const QString roomId = room.id;
        // The check holds its own copies of the service and the room id, so it does not depend on
        // the tab while the dialog is open.
        const RoomPasswordCard::Check check
            = [passwords, roomId](QString typed) { return passwords.checkPassword(roomId, typed); };
        // False means the user did not get in, and then no window is opened.
        const bool entered = co_await showSecretPasswordDialog(this, check);
        if (!entered || !self)
            co_return;
        break;
    }
    case Entry::Open:
        break;
    }
    co_await openChatRoomWindow(room.id, room.fallbackTitle());
}

// Opens the window of a group or direct room. The tab may vanish during the waits and the window
// is still asked for, so the session is reached through its own pointer and has to outlive the
// call.
QCoro::Task<> ChatsTab::openChatRoomWindow(QString roomId, QString title)
{
    const QPointer<ChatsTab> self(this);
    MainSession *session = &m_session;
    const QString uid = session->uid();
    if (uid.isEmpty())
        co_return;
    // A direct room keeps the title it was given. For a group room the stored number wins: 42
    // gives "42번 대화방". A missing room, a number of 0 or a failed read leaves the caller's title.
    if (!data::paths::isDirectRoomId(roomId)) {
        std::exception_ptr failed;
        try {
            const std::optional<data::ChatRoom> room = co_await session->rooms().groupRoom(roomId);
            if (room && room->roomNo > 0)
                title = QString::number(room->roomNo) + QStringLiteral("번 대화방");
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed)
            qDebug().noquote() << QStringLiteral("[ChatsTab] roomNo fetch error: ") + failureText(failed);
    }
    qDebug().noquote() << QStringLiteral("[ChatsTab] openChatRoomWindow(") + roomId + QStringLiteral(", ")
            + title + u')';
    // Only the signal needs the tab; the native call below goes ahead without it.
    if (self)
        Q_EMIT windowRequested(roomId, title);
    const channel::MethodResult result = co_await session->native().openChatRoomWindow(roomId, title, uid);
    if (!result.isSuccess())
        qDebug().noquote() << QStringLiteral("[ChatsTab] openChatRoomWindow error: ") + result.errorCode()
                + u' ' + result.errorMessage();
}

void ChatsTab::openCreateRoomPopup()
{
    // One sheet at a time: m_sheet is set until the closed signal clears it.
    if (m_sheet)
        return;
    const QPointer<ChatsTab> self(this);
    // The sheet can outlast the tab while a creation is running, so its callback checks the tab
    // before opening the window.
    m_sheet = new CreateRoomSheet(m_session, [self](QString roomId, QString title) -> QCoro::Task<> {
        if (self)
            co_await self->openChatRoomWindow(roomId, title);
    });
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, m_sheet);
    sheet->setMaxExtent(0.92);
    connect(m_sheet, &CreateRoomSheet::created, sheet, [sheet] { sheet->finish(1); });
    // Clearing the pointer lets the button open a new sheet. The connection is kept so that the
    // destructor can cut it.
    m_sheetClosed = connect(sheet, &components::Sheet::closed, this, [this] { m_sheet = nullptr; });
    components::SheetHost::of(this)->show(sheet);
}

} // namespace quillmere::app
