// The recipient picker against a real cloud server: the live list of the users who list the signed-in user
// as a friend, a user without a nickname, the search in any letter case with ticks kept while hidden, the
// picks kept as (uid, name) pairs, "완료" and a click beside the dialog; pictures in light and dark under
// the build folder's test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/features/home/notes/select_friends_modal.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

QString shotsDir()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

class SelectFriendsModalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        me = cloud.signUp(QStringLiteral("me@example.com"), QStringLiteral("secret1")).uid;
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("me@example.com"),
                                                        QStringLiteral("secret1")));
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        const QString token = cloud.tokens->mint(QStringLiteral("service"), serviceClaims());
        service = std::make_unique<cloud::Firestore>(settings,
                                                     [token]() -> QCoro::Task<QString> { co_return token; });
        seed("ann", "Ann", { me });
        seed("bob", "BOBBY", { me, "zed" });
        seed("cy", "annie", { me });
        seed("noname", nullptr, { me });
        seed("stranger", "Anna", { "zed" });
        seed("lonely", "ann-alone", {});
        window.resize(700, 680);
        window.show();
    }

    void seed(const QString &id, const char *nickname, const QStringList &friends)
    {
        cloud::Array list;
        for (const QString &f : friends)
            list.append(cloud::Value::string(f));
        cloud::MapFieldValue fields { { "friends", cloud::FieldValue::array(list) } };
        if (nickname)
            fields.insert("nickname", QString::fromUtf8(nickname));
        await(service->doc("users/" + id).set(fields));
    }

    // Opens the picker over the window and waits for its first result.
    SelectFriendsModal *open(int listed)
    {
        SelectFriendsModal *modal = SelectFriendsModal::show(
            &window, machine->session(), me, [this](const QStringList &uids, const QStringList &names) {
                picked << QVariantList { uids, names };
            });
        EXPECT_TRUE(modal->isLoading()) << "the spinner until the first result";
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !modal->isLoading() && modal->list()->model()->rowCount() == listed; }, 15000));
        return modal;
    }

    static QStringList listedUids(const SelectFriendsModal *modal)
    {
        QStringList uids;
        const QAbstractItemModel *model = modal->list()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            uids << model->index(row, 0).data(components::RowList::KeyRole).toString();
        uids.sort();
        return uids;
    }
    static QStringList shownUids(const SelectFriendsModal *modal)
    {
        QStringList shown;
        for (const QString &uid : listedUids(modal)) {
            if (modal->list()->shownIndexOf(uid) >= 0)
                shown << uid;
        }
        return shown;
    }
    static QString shownName(const SelectFriendsModal *modal, const QString &uid)
    {
        const QAbstractItemModel *model = modal->list()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (index.data(components::RowList::KeyRole).toString() == uid)
                return index.data(Qt::DisplayRole).toString();
        }
        return {};
    }
    // A click on the user's row, as the pointer gives it.
    static void click(SelectFriendsModal *modal, const QString &uid)
    {
        QWidget *cell = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            modal->list()->rows()->layoutNow();
            cell = modal->list()->cellOf(uid);
            return cell && cell->isVisible();
        })) << uid.toStdString();
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() - 30, cell->height() / 2));
    }

    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<cloud::Firestore> service;
    QString me;
    QWidget window;
    QList<QVariantList> picked; // each call of onSelected: {uids, names}
};

} // namespace

TEST_F(SelectFriendsModalTest, ListsWhoNamesTheUserAFriendLive)
{
    SelectFriendsModal *modal = open(4);
    // A dialog of its own size in the middle of the window.
    EXPECT_EQ(components::SheetHost::of(&window)->sheetGeometry(), QRect(140, 80, 420, 520));
    EXPECT_EQ(listedUids(modal), (QStringList { "ann", "bob", "cy", "noname" }));
    EXPECT_EQ(shownName(modal, "bob"), "BOBBY");
    EXPECT_EQ(shownName(modal, "noname"), "이름없음");

    // A user who adds the signed-in user to his friends while the dialog is open comes in; one who takes
    // him out goes.
    seed("stranger", "Anna", { "zed", me });
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedUids(modal).contains("stranger"); }, 15000));
    seed("cy", "annie", {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listedUids(modal).contains("cy"); }, 15000));
    EXPECT_EQ(listedUids(modal), (QStringList { "ann", "bob", "noname", "stranger" }));
    EXPECT_EQ(shownUids(modal), listedUids(modal));
}

TEST_F(SelectFriendsModalTest, TheSearchIgnoresLetterCaseAndKeepsHiddenTicks)
{
    SelectFriendsModal *modal = open(4);
    click(modal, "bob");
    click(modal, "noname");
    ASSERT_EQ(modal->selectedUids(), (QStringList { "bob", "noname" }));

    const struct {
        const char *typed;
        QStringList shown;
    } cases[] = {
        { "ANN", { "ann", "cy" } }, // "Ann" and "annie"
        { "bOb", { "bob" } },       { "이름", { "noname" } },
        { "nobody", {} },           { "", { "ann", "bob", "cy", "noname" } },
    };
    for (const auto &c : cases) {
        modal->searchField()->clear();
        const QString typed = QString::fromUtf8(c.typed);
        // Keys for what the keyboard types here; Korean comes in as an input method commits it.
        if (QStringView(typed).toLatin1() == typed.toUtf8())
            QTest::keyClicks(modal->searchField(), typed);
        else
            modal->searchField()->insert(typed);
        EXPECT_EQ(modal->query(), typed.toLower()) << c.typed;
        EXPECT_EQ(shownUids(modal), c.shown) << c.typed;
        // Hidden rows are kept, and so are their ticks.
        EXPECT_EQ(modal->list()->model()->rowCount(), 4) << c.typed;
        EXPECT_EQ(modal->selectedUids(), (QStringList { "bob", "noname" })) << c.typed;
        EXPECT_EQ(modal->selectedNames(), (QStringList { "BOBBY", "이름없음" })) << c.typed;
    }
}

TEST_F(SelectFriendsModalTest, EveryUidKeepsItsOwnName)
{
    seed("dup1", "같은이름", { me });
    seed("dup2", "같은이름", { me });
    SelectFriendsModal *modal = open(6);
    click(modal, "dup1");
    click(modal, "ann");
    click(modal, "dup2");
    // Unticking one of two users of the same nickname leaves the other's pair whole.
    click(modal, "dup1");
    EXPECT_EQ(modal->selectedUids(), (QStringList { "ann", "dup2" }));
    EXPECT_EQ(modal->selectedNames(), (QStringList { "Ann", "같은이름" }));

    // A ticked user renamed meanwhile to the name of another ticked one: unticking the renamed user takes
    // out his own pick, never the other's name.
    click(modal, "bob");
    seed("bob", "Ann", { me });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownName(modal, "bob") == "Ann"; }, 15000));
    click(modal, "bob");
    EXPECT_EQ(modal->selectedUids(), (QStringList { "ann", "dup2" }));
    EXPECT_EQ(modal->selectedNames(), (QStringList { "Ann", "같은이름" }));
    EXPECT_FALSE(modal->isSelected("bob"));
}

TEST_F(SelectFriendsModalTest, DoneHandsOverThePicksAndABesideClickNothing)
{
    const struct {
        const char *what;
        QStringList ticks;
        QStringList names;
    } cases[] = {
        { "nothing ticked", {}, {} },
        { "two picks in the order ticked", { "noname", "ann" }, { "이름없음", "Ann" } },
    };
    for (const auto &c : cases) {
        picked.clear();
        SelectFriendsModal *modal = open(4);
        auto *sheet = qobject_cast<components::Sheet *>(modal->parentWidget());
        ASSERT_NE(sheet, nullptr);
        QSignalSpy closed(sheet, &components::Sheet::closed);
        for (const QString &uid : c.ticks)
            click(modal, uid);
        QTest::mouseClick(modal->doneButton(), Qt::LeftButton);
        ASSERT_EQ(picked.size(), 1) << c.what;
        EXPECT_EQ(picked.first().at(0).toStringList(), c.ticks) << c.what;
        EXPECT_EQ(picked.first().at(1).toStringList(), c.names) << c.what;
        ASSERT_EQ(closed.size(), 1) << c.what;
        EXPECT_EQ(closed.first().at(1).value<components::Sheet::CloseReason>(),
                  components::Sheet::CloseReason::Finished);
    }

    // A click beside the dialog closes it and calls nothing.
    picked.clear();
    SelectFriendsModal *modal = open(4);
    click(modal, "ann");
    components::SheetHost *host = components::SheetHost::of(&window);
    QSignalSpy closed(qobject_cast<components::Sheet *>(modal->parentWidget()), &components::Sheet::closed);
    QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(closed.size(), 1);
    EXPECT_TRUE(picked.isEmpty());
    EXPECT_EQ(host->current(), nullptr);
}

TEST_F(SelectFriendsModalTest, Pictures)
{
    for (const bool dark : { false, true }) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        SelectFriendsModal *modal = open(4);
        click(modal, "bob");
        modal->list()->rows()->layoutNow();
        const QImage shot = window.grab().toImage();
        EXPECT_TRUE(shot.save(shotsDir()
                              + (dark ? QStringLiteral("/select_friends_dark.png")
                                      : QStringLiteral("/select_friends_light.png"))));
        // The dialog's own background: dark in the dark look, light in the light one.
        const QRect dialog = components::SheetHost::of(&window)->sheetGeometry();
        const QColor inside = shot.pixelColor(dialog.left() + 6, dialog.center().y());
        EXPECT_EQ(inside.lightness() < 80, dark) << inside.name().toStdString();
        components::SheetHost::of(&window)->closeCurrent();
    }
    AppTheme::apply(AppTheme::lightTheme());
}
