// The note composer's editor: our own assets/editor.html in the real browser.
#include "app/core/assets.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/features/notes/compose/note_web_editor.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::notes;

namespace {

// Drives the note editor's web page in a live browser view and checks the focus after loading,
// pasting as plain text, reading the content back, and the failure of a page that loads too long.
// The fixture puts a composer page with its web editor into a window, starts the editor and waits
// until it is ready, so its tests begin with a loaded page. They act through scripts run in that
// page and watch the outcome through signal spies. A paste travels from the page's message to the
// clipboard callback and returns as a script that fills the editor.
constexpr int kWaitMs = 20000;

class NoteEditorPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(520, 600);
        page = new NoteComposePage(QStringLiteral("me"), QStringList { "a,b" }, QStringList { "가, 나" }, {},
                                   &window);
        page->resize(window.size());
        editor = new NoteWebEditor(page);
        // The spies exist before start(), so signals sent while SetUp is still waiting are
        // recorded for the tests.
        ready = std::make_unique<QSignalSpy>(editor, &NoteWebEditor::editorReady);
        focus = std::make_unique<QSignalSpy>(editor, &NoteWebEditor::focusResult);
        pastes = std::make_unique<QSignalSpy>(editor, &NoteWebEditor::pasteAnswered);
        // The callback reads the member at the time of the paste, so a test only has to set
        // clipboard before it posts the request.
        editor->setClipboardText([this] { return clipboard; });
        page->setEditor(editor);
        window.show();
        editor->start();
        // This spy is made after start(), so isReady() is asked first: a change that came earlier
        // would leave wait() running to its limit.
        QSignalSpy state(editor, &NoteEditor::stateChanged);
        ASSERT_TRUE(editor->isReady() || state.wait(kWaitMs));
        ASSERT_TRUE(editor->isUsable());
    }
    QVariant eval(const QString &script)
    {
        return QCoro::waitFor(editor->controller().executeScript(script));
    }
    // The type goes between single quotes unescaped, so pass plain words such as requestPaste.
    void post(const QString &type)
    {
        editor->controller().page()->runJavaScript(
            QStringLiteral("window.sendTextToVantle('%1', '');").arg(type));
    }

    QWidget window;
    NoteComposePage *page = nullptr;
    NoteWebEditor *editor = nullptr;
    QString clipboard;
    std::unique_ptr<QSignalSpy> ready, focus, pastes;
};

} // namespace

TEST_F(NoteEditorPage, EditorReadyThenTheEditorHasTheFocus)
{
    // Both signals may have come during SetUp, and wait() counts only new ones, so the recorded
    // ones are looked at first.
    ASSERT_TRUE(!ready->isEmpty() || ready->wait(kWaitMs));
    ASSERT_TRUE(!focus->isEmpty() || focus->wait(kWaitMs));
    EXPECT_EQ(focus->first().first().toString(), QStringLiteral("focused"));
    EXPECT_EQ(eval(QStringLiteral("document.activeElement.id")).toString(), QStringLiteral("editor"));
    // The editor area shows the browser now.
    EXPECT_TRUE(editor->view()->isVisible());
}

TEST_F(NoteEditorPage, APasteIsAnsweredWithTheClipboardTextAsText)
{
    struct Case {
        const char *label;
        QString clipboard;
    } cases[] = {
        { "markup and a closing script tag",
          QStringLiteral("a </script><b>b</b>\n둘째 줄\r\n셋째 \"줄\" \\") },
        { "no text on the clipboard", QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The trailing 1 makes the script's result a small number instead of the assigned string.
        eval(QStringLiteral("document.getElementById('editor').innerHTML = ''; 1"));
        clipboard = c.clipboard;
        // The spy keeps the answers of earlier cases, so a new one shows only as a count above
        // this.
        const qsizetype before = pastes->size();
        post(QStringLiteral("requestPaste"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pastes->size() > before; }, kWaitMs));
        const QString script = pastes->last().first().toString();
        EXPECT_TRUE(script.startsWith(QStringLiteral("window.receiveFromVantle({")));
        EXPECT_TRUE(script.contains(QStringLiteral("\"type\":\"pasteText\"")));
        // The text arrives in the editor exactly, as text: no element was made of it.
        QString expected = c.clipboard;
        // The answer is announced apart from its effect in the page, so the text is polled for. A
        // null clipboard compares equal to the emptied editor's text.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return eval(QStringLiteral("document.getElementById('editor').textContent")).toString()
                    == expected;
            },
            kWaitMs));
        // Line breaks must stay characters too: a br element for one of them would be counted
        // here.
        EXPECT_EQ(eval(QStringLiteral("document.querySelectorAll('#editor *').length")).toInt(), 0);
        EXPECT_EQ(QCoro::waitFor(editor->html()).contains(QStringLiteral("<b>")), false);
    }
}

TEST_F(NoteEditorPage, TheSendReadsTheTextAndTheHtml)
{
    eval(QStringLiteral("document.getElementById('editor').innerHTML = '<b>굵게</b> 보통'; 1"));
    EXPECT_EQ(QCoro::waitFor(editor->plainText()), QStringLiteral("굵게 보통"));
    EXPECT_EQ(QCoro::waitFor(editor->html()), QStringLiteral("<b>굵게</b> 보통"));
}

TEST(NoteEditorStart, APageStillLoadingAfterFiveSecondsFails)
{
    // A page whose script runs past the limit has not finished its load by then. (It does end: the browser's
    // renderer runs on a thread of this process, which the engine's teardown waits for.)
    const QString name = QStringLiteral("assets/never_loads_%1.html").arg(QCoreApplication::applicationPid());
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's page.
    QFile page(assetPath(name));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // The loop blocks the parser for 8 s, well past the 5 s limit, so the load cannot complete in
    // time.
    page.write("<!DOCTYPE html><html><body><div id=\"editor\"></div><script>for (const t = Date.now(); "
               "Date.now() - t < 8000;) {}</script></body></html>");
    page.close();
    QWidget window;
    NoteComposePage composer(QStringLiteral("me"), std::nullopt, std::nullopt, {}, &window);
    auto *editor = new NoteWebEditor(&composer);
    composer.setEditor(editor);
    window.show();
    QElapsedTimer clock;
    clock.start();
    QSignalSpy state(editor, &NoteEditor::stateChanged);
    editor->start(name);
    const auto *status = composer.findChild<QLabel *>(QStringLiteral("NoteEditorStatus"));
    // Read before the event loop runs again, so start() itself must have set this text.
    EXPECT_EQ(status->text(), QStringLiteral("⏳ WebView 초기화 중"));
    ASSERT_TRUE(state.wait(kWaitMs));
    // The 5 s limit ends it, unless the engine gave up on the hung page first (seen on a loaded machine).
    EXPECT_LE(clock.elapsed(), kWaitMs);
    EXPECT_TRUE(editor->isFailed());
    EXPECT_EQ(status->text(), QStringLiteral("❌ WebView 초기화 실패"));
    QFile::remove(assetPath(name));
}
