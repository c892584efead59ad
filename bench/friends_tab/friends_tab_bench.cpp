// The friends tab with 5,000 users in 40 groups against 50 users in 2 groups, in one run against a local
// quillmere-cloud each: the time from the tab's making to its first painted rows, a full scroll through
// every row (frames per second), a presence change to the repainted list, and the memory the tab adds.
// Each figure of the large list is printed with its ratio to the small one.
#include "tests/app/login/account_fixture.h"

#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/features/home/friends/friends_tab.h"
#include "bench/support/bench_support.h"

#include <QApplication>
#include <QFile>
#include <QScrollBar>

#include <cstdio>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

struct Figures {
    double firstPaintMs = 0;
    double scrollFps = 0;
    int scrollFrames = 0;
    double presenceMs = 0;
    qint64 memoryKb = 0;
    int rows = 0;
};

Figures measure(int users, int groups)
{
    Figures out;
    AccountServer cloud;
    if (!cloud.start())
        return out;
    QTemporaryDir folder;
    Machine machine(cloud, folder.path());
    const QString me = cloud.signUp(QStringLiteral("me@example.com"), QStringLiteral("secret1")).uid;
    await(machine.auth->signInWithEmailAndPassword(QStringLiteral("me@example.com"),
                                                   QStringLiteral("secret1")));
    cloud::FirestoreSettings settings;
    settings.endpoint = QUrl(cloud.server->base());
    settings.projectId = cloud.server->project();
    const QString token = cloud.tokens->mint(QStringLiteral("service"), serviceClaims());
    cloud::Firestore service(settings, [token]() -> QCoro::Task<QString> { co_return token; });

    // The users, a third of them online; the groups; every other user in a group.
    for (int start = 0; start < users; start += 300) {
        cloud::WriteBatch batch = service.batch();
        for (int i = start; i < std::min(users, start + 300); ++i) {
            batch.set(service.doc(QStringLiteral("users/u%1").arg(i)),
                      { { "nickname", QStringLiteral("사용자 %1").arg(i) },
                        { "statusMessage", i % 4 == 0 ? QStringLiteral("오늘도 좋은 하루") : QString() },
                        { "isOnline", i % 3 == 0 },
                        { "createdAt", cloud::FieldValue::serverTimestamp() } });
            if (i % 2 == 0)
                batch.set(service.doc(QStringLiteral("users/%1/favoriteFriendIndex/u%2").arg(me).arg(i)),
                          { { "groupId", QStringLiteral("g%1").arg(i % groups) } });
        }
        await(batch.commit(), 60000);
    }
    {
        cloud::WriteBatch batch = service.batch();
        for (int g = 0; g < groups; ++g)
            batch.set(service.doc(QStringLiteral("users/%1/friendGroups/g%2").arg(me).arg(g)),
                      { { "name", QStringLiteral("그룹 %1").arg(g) }, { "order", qint64(g) } });
        await(batch.commit());
    }

    const qint64 before = bench::residentKiB();
    const qint64 start = bench::nowNs();
    auto *tab = new FriendsTab(machine.session());
    bench::Waiter waiter(120000);
    QObject::connect(tab, &FriendsTab::listRebuilt, [&waiter] { waiter.poke(); });
    tab->resize(460, 760);
    tab->show();
    if (!waiter.until([&] { return tab->isReady() && tab->listing().listed.size() == users; })) {
        std::fprintf(stderr, "the list did not arrive\n");
        delete tab;
        return out;
    }
    tab->list()->rows()->layoutNow();
    tab->repaint();
    out.firstPaintMs = double(bench::nowNs() - start) / 1e6;
    out.memoryKb = bench::residentKiB() - before;

    // Every group open, then one viewport at a time from the top to the end.
    QStringList groupIds;
    for (const friends::GroupBlock &b : tab->listing().groups)
        groupIds << b.group.id;
    for (const QString &id : groupIds)
        tab->setGroupOpen(id, true);
    out.rows = static_cast<int>(tab->rows().size());
    components::LazyRowList *area = tab->list()->rows();
    area->layoutNow();
    QScrollBar *bar = area->verticalScrollBar();
    const qint64 scrollStart = bench::nowNs();
    int frames = 0;
    int last = -1;
    while (bar->value() != last && frames < 100000) {
        last = bar->value();
        area->scrollBy(area->viewport()->height());
        area->layoutNow();
        area->viewport()->repaint();
        ++frames;
    }
    out.scrollFrames = frames;
    out.scrollFps = frames / (double(bench::nowNs() - scrollStart) / 1e9);

    // A friend goes online and off again: from the commit to the rebuilt, repainted list.
    std::vector<double> samples;
    for (int k = 0; k < 10; ++k) {
        const bool online = k % 2 == 0;
        const qint64 t0 = bench::nowNs();
        auto write = service.doc(QStringLiteral("users/u1")).update({ { "isOnline", online } });
        const bool seen = waiter.until([&] {
            for (const friends::Friend &f : tab->listing().listed)
                if (f.id == QStringLiteral("u1"))
                    return f.online == online;
            return false;
        });
        tab->repaint();
        if (seen)
            samples.push_back(double(bench::nowNs() - t0) / 1e6);
    }
    out.presenceMs = bench::percentiles(samples).p50;
    delete tab;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The cloud server lies beside the benchmark.
    bench::useOwnBuildFolder();
    AppTheme::apply(AppTheme::lightTheme());
    // A first run warms what the process makes once (fonts, styles, the first listen stream).
    measure(50, 2);
    const Figures small = measure(50, 2);
    const Figures large = measure(5000, 40);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("friends tab: 50 users / 2 groups against 5000 users / 40 groups\n");
    std::printf("  snapshot to first painted rows: %.1f ms / %.1f ms (ratio %.2f)\n", small.firstPaintMs,
                large.firstPaintMs, ratio(large.firstPaintMs, small.firstPaintMs));
    std::printf("  full scroll: %d rows in %d frames at %.0f fps / %d rows in %d frames at %.0f fps (fps "
                "ratio %.2f)\n",
                small.rows, small.scrollFrames, small.scrollFps, large.rows, large.scrollFrames,
                large.scrollFps, ratio(large.scrollFps, small.scrollFps));
    std::printf("  presence change to repaint (median of 10): %.1f ms / %.1f ms (ratio %.2f)\n",
                small.presenceMs, large.presenceMs, ratio(large.presenceMs, small.presenceMs));
    std::printf("  memory added by the tab: %lld KB / %lld KB (ratio %.2f)\n", (long long)small.memoryKb,
                (long long)large.memoryKb, ratio(double(large.memoryKb), double(small.memoryKb)));
    return 0;
}
