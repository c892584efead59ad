// The chat window's room actions by role, against a real hub: the room menu's rows and switches, the member
// sheet's lists, the settings form's checks, the reply target a message gives, and what the participants
// sheet and the avatar menu offer and do.
#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/picture_cache.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/chat/room_actions.h"
#include "app/features/chat/room_admin.h"
#include "tests/app/chat/chat_fixture.h"
#include "tests/app/files/test_http_server.h"

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWidgetAction>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

QVariantMap metaEvent(const QVariantMap &meta)
{
    return { { QStringLiteral("roomId"), QStringLiteral("g1") }, { QStringLiteral("meta"), meta } };
}

QStringList valuesOf(const QList<RoomMenuItem> &items)
{
    QStringList out;
    for (const RoomMenuItem &i : items)
        out << i.value;
    return out;
}

class ChatActions : public ChatHub {
protected:
    // g1 hosted by `host`, with the members (uid, nickname) in the room record and their profiles.
    ChatRoomWindow &openRoom(const QString &host, const QVariant &subAdmins = QStringList {},
                             const QList<std::pair<QString, QString>> &members
                             = { { "me", "나" }, { "x", "엑스" } })
    {
        QStringList uids;
        for (const auto &[uid, nickname] : members) {
            uids << uid;
            services->documents.insert(data::paths::user(uid), { { QStringLiteral("nickname"), nickname } });
        }
        storeGroupRoom(QStringLiteral("g1"),
                       { { QStringLiteral("hostUid"), host },
                         { QStringLiteral("name"), QStringLiteral("모임") },
                         { QStringLiteral("members"), uids },
                         { QStringLiteral("subAdmins"), subAdmins },
                         { QStringLiteral("maxMembers"), 30 } });
        ChatRoomWindow &w = openWindow(QStringLiteral("g1"));
        // The window's first question for its switches is answered before a test flips them.
        int muteAnswers = 0;
        QObject guard;
        QObject::connect(client.get(), &hub::HubClient::roomMuteReceived, &guard,
                         [&muteAnswers] { ++muteAnswers; });
        EXPECT_TRUE(spinUntil([&] { return muteAnswers > 0; }));
        EXPECT_TRUE(waitJoined());
        EXPECT_TRUE(spinUntil([&] { return w.state().roomMeta().has_value(); }));
        EXPECT_TRUE(spinUntil([&] { return client->members().size() == members.size(); }));
        w.actions().setNoteWindowOpener([this](QString me, QString names, QString uid) {
            notes << QStringList { me, names, uid };
        });
        return w;
    }
    int adminCalls(const QString &prefix) const
    {
        return int(services->calls.filter(QStringLiteral("admin ") + prefix).size());
    }
    // The member list as the hub sends it to the room's windows.
    void setMembers(const QList<data::ChatMemberLite> &members)
    {
        QVariantList list;
        for (const data::ChatMemberLite &m : members)
            list << m.toMap();
        deliverToRoom(QStringLiteral("g1"),
                      { { QStringLiteral("type"), QStringLiteral("members") },
                        { QStringLiteral("roomId"), QStringLiteral("g1") },
                        { QStringLiteral("members"), list } });
    }
    components::Sheet *currentSheet() const { return components::SheetHost::of(window.get())->current(); }
    QList<QStringList> notes;
};

} // namespace

// The rows of the room menu by role, with the sub-admins as a list and as a map.
TEST(RoomMenuRows, FollowTheRole)
{
    const QStringList host { "settings",    "member_manage", "clear_chat",
                             "toggle_mute", "toggle_popup",  "leave_room" };
    const QStringList sub { "clear_chat", "toggle_mute", "toggle_popup", "leave_room" };
    const QStringList member { "toggle_mute", "toggle_popup", "leave_room" };
    struct Case {
        const char *name;
        QString roomId;
        std::optional<QVariantMap> meta;
        QStringList rows;
    };
    const QList<Case> cases {
        { "host", "g1", QVariantMap { { "hostUid", "me" } }, host },
        { "sub-admin in a list", "g1",
          QVariantMap { { "hostUid", "boss" }, { "subAdmins", QStringList { "me" } } }, sub },
        { "sub-admin in a map", "g1",
          QVariantMap { { "hostUid", "boss" }, { "subAdmins", QVariantMap { { "me", true } } } }, sub },
        { "a map saying false", "g1",
          QVariantMap { { "hostUid", "boss" }, { "subAdmins", QVariantMap { { "me", false } } } }, member },
        { "a map saying true as text", "g1",
          QVariantMap { { "hostUid", "boss" }, { "subAdmins", QVariantMap { { "me", "true" } } } }, member },
        { "member", "g1", QVariantMap { { "hostUid", "boss" } }, member },
        { "no meta yet", "g1", std::nullopt, member },
        { "one-to-one naming me host",
          "dm_me_x",
          QVariantMap { { "hostUid", "me" } },
          { "settings", "clear_chat", "toggle_mute", "toggle_popup", "leave_room" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatRoomState state(c.roomId, QStringLiteral("t"), QStringLiteral("me"));
        if (c.meta)
            state.applyRoomMeta({ { QStringLiteral("meta"), *c.meta } });
        EXPECT_EQ(valuesOf(roomMenuItems(state, QStringLiteral("me"))), c.rows);
    }
    // The switches show the sound and pop-ups on while they are not muted; the pop-up row waits for its
    // answer.
    ChatRoomState state(QStringLiteral("g1"), QStringLiteral("t"), QStringLiteral("me"));
    state.applyMuteState({ { QStringLiteral("mute"), true }, { QStringLiteral("popupMuted"), false } });
    state.setPopupToggleInFlight(true);
    const QList<RoomMenuItem> items = roomMenuItems(state, QStringLiteral("me"));
    EXPECT_FALSE(items[0].switchOn);
    EXPECT_TRUE(items[1].switchOn);
    EXPECT_FALSE(items[1].enabled);
}

// The reply target a message gives, and the swipes that set it.
TEST(ReplyTargets, DefaultsAndSwipes)
{
    struct Case {
        const char *name;
        QVariantMap message;
        std::optional<QVariantMap> target;
    };
    const auto target = [](QString kind, QString text, QString fileName = {}, QString imageUrl = {},
                           QString localPath = {}) {
        return QVariantMap { { "id", "m1" },           { "kind", kind },
                             { "text", text },         { "fileName", fileName },
                             { "imageUrl", imageUrl }, { "localPath", localPath },
                             { "senderUid", "x" },     { "senderNickname", "엑스" } };
    };
    const QVariantMap from { { "id", "m1" }, { "senderUid", "x" }, { "senderNickname", "엑스" } };
    const auto with = [&](QVariantMap extra) {
        QVariantMap m = from;
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            m.insert(it.key(), it.value());
        return m;
    };
    const QList<Case> cases {
        { "a text", with({ { "kind", "text" }, { "text", "안녕" } }), target("text", "안녕") },
        { "no kind: the type", with({ { "type", "file" }, { "fileName", "a.txt" } }),
          target("file", "a.txt", "a.txt") },
        { "nothing: text", with({}), target("text", "") },
        { "a picture without text",
          with({ { "kind", "image" }, { "imageUrl", "http://p" }, { "imagePath", "/tmp/p.png" } }),
          target("image", "사진", {}, "http://p", "/tmp/p.png") },
        { "a file without a name", with({ { "kind", "file" } }), target("file", "파일") },
        { "senderId is not read",
          { { "id", "m1" }, { "senderId", "x" }, { "text", "t" } },
          QVariantMap { { "id", "m1" },
                        { "kind", "text" },
                        { "text", "t" },
                        { "fileName", "" },
                        { "imageUrl", "" },
                        { "localPath", "" },
                        { "senderUid", "" },
                        { "senderNickname", "" } } },
        { "a placeholder", { { "id", "__pending_1" }, { "text", "t" } }, std::nullopt },
        { "no id", { { "text", "t" } }, std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replyTargetOf(c.message), c.target);
    }
    struct Swipe {
        bool mine;
        qreal velocity;
        bool sets;
    };
    for (const Swipe &s :
         { Swipe { false, 251, true }, Swipe { false, 250, false }, Swipe { false, -900, false },
           Swipe { true, -251, true }, Swipe { true, -250, false }, Swipe { true, 900, false } }) {
        SCOPED_TRACE(::testing::Message() << "mine " << s.mine << " v " << s.velocity);
        EXPECT_EQ(swipeSetsReply(s.mine, s.velocity), s.sets);
    }
}

// The settings form's checks: the limit against the members, the two password entries, and the payload.
TEST(RoomSettingsChecks, OneErrorLineAndThePayload)
{
    const QString below = RoomSettingsForm::belowCountText(3);
    struct Case {
        const char *name;
        QString limit;
        bool secret;
        QString password, confirmation;
        QString typingError; // after typing the limit
        std::optional<QString> saveError;
        QVariant savedLimit;
    };
    const QList<Case> cases {
        { "a limit equal to the members", "3", false, {}, {}, {}, std::nullopt, 3 },
        { "a limit below the members", "2", false, {}, {}, below, below, {} },
        { "letters while typing, 100 on save", "abc", false, {}, {}, below, std::nullopt, 100 },
        { "secret without a password", "10", true, {}, {}, {}, QStringLiteral("비밀번호를 입력하세요"), {} },
        { "secret with one entry", "10", true, "pw", {}, {}, QStringLiteral("비밀번호를 입력하세요"), {} },
        { "entries that differ",
          "10",
          true,
          "pw",
          "px",
          {},
          QStringLiteral("비밀번호가 일치하지 않습니다"),
          {} },
        { "secret, typed twice", "10", true, "pw", "pw", {}, std::nullopt, 10 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RoomSettingsForm form;
        form.name = QStringLiteral("  새 이름 ");
        form.memberCount = 3;
        form.editLimit(c.limit);
        EXPECT_EQ(form.error.value_or(QString()), c.typingError);
        EXPECT_EQ(form.limitError, !c.typingError.isEmpty());
        form.setSecret(c.secret);
        EXPECT_FALSE(form.error.has_value()) << "the switch clears the error line";
        form.password = c.password;
        form.confirmation = c.confirmation;
        const std::optional<QVariantMap> payload = form.save(QStringLiteral("g1"));
        EXPECT_EQ(form.error, c.saveError);
        ASSERT_EQ(payload.has_value(), c.savedLimit.isValid());
        if (!payload)
            continue;
        EXPECT_EQ(payload->value("maxMembers"), c.savedLimit);
        EXPECT_EQ(payload->value("name").toString(), QStringLiteral("새 이름"));
        EXPECT_EQ(payload->value("isSecret").toBool(), c.secret);
        if (c.secret)
            EXPECT_EQ(payload->value("password").toString(), c.password);
        else
            EXPECT_TRUE(payload->value("password").isNull());
    }
}

// Choosing the pop-up row twice sends one toggle; the hub's answer frees the row again. The sound row
// follows the hub's answer, not the choice.
TEST_F(ChatActions, OnePopupToggleIsInFlightAtATime)
{
    services->adminWritesSucceed = true;
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    ChatRoomActions &actions = w.actions();
    actions.choose(QStringLiteral("toggle_popup"));
    EXPECT_TRUE(w.state().isPopupToggleInFlight());
    actions.choose(QStringLiteral("toggle_popup"));
    ASSERT_TRUE(spinUntil([&] { return !w.state().isPopupToggleInFlight(); }));
    EXPECT_EQ(adminCalls(QStringLiteral("writeRoomSetting me g1 popupMuted")), 1);
    EXPECT_TRUE(w.state().isPopupMuted());

    const bool mutedBefore = w.state().isRoomMuted();
    actions.choose(QStringLiteral("toggle_mute"));
    EXPECT_EQ(w.state().isRoomMuted(), mutedBefore) << "the switch waits for the hub";
    ASSERT_TRUE(spinUntil([&] { return w.state().isRoomMuted() != mutedBefore; }));
}

// The host's menu, with its rows as the popup shows them; a member's has no host rows.
TEST_F(ChatActions, TheMenuPopupShowsTheHostsRows)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    QCoro::waitFor(w.actions().showMenuPopup());
    QMenu *menu = w.actions().menu();
    ASSERT_TRUE(menu);
    QStringList shown;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            shown << a->text();
    EXPECT_EQ(shown,
              (QStringList { "대화방 설정", "대화방 관리", "대화방 청소", "메시지 알림음", "메시지 팝업 알림",
                             "대화방 나가기" }));
    saveShot(menu, QStringLiteral("room_menu_host"));
    menu->close();
}

// The room menu is a white card with rounded corners and a border, its rows as tall as its switch rows. The
// sound and pop-up rows show switches, on in the brand's red and off in grey, and tell their state as
// "켜짐" or "꺼짐"; a click on such a row chooses it and closes the menu.
TEST_F(ChatActions, TheRoomMenuIsARoundedCardWithSwitchRows)
{
    services->adminWritesSucceed = true;
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    // The pop-up switch off, the sound switch on.
    w.actions().choose(QStringLiteral("toggle_popup"));
    ASSERT_TRUE(spinUntil([&] { return !w.state().isPopupToggleInFlight(); }));
    ASSERT_TRUE(w.state().isPopupMuted());
    ASSERT_FALSE(w.state().isRoomMuted());

    QCoro::waitFor(w.actions().showMenuPopup());
    QMenu *menu = w.actions().menu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
    const Theme t = AppTheme::lightChatTheme();
    const QImage shot = menu->grab().toImage();
    // A corner shows what lies behind: cut away by the window's shape, or transparent where a compositor
    // runs.
    const QRegion shape = menu->mask();
    if (shape.isEmpty())
        EXPECT_EQ(shot.pixelColor(1, 1).alpha(), 0);
    else
        EXPECT_FALSE(shape.contains(QPoint(1, 1)));
    EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), t.outline) << "the card's border";
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, 2), QColor(Qt::white));
    saveShot(menu, QStringLiteral("room_menu_switches"));

    // The pixels of a colour at a row's end, where its switch is.
    const auto colours = [](QWidget *row, const QColor &colour) {
        const QImage image = row->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = image.width() - 70; x < image.width(); ++x)
                n += image.pixelColor(x, y) == colour ? 1 : 0;
        return n;
    };
    struct Row {
        const char *value;
        bool on;
    };
    int rowHeight = 0;
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && !qobject_cast<QWidgetAction *>(a))
            rowHeight = std::max(rowHeight, menu->actionGeometry(a).height());
    for (const Row &r : { Row { "toggle_mute", true }, Row { "toggle_popup", false } }) {
        SCOPED_TRACE(r.value);
        auto *action = qobject_cast<QWidgetAction *>(menu->findChild<QAction *>(QLatin1String(r.value)));
        ASSERT_TRUE(action) << "a row with a switch";
        EXPECT_FALSE(action->isCheckable()) << "no check mark beside it";
        QWidget *row = action->defaultWidget();
        ASSERT_TRUE(row && row->isVisible());
        EXPECT_EQ(row->height(), rowHeight);
        EXPECT_EQ(row->width(), menu->actionGeometry(action).width());
        EXPECT_GT(colours(row, r.on ? t.brand : t.switchTrackOff), 200) << "the switch's track";
        EXPECT_EQ(colours(row, r.on ? t.switchTrackOff : t.brand), 0);
        EXPECT_EQ(row->accessibleDescription(), r.on ? QStringLiteral("켜짐") : QStringLiteral("꺼짐"));
    }

    // A click on the sound row: the menu closes and the hub is asked to mute the room.
    QWidget *sound = qobject_cast<QWidgetAction *>(menu->findChild<QAction *>(QStringLiteral("toggle_mute")))
                         ->defaultWidget();
    const QPointer<QMenu> shown(menu);
    QTest::mouseClick(sound, Qt::LeftButton, {}, sound->rect().center());
    EXPECT_TRUE(spinUntil([&] { return !shown || !shown->isVisible(); }));
    EXPECT_TRUE(spinUntil([&] { return w.state().isRoomMuted(); }));
}

// The member sheet lists the sub-admins by the member list's names and the banned members by their entries,
// and follows every new meta and member list; a removal asks first and then goes to the hub.
TEST_F(ChatActions, TheMemberSheetFollowsTheMeta)
{
    services->adminWritesSucceed = true;
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    const int before = w.state().roomMetaRevision();
    w.actions().showMemberManageSheet();
    ASSERT_TRUE(spinUntil([&] { return w.state().roomMetaRevision() > before; }))
        << "the sheet asks for the meta";
    QWidget *sheet = currentSheet();
    ASSERT_TRUE(sheet);
    const auto names = [&] {
        QStringList out;
        for (QWidget *row : sheet->findChildren<QWidget *>()) {
            if (row->objectName().startsWith(QLatin1String("ManagedUser:")) && row->isVisibleTo(sheet))
                out << row->objectName().mid(12) + u'='
                        + row->findChild<QLabel *>(QStringLiteral("ManagedName"))->text();
        }
        out.sort();
        return out;
    };
    const auto boxes = [&] {
        int n = 0;
        for (QLabel *box : sheet->findChildren<QLabel *>(QStringLiteral("ManageEmptyBox")))
            n += box->isVisibleTo(sheet) ? 1 : 0;
        return n;
    };
    struct Case {
        const char *name;
        QVariantMap meta;
        QStringList rows;
        int emptyBoxes;
    };
    const QList<Case> cases {
        { "none of either", { { "hostUid", "me" } }, {}, 2 },
        { "a sub-admin among the members and one who left, a banned member with and without a nickname",
          { { "hostUid", "me" },
            { "subAdmins", QStringList { "x", "gone" } },
            { "bannedUsersInfo",
              QVariantList {
                  QVariantMap { { "uid", "b1" }, { "nickname", "밴" }, { "avatarUrl", "file:/x" } },
                  QVariantMap { { "uid", "b2" } }, QStringLiteral("not a map") } } },
          { "b1=밴", "b2=b2", "gone=gone", "x=엑스" },
          0 },
        { "the short form after a settings change",
          { { "hostUid", "me" }, { "subAdmins", QStringList { "x" } } },
          { "x=엑스" },
          1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.state().applyRoomMeta(metaEvent(c.meta));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(names(), c.rows);
        EXPECT_EQ(boxes(), c.emptyBoxes);
        if (c.rows.size() == 4)
            saveShot(window.get(), QStringLiteral("member_sheet"));
    }
    // A sub-admin's new nickname shows without a new meta.
    setMembers({ { "me", "나", {} }, { "x", "새 이름", {} } });
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(names(), QStringList { "x=새 이름" });

    // 해제: the confirmation, then the hub's removal.
    QPushButton *release
        = sheet->findChild<QWidget *>(QStringLiteral("ManagedUser:x"))->findChild<QPushButton *>();
    ASSERT_TRUE(release);
    release->click();
    QPushButton *ok = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        components::Sheet *dialog = currentSheet();
        ok = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("ConfirmOk")) : nullptr;
        return ok != nullptr;
    }));
    EXPECT_EQ(currentSheet()->findChild<QLabel *>(QStringLiteral("ConfirmText"))->text(),
              QStringLiteral("새 이름 님을 부방장에서 해제하시겠습니까?"));
    ok->click();
    EXPECT_TRUE(spinUntil([&] { return adminCalls(QStringLiteral("removeSubAdmin g1 x")) == 1; }));
}

// The member sheet's lists lie on the sheet's own white and show whole: the sheet takes the height they
// need, up to 78 % of the window's, and only a longer list scrolls. Lifting the last ban puts the taller
// empty box in the banned row's place without cutting it off.
TEST_F(ChatActions, TheMemberSheetShowsItsListsWholeOnTheSheet)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("me"), QStringList { "x" });
    // The sheet opens on a sub-admin and a banned member, as the hub has them.
    services->documents[data::paths::chatRoom(QStringLiteral("g1"))].insert(QStringLiteral("bannedUsers"),
                                                                            QStringList { "b0" });
    services->documents.insert(data::paths::user(QStringLiteral("b0")), { { "nickname", "밴" } });
    const int before = w.state().roomMetaRevision();
    w.actions().showMemberManageSheet();
    ASSERT_TRUE(spinUntil([&] { return w.state().roomMetaRevision() > before; }));
    components::Sheet *sheet = currentSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->findChild<QWidget *>(QStringLiteral("ManagedUser:b0")));
    auto *scroll = sheet->findChild<QScrollArea *>();
    ASSERT_TRUE(scroll);
    const auto bans = [](int n) {
        QVariantList out;
        for (int i = 0; i < n; ++i)
            out << QVariantMap { { "uid", QStringLiteral("b%1").arg(i) },
                                 { "nickname", QStringLiteral("밴") } };
        return out;
    };
    struct Case {
        const char *name;
        bool newMeta; // else the meta the sheet opened on
        int banned;
        bool scrolls;
    };
    const QList<Case> cases {
        { "as opened: a sub-admin and a ban", false, 1, false },
        { "the ban lifted: the empty box", true, 0, false },
        { "a ban list longer than the window", true, 20, true },
        { "back to one", true, 1, false },
    };
    const int most = qRound(window->height() * 0.78);
    // The headers, the divider, the sub-admin's row and the banned rows or the empty box, as they show.
    const auto shownParts = [&] {
        QList<QWidget *> out;
        for (QWidget *part : scroll->widget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (part->isVisible())
                out << part;
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.newMeta)
            w.state().applyRoomMeta(metaEvent({ { "hostUid", "me" },
                                                { "subAdmins", QStringList { "x" } },
                                                { "bannedUsersInfo", bans(c.banned) } }));
        ASSERT_TRUE(spinUntil([&] { return shownParts().size() == 4 + std::max(c.banned, 1); }));
        // Every row and box of the lists lies whole in the part the scroll area shows.
        const auto whole = [&] {
            const QRect shown = scroll->viewport()->rect();
            for (QWidget *part : shownParts())
                if (!shown.contains(QRect(part->mapTo(scroll->viewport(), QPoint(0, 0)), part->size())))
                    return false;
            return true;
        };
        // The sheet is placed again over a few turns of the loop.
        if (c.scrolls)
            EXPECT_TRUE(spinUntil(
                [&] { return sheet->height() == most && scroll->verticalScrollBar()->isVisible(); }, 2000))
                << "the sheet grows as far as it may, then the list scrolls";
        else
            EXPECT_TRUE(spinUntil([&] { return whole() && !scroll->verticalScrollBar()->isVisible(); }, 2000))
                << "the lists show whole, without a scroll bar";
        EXPECT_LE(sheet->height(), most);
        // Beside the banned header's badge the list shows what the sheet's margin shows at that height.
        const QImage shot = sheet->grab().toImage();
        auto *header = sheet->findChild<QWidget *>(QStringLiteral("BannedHeader"));
        ASSERT_TRUE(header);
        const QPoint inList = header->mapTo(sheet, QPoint(header->width() - 4, header->height() / 2));
        EXPECT_EQ(shot.pixelColor(inList), shot.pixelColor(QPoint(6, inList.y())));
        if (c.banned == 0)
            saveShot(window.get(), QStringLiteral("member_sheet_unbanned"));
    }
}

// The form as the host sees it: the limit below the members shows its error line and sends nothing; a
// valid save sends the update and closes the sheet.
TEST_F(ChatActions, TheSettingsFormSendsOnlyAValidUpdate)
{
    services->adminWritesSucceed = true;
    ChatRoomWindow &w = openRoom(QStringLiteral("me"), QStringList {},
                                 { { "me", "나" }, { "x", "엑스" }, { "y", "와이" } });
    w.actions().openSettings();
    QWidget *form = currentSheet();
    ASSERT_TRUE(form);
    auto *limit = form->findChild<QLineEdit *>(QStringLiteral("MemberLimit"));
    EXPECT_EQ(limit->text(), QStringLiteral("30"));
    EXPECT_EQ(form->findChild<QLineEdit *>(QStringLiteral("RoomName"))->text(), QStringLiteral("모임"));
    limit->setText(QStringLiteral("2"));
    auto *error = form->findChild<QLabel *>(QStringLiteral("SettingsError"));
    EXPECT_EQ(error->text(), QStringLiteral("현재 인원(3명)보다 작게 설정할 수 없습니다"));
    saveShot(window.get(), QStringLiteral("settings_form_error"));
    form->findChild<QPushButton *>(QStringLiteral("SaveSettings"))->click();
    EXPECT_EQ(currentSheet(), form);
    limit->setText(QStringLiteral("12"));
    form->findChild<QPushButton *>(QStringLiteral("SaveSettings"))->click();
    EXPECT_TRUE(spinUntil([&] { return adminCalls(QStringLiteral("updateSettings g1 12 public")) == 1; }));
    EXPECT_TRUE(spinUntil([&] { return currentSheet() == nullptr; }));
}

// The password rows' eyes sit inside their fields and show what a click does: an open eye while the
// characters are hidden, a crossed-out one while they show. Either eye flips both rows.
TEST_F(ChatActions, TheSettingsEyesShowAndHideBothPasswords)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    w.actions().openSettings();
    QWidget *form = currentSheet();
    ASSERT_TRUE(form);
    auto *secret = form->findChild<components::ToggleRow *>(QStringLiteral("SecretRow"));
    ASSERT_TRUE(secret);
    secret->setOn(true);
    QCoreApplication::processEvents();
    // An icon's shape, whatever its colour.
    const auto shape
        = [](const QPixmap &pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_Alpha8); };
    const QSize iconSize(20, 20);
    const QImage openEye = shape(assetPixmap(QStringLiteral("assets/icons/eye.svg"), iconSize));
    const QImage crossedEye = shape(assetPixmap(QStringLiteral("assets/icons/eye_off.svg"), iconSize));
    const QRect inForm(QPoint(0, 0), form->size());
    const auto rectIn
        = [form](QWidget *widget) { return QRect(widget->mapTo(form, QPoint(0, 0)), widget->size()); };
    struct Step {
        const char *name;
        QString click; // the field whose eye is clicked first
        bool shown;
    };
    const QList<Step> steps {
        { "as opened", {}, false },
        { "the first row's eye", QStringLiteral("Password"), true },
        { "the second row's eye", QStringLiteral("PasswordConfirmation"), false },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.click.isEmpty()) {
            auto *eye = form->findChild<QToolButton *>(step.click + QStringLiteral("Eye"));
            ASSERT_TRUE(eye);
            eye->click();
        }
        for (const QString &name : { QStringLiteral("Password"), QStringLiteral("PasswordConfirmation") }) {
            SCOPED_TRACE(name.toStdString());
            auto *field = form->findChild<QWidget *>(name);
            auto *eye = form->findChild<QToolButton *>(name + QStringLiteral("Eye"));
            ASSERT_TRUE(field && eye);
            auto *edit = qobject_cast<QLineEdit *>(field) ? qobject_cast<QLineEdit *>(field)
                                                          : field->findChild<QLineEdit *>();
            ASSERT_TRUE(edit);
            EXPECT_EQ(edit->echoMode(), step.shown ? QLineEdit::Normal : QLineEdit::Password);
            EXPECT_TRUE(inForm.contains(rectIn(field)));
            EXPECT_TRUE(rectIn(field).contains(rectIn(eye))) << "the eye is part of the field";
            EXPECT_EQ(shape(eye->icon().pixmap(iconSize)), step.shown ? crossedEye : openEye);
            EXPECT_EQ(eye->toolTip(),
                      step.shown ? QStringLiteral("비밀번호 숨기기") : QStringLiteral("비밀번호 보기"));
        }
    }
    saveShot(window.get(), QStringLiteral("settings_passwords_shown"));
}

// What a participant row offers: "쪽지" on every other row; for the host the three management chips on a
// window at least 430 wide and "더보기" on a narrower one; nothing on one's own row.
TEST(ParticipantRows, ActionsByRoleAndWidth)
{
    ParticipantModel model;
    model.reset({ { "me", "나", {} }, { "x", "엑스", {} }, { "s", "부", {} } }, QStringLiteral("me"),
                { QStringLiteral("s") }, QStringLiteral("me"));
    // Each chip's tone: b the brand's, g grey, d the danger red.
    struct Case {
        const char *name;
        bool host;
        int width;
        int row;
        QStringList chips;
        QString tones;
    };
    const QList<Case> cases {
        { "host, wide, a member", true, 430, 1, { "쪽지", "부방장 임명", "방장위임", "강퇴" }, "bbbd" },
        { "host, wide, a sub-admin", true, 600, 2, { "쪽지", "부방장 사임", "방장위임", "강퇴" }, "bgbd" },
        { "host, narrow", true, 429, 1, { "쪽지", "⋯" }, "bg" },
        { "host, own row", true, 600, 0, {}, "" },
        { "member, wide", false, 600, 1, { "쪽지" }, "b" },
        { "member, own row", false, 600, 0, {}, "" },
    };
    using Tone = ParticipantDelegate::Tone;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParticipantDelegate delegate([&c] { return c.width; }, c.host);
        QStringList labels;
        QString tones;
        int lastRight = -1;
        for (const ParticipantDelegate::Chip &chip :
             delegate.chips(QRect(0, 0, c.width, 56), model.index(c.row))) {
            labels << chip.label;
            tones += chip.tone == Tone::Grey ? u'g' : chip.tone == Tone::Danger ? u'd' : u'b';
            EXPECT_GT(chip.rect.left(), lastRight) << "chips in a row, left to right";
            lastRight = chip.rect.right();
        }
        EXPECT_EQ(labels, c.chips);
        EXPECT_EQ(tones, c.tones);
    }
}

// A participant's round picture: the member's own from a web address, the person icon without one or for
// any other reference; never their initial.
TEST(ParticipantRows, PicturesOrThePersonIcon)
{
    quillmere::testing::RawHttpServer server;
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    server.route("/red.png", [png](QTcpSocket *s) {
        quillmere::testing::RawHttpServer::answer(s, 200, "image/png", png);
    });
    ParticipantModel model;
    model.reset({ { "a", "에이", server.url("/red.png") },
                  { "b", "비", {} },
                  { "c", "씨", QStringLiteral("assets/logo.png") } },
                QString(), {}, QStringLiteral("me"));
    components::PictureCache pictures(nullptr, 72);
    const ParticipantDelegate delegate([] { return 600; }, false, &pictures);
    const auto paint = [&](int row) {
        QImage image(600, 56, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        delegate.paintRow(p, image.rect(), model.index(row), {});
        return image.copy(QRect(16, 10, 36, 36)); // the picture's circle
    };
    QSignalSpy settled(&pictures, &components::PictureCache::settled);
    paint(0);
    ASSERT_TRUE(settled.wait(10000));
    EXPECT_EQ(paint(0).pixelColor(18, 18), QColor(Qt::red)) << "the member's picture";
    const QImage none = paint(1);
    EXPECT_EQ(paint(2), none) << "a reference that is not a web address shows what no picture shows";
    // The person icon's grey strokes on the disc, down the circle's middle (an initial is drawn darker).
    int person = 0;
    for (int y = 0; y < 36; ++y) {
        const QColor c = none.pixelColor(18, y);
        person += std::abs(c.red() - 0x9E) <= 12 && c.red() == c.green() && c.green() == c.blue();
    }
    EXPECT_GE(person, 2) << "the head's and the shoulders' strokes";
    EXPECT_NE(none, paint(0));
}

// The participants sheet: the host's note to all, one member's note and the kick, each reaching the host
// program or the hub; the hovered row's chips for the record.
TEST_F(ChatActions, TheParticipantsSheetOpensNotesAndKicks)
{
    services->adminWritesSucceed = true;
    ChatRoomWindow &w = openRoom(QStringLiteral("me"), QStringList {}, { { "me", "나" }, { "x", " 엑스 " } });
    window->resize(520, 700);
    w.actions().showParticipantsSheet();
    QWidget *sheet = currentSheet();
    ASSERT_TRUE(sheet);
    auto *all = sheet->findChild<QPushButton *>(QStringLiteral("NoteToAll"));
    ASSERT_TRUE(spinUntil([&] { return all->isVisibleTo(sheet); }));
    all->click();
    ASSERT_TRUE(spinUntil([&] { return notes.size() == 1; }));
    EXPECT_EQ(notes[0], (QStringList { "me", "엑스", "me|||x" }));

    w.actions().participantAction(QStringLiteral("note"), { "x", " 엑스 ", {} }, {});
    EXPECT_EQ(notes.last(), (QStringList { "me", "엑스", "me|||x" }));

    auto *list = sheet->findChild<components::RowList *>(QStringLiteral("ParticipantList"));
    ASSERT_TRUE(list);
    if (QWidget *cell = list->cellOf(QStringLiteral("x"))) {
        QTest::mouseMove(cell, QPoint(60, cell->height() / 2));
        QCoreApplication::processEvents();
        saveShot(window.get(), QStringLiteral("participants_hovered"));
    }

    spawn(window.get(), w.actions().showKickDialog(QStringLiteral("x"), QStringLiteral("엑스")));
    QPushButton *ok = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        components::Sheet *dialog = currentSheet();
        ok = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("ConfirmOk")) : nullptr;
        return ok != nullptr;
    }));
    EXPECT_EQ(currentSheet()->findChild<QLabel *>(QStringLiteral("ConfirmText"))->text(),
              QStringLiteral("엑스 님을 강퇴하시겠습니까?"));
    ok->click();
    EXPECT_TRUE(spinUntil([&] { return services->calls.contains(QStringLiteral("kickFromRoom g1 x")); }));
}

// Alone but for members without a uid, the note to all says there is nobody to write to.
TEST_F(ChatActions, ANoteToAllWithNobodyToAddressSaysSo)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("me"));
    QCoro::waitFor(w.actions().openAllParticipantNoteWindow({ { "me", "나", {} }, { "  ", "", {} } }));
    EXPECT_TRUE(notes.isEmpty());
    FloatingNotice *notice = FloatingNotice::current(window.get());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), QStringLiteral("쪽지를 보낼 참여자가 없습니다."));
}

// Each action of the message sheet is our icon and its label: no character in it that a font may lack.
TEST_F(ChatActions, TheActionSheetShowsAnIconAndALabelPerAction)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("boss"));
    w.actions().showMessageMenu(
        { { "id", "m7" }, { "kind", "text" }, { "text", "말" }, { "senderUid", "x" } });
    components::Sheet *sheet = currentSheet();
    ASSERT_TRUE(sheet);
    const auto shape
        = [](const QPixmap &pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_Alpha8); };
    struct Action {
        const char *name;
        QString label;
        QString icon;
    };
    const QList<Action> actions {
        { "ActionCopy", QStringLiteral("복사"), QStringLiteral("assets/icons/clipboard.svg") },
        { "ActionForward", QStringLiteral("전달"), QStringLiteral("assets/icons/arrow_forward.svg") },
        { "ActionReply", QStringLiteral("답장"), QStringLiteral("assets/icons/recall.svg") },
    };
    for (const Action &a : actions) {
        SCOPED_TRACE(a.name);
        auto *button = sheet->findChild<QPushButton *>(QLatin1String(a.name));
        ASSERT_TRUE(button);
        EXPECT_EQ(button->text().trimmed(), a.label);
        EXPECT_EQ(shape(button->icon().pixmap(button->iconSize())),
                  shape(assetPixmap(a.icon, button->iconSize())));
    }
    saveShot(window.get(), QStringLiteral("message_actions"));
}

// The action sheet's "전달" hands the message to whoever forwards it; "답장" sets the reply target.
TEST_F(ChatActions, TheActionSheetForwardsAndReplies)
{
    ChatRoomWindow &w = openRoom(QStringLiteral("boss"));
    QList<data::ChatMessage> forwarded;
    QObject::connect(&w, &ChatRoomWindow::forwardRequested,
                     [&forwarded](const data::ChatMessage &m) { forwarded << m; });
    const QVariantMap message {
        { "id", "m7" }, { "kind", "text" }, { "text", "전달할 말" }, { "senderUid", "x" }
    };
    w.actions().showMessageMenu(message);
    ASSERT_TRUE(currentSheet());
    currentSheet()->findChild<QPushButton *>(QStringLiteral("ActionForward"))->click();
    ASSERT_EQ(forwarded.size(), 1);
    EXPECT_EQ(forwarded[0].id, QStringLiteral("m7"));
    EXPECT_EQ(forwarded[0].text, QStringLiteral("전달할 말"));

    w.actions().showMessageMenu(message);
    currentSheet()->findChild<QPushButton *>(QStringLiteral("ActionReply"))->click();
    ASSERT_TRUE(spinUntil([&] { return w.state().replyTo().has_value(); }));
    EXPECT_EQ(w.state().replyTo()->value("id").toString(), QStringLiteral("m7"));
}
