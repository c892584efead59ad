// The notes tab with 5,000 received notes over 200 days from 300 senders against 50 notes, in one run
// against a local quillmere-cloud each: the time from the tab's making to its first painted rows, a search
// keystroke to the repainted list, a full scroll through every row (frames per second), the user listeners
// the built tiles hold, and the memory the tab adds. Each figure of the large list is printed with its
// ratio to the small one.
#include "tests/app/login/account_fixture.h"

#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/features/home/notes/notes_tab.h"
#include "bench/support/bench_support.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QScrollBar>

#include <cstdio>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

struct Figures {
    double firstPaintMs = 0;
    double searchMs = 0;
    double scrollFps = 0;
    int scrollFrames = 0;
    int held = 0;
    int maxHeld = 0;
    qint64 memoryKb = 0;
    int rows = 0;
};

Figures measure(int notes, int days, int senders)
{
    Figures out;
    AccountServer cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "the cloud server did not start\n");
        return out;
    }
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

    const qint64 today = QDateTime(QDate::currentDate(), QTime(12, 0)).toMSecsSinceEpoch();
    for (int start = 0; start < senders; start += 300) {
        cloud::WriteBatch batch = service.batch();
        for (int s = start; s < std::min(senders, start + 300); ++s)
            batch.set(
                service.doc(QStringLiteral("users/s%1").arg(s)),
                { { "nickname", QStringLiteral("보낸이 %1").arg(s) }, { "profileImageUrl", QString() } });
        await(batch.commit(), 60000);
    }
    for (int start = 0; start < notes; start += 250) {
        cloud::WriteBatch batch = service.batch();
        for (int i = start; i < std::min(notes, start + 250); ++i) {
            const int day = i % days;
            batch.set(service.doc(QStringLiteral("users/%1/notes/n%2").arg(me).arg(i)),
                      { { "fromUid", QStringLiteral("s%1").arg(i % senders) },
                        { "toUid", me },
                        { "fromNickname", QStringLiteral("보낸이 %1").arg(i % senders) },
                        { "content", QStringLiteral("쪽지 %1 내용입니다. 회의는 내일 오전 10시").arg(i) },
                        { "createdAt", cloud::Timestamp::fromMillis(today - qint64(day) * 86'400'000 - i) },
                        { "isRead", i % 3 == 0 } });
        }
        await(batch.commit(), 60000);
    }

    const qint64 before = bench::residentKiB();
    const qint64 start = bench::nowNs();
    auto *tab = new MessageTab(machine.session());
    bench::Waiter waiter(120000);
    QObject::connect(tab, &MessageTab::refreshed, [&waiter] { waiter.poke(); });
    tab->resize(560, 760);
    tab->show();
    if (!waiter.until([&] { return tab->rows().allNotes().size() == notes; })) {
        std::fprintf(stderr, "the notes did not arrive\n");
        delete tab;
        return out;
    }
    tab->list()->rows()->layoutNow();
    tab->repaint();
    out.firstPaintMs = double(bench::nowNs() - start) / 1e6;
    out.memoryKb = bench::residentKiB() - before;
    out.rows = tab->rows().rowCount();

    // A keystroke of the search, and its removal: from the text to the repainted list.
    std::vector<double> samples;
    for (int k = 0; k < 10; ++k) {
        const qint64 t0 = bench::nowNs();
        tab->searchField()->setText(k % 2 == 0 ? QStringLiteral("보낸이 1") : QString());
        tab->list()->rows()->layoutNow();
        tab->repaint();
        samples.push_back(double(bench::nowNs() - t0) / 1e6);
    }
    out.searchMs = bench::percentiles(samples).p50;

    // One viewport at a time from the top to the end; the listeners held follow the built tiles.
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
        QCoreApplication::processEvents();
        out.maxHeld = std::max(out.maxHeld, tab->users().held());
        ++frames;
    }
    out.scrollFrames = frames;
    out.scrollFps = frames / (double(bench::nowNs() - scrollStart) / 1e9);
    out.held = tab->users().held();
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
    measure(50, 5, 10);
    const Figures small = measure(50, 5, 10);
    const Figures large = measure(5000, 200, 300);
    if (small.rows == 0 || large.rows == 0) {
        std::fprintf(stderr, "notes tab: NOT MEASURED (a run showed no rows)\n");
        return 1;
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("notes tab: 50 notes / 5 days / 10 senders against 5000 notes / 200 days / 300 senders\n");
    std::printf("  snapshot to first painted rows: %.1f ms / %.1f ms (ratio %.2f)\n", small.firstPaintMs,
                large.firstPaintMs, ratio(large.firstPaintMs, small.firstPaintMs));
    std::printf("  search keystroke to repaint (median of 10): %.1f ms / %.1f ms (ratio %.2f)\n",
                small.searchMs, large.searchMs, ratio(large.searchMs, small.searchMs));
    std::printf("  full scroll: %d rows in %d frames at %.0f fps / %d rows in %d frames at %.0f fps (fps "
                "ratio %.2f)\n",
                small.rows, small.scrollFrames, small.scrollFps, large.rows, large.scrollFrames,
                large.scrollFps, ratio(large.scrollFps, small.scrollFps));
    std::printf("  user listeners held at the end / at most while scrolling: %d / %d against %d / %d\n",
                small.held, small.maxHeld, large.held, large.maxHeld);
    std::printf("  memory added by the tab: %lld KB / %lld KB (ratio %.2f)\n", (long long)small.memoryKb,
                (long long)large.memoryKb, ratio(double(large.memoryKb), double(small.memoryKb)));
    return 0;
}
