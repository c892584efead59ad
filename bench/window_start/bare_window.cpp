// The benchmark's baselines, each a process of its own that links only what it shows: a bare Qt Widgets
// window with Korean text ("first_paint" at its first paint on screen), or with "--browser" a bare browser
// view holding an editable element ("composer_ready" once its page has loaded). Each writes its mark as the
// program does with QUILLMERE_START_TRACE set, then stays until it is ended.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#ifdef QUILLMERE_BARE_BROWSER
#include <QWebEngineView>
#endif

#include <cstdio>
#include <ctime>

namespace {

void mark(const char *name)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "quillmere-start %s %lld\n", name,
                 static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stderr);
}

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && static_cast<QWidget *>(watched)->isVisible()) {
            watched->removeEventFilter(this);
            mark("first_paint");
        }
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
#ifdef QUILLMERE_BARE_BROWSER
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(490, 120);
    QObject::connect(&view, &QWebEngineView::loadFinished, [] { mark("composer_ready"); });
    view.setHtml(
        QStringLiteral("<html><body><div id=\"editor\" contenteditable=\"true\"></div></body></html>"));
    view.show();
#else
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("안녕하세요. 퀼미어 대화방입니다."));
    label.setAlignment(Qt::AlignCenter);
    label.resize(490, 770);
    FirstPaint first;
    label.installEventFilter(&first);
    label.show();
#endif
    return QApplication::exec();
}
