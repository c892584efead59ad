// The editor page with its bridge and the input bar around it, in a real embedded browser on the X
// display: what the page posts, what the window runs in it, keys, pasting, sending and attachments.
#include "app/core/preferences.h"
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/emoji_panel.h"
#include "app/features/chat/composer/input_bar.h"
#include "app/features/chat/composer/input_bar_parts.h"
#include "app/features/chat/composer/screen_capture.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace quillmere::app;

namespace {

// An upper limit, not a delay: the waits return as soon as their condition holds, so the full 20
// seconds pass only when something fails.
constexpr int kWaitMs = 20000;

// The chat window stand-in: it counts the Enter presses that reach it.
class CountingWindow : public QWidget {
public:
    int enters = 0;

protected:
    // Qt hands a key to the parent widget when the child did not accept it, so a count here means
    // that the page let the Enter through. The Return key and the keypad's Enter both count.
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            ++enters;
        QWidget::keyPressEvent(event);
    }
};

// Tests set the bytes directly and no change is reported, so a capture is noticed by polling.
class FakeClipboard : public ClipboardSource {
public:
    std::optional<QByteArray> bytes;
    std::optional<QByteArray> pngBytes() const override { return bytes; }
};

class FakeSnipper : public ScreenSnipper {
public:
    std::function<void()> onStart;
    bool start(QString *) override
    {
        // Posted to the event loop, so the picture appears after start() has returned, as it would
        // with a real user. The snipper is the timer's context, so a destroyed snipper gets no
        // late call.
        if (onStart)
            QTimer::singleShot(0, this, onStart);
        return true;
    }
};

// Turns a text into a quoted and escaped JavaScript literal. A JSON document needs an object
// around the text, so the wrapper is cut off again: {"v":"hi"} loses its first 5 characters and
// its last one, which leaves "hi" with its quotes.
QString jsString(const QString &text)
{
    return QString::fromUtf8(
               QJsonDocument(QJsonObject { { QStringLiteral("v"), text } }).toJson(QJsonDocument::Compact))
        .mid(5)
        .chopped(1);
}

// Gives each test a shown window with a loaded editor page, and replaces the file dialogs, the
// clipboard watch and the snipper by members that the test sets. Signals are recorded from the
// start, so the tests can count what happened as well as wait for it.
class ComposerPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window.resize(490, 420);
        InputBarServices services;
        // The pickers read the members when they are called, so a test can choose the answer at
        // any time before it opens the picker.
        services.pickImage = [this](QWidget *) { return m_nextImage; };
        services.pickFile = [this](QWidget *) { return m_nextFile; };
        services.clipboard = &m_clipboard;
        services.snipper = &m_snipper;
        // The window is the parent and owns the bar, so nothing here deletes it.
        m_bar = new InputBar(&m_window, services);
        // Heard from before the page loads: what it posts while it starts.
        m_posted
            = std::make_unique<QSignalSpy>(&m_bar->composer().controller(), &WebviewController::webMessage);
        m_sends = std::make_unique<QSignalSpy>(m_bar, &InputBar::sendRequested);
        m_rejected = std::make_unique<QSignalSpy>(&m_bar->composer(), &ChatComposer::messageRejected);
        auto *layout = new QVBoxLayout(&m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch();
        layout->addWidget(m_bar);
        m_window.show();
        // The page loads in the background. The readiness check comes first, because a change that
        // has already happened would not wake the wait.
        QSignalSpy state(&m_bar->composer(), &ChatComposer::stateChanged);
        ASSERT_TRUE(m_bar->composer().isReady() || state.wait(kWaitMs));
        ASSERT_TRUE(m_bar->composer().isUsable());
        // The page has its functions once it has loaded; the channel may still be connecting.
        ASSERT_TRUE(waitFor([&] { return !m_posted->isEmpty(); }));
    }

    // Runs the event loop while it waits. Messages from the page arrive through that loop, so a
    // plain sleep would never see them.
    bool waitFor(const std::function<bool()> &done, int ms = kWaitMs) { return QTest::qWaitFor(done, ms); }
    ChatComposer &composer() { return m_bar->composer(); }
    // Runs a script and blocks until its result is back, with the event loop running meanwhile.
    // Use it where the next step depends on the script having finished.
    QVariant eval(const QString &script)
    {
        return QCoro::waitFor(composer().controller().executeScript(script));
    }
    // Posts from inside the page as the editor's own code does. The argument is a JavaScript
    // expression, not a text, so a test can also post an object. The script is only queued when
    // this returns.
    void post(const QString &expression)
    {
        composer().view()->page()->runJavaScript(
            QStringLiteral("window.chrome.webview.postMessage(%1);").arg(expression));
    }
    // Messages arrive in the order posted: once a marker is back, everything posted before it was handled.
    void roundTrip()
    {
        // The number makes each marker new, so text left by an earlier round trip cannot be
        // mistaken for this one. The editor is then cleared, and the wait for the empty report
        // gives the next step a clean start.
        const QString marker = QStringLiteral("__marker_%1__").arg(++m_markers);
        post(jsString(QStringLiteral("{\"type\":\"updateText\",\"value\":\"%1\"}").arg(marker)));
        ASSERT_TRUE(waitFor([&] { return composer().text() == marker; }));
        composer().view()->page()->runJavaScript(QStringLiteral("clearEditor();"));
        ASSERT_TRUE(waitFor([&] { return composer().text().isEmpty(); }));
    }
    // Reads the newest recorded send, so there must have been one; callers wait for the signal
    // first.
    ComposerSend lastSend() const { return m_sends->last().first().value<ComposerSend>(); }
    // The browser view takes its keys through an inner widget, which it names as its focus proxy.
    // Keys sent to the view itself might not reach the page, so the view is just the fallback when
    // there is no proxy.
    QWidget *keyTarget() const
    {
        QWidget *proxy = m_bar->composer().view()->focusProxy();
        return proxy ? proxy : m_bar->composer().view();
    }
    // Typing needs the focus on three levels: the window active, the browser widget focused and
    // the editor element focused within the page. The page takes the last one on later, so it is
    // asked until it confirms.
    void focusEditor()
    {
        m_window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
        keyTarget()->setFocus();
        composer().view()->page()->runJavaScript(
            QStringLiteral("document.getElementById('editor').focus();"));
        ASSERT_TRUE(waitFor([&] {
            return eval(QStringLiteral("document.activeElement.id")).toString() == QStringLiteral("editor");
        }));
    }

    CountingWindow m_window;
    InputBar *m_bar = nullptr;
    FakeClipboard m_clipboard;
    FakeSnipper m_snipper;
    // The answer of the picture dialog; an empty path stands for a cancelled one.
    QString m_nextImage;
    // The answer of the file dialog; no value stands for a cancelled one.
    std::optional<PendingFile> m_nextFile;
    std::unique_ptr<QSignalSpy> m_posted;
    std::unique_ptr<QSignalSpy> m_sends;
    std::unique_ptr<QSignalSpy> m_rejected;
    int m_markers = 0;
    // Holds the files the tests attach and deletes them at the end. Pictures that the input bar
    // writes for pasting are removed by the tests themselves.
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(ComposerPage, APostBeforeTheChannelIsUpArrives)
{
    // "editorReady" leaves at the end of the page's own script, while the channel is still connecting.
    ASSERT_GE(m_posted->size(), 1);
    // The spy was attached before the page loaded, so its first entry is the earliest message and
    // not merely the first one seen by this test.
    const QJsonValue first = m_posted->first().first().value<QJsonValue>();
    EXPECT_EQ(first.toString(), QStringLiteral(R"({"type":"editorReady"})"));
    EXPECT_EQ(eval(QStringLiteral("typeof window.sendTextToVantle")).toString(), QStringLiteral("function"));
    // The bridge's own helper posts the JSON text of {type, value}.
    composer().view()->page()->runJavaScript(
        QStringLiteral("window.sendTextToVantle('updateText', 'via helper');"));
    EXPECT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("via helper"); }));
}

// Goes through the message types one by one on the same page, so each step has to leave the editor
// and the attachments in the state the next step expects.
TEST_F(ComposerPage, EachPageMessageTypeAndTheDrops)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Carries a rich and a plain form of the same words, so the paste further down shows which one
    // is used. The clipboard takes ownership of the object.
    auto *rich = new QMimeData;
    rich->setHtml(QStringLiteral("<b>굵게</b> <a href='https://x'>link</a>"));
    rich->setText(QStringLiteral("굵게 link"));
    clipboard->setMimeData(rich);

    // updateText
    post(jsString(R"({"type":"updateText","value":"안녕"})"));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("안녕"); }));
    // Empties the editor again, so the text of this step does not mix with the next.
    roundTrip();

    // sendMessage: the text goes out at once
    post(jsString(R"({"type":"sendMessage","value":"  보낼 글  "})"));
    // The script is only queued by post(), so the send cannot come before the spy starts to wait.
    // That matters because wait() counts new signals alone.
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    // Blanks at both ends are gone in what is sent.
    EXPECT_EQ(lastSend().text, QStringLiteral("보낼 글"));

    // requestPaste: the clipboard's plain text lands in the editor, never its rich form
    post(jsString(R"({"type":"requestPaste"})"));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("굵게 link"); }));
    // No element for bold text or a link was made in the page, so the markup did not get in by
    // another way.
    EXPECT_EQ(eval(QStringLiteral("document.querySelectorAll('b,a').length")).toInt(), 0);

    // requestSend: the page is asked for its content, which comes back as "sendMessage"
    post(jsString(R"({"type":"requestSend"})"));
    // Takes two trips: the page asks, the window runs the page's function, and the content comes
    // back in a second message that causes the send.
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    EXPECT_EQ(lastSend().text, QStringLiteral("굵게 link"));
    ASSERT_TRUE(waitFor([&] {
        return eval(QStringLiteral("document.getElementById('editor').value")).toString().isEmpty();
    }));

    // sendImage: the picture leaves at once with the typed text; an attached file waits for the next send
    const QString filePath = m_dir.filePath(QStringLiteral("notes.txt"));
    // Opening for writing is enough to create an empty file, and the temporary object closes it at
    // once.
    QFile(filePath).open(QIODevice::WriteOnly);
    m_bar->handleDroppedFile(filePath);
    ASSERT_TRUE(m_bar->pendingFile().has_value());
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    const QString image = QStringLiteral("data:image/webp;base64,") + QString::fromLatin1(png.toBase64());
    // The picture is wrapped three times: the image and text as JSON, that JSON text as the value
    // of the message, and the message as a JavaScript literal. Each layer needs its own escaping,
    // so none of them can be left out.
    const QString value
        = QString::fromUtf8(QJsonDocument(QJsonObject { { "image", image }, { "text", "사진 설명" } })
                                .toJson(QJsonDocument::Compact));
    post(jsString(QString::fromUtf8(QJsonDocument(QJsonObject { { "type", "sendImage" }, { "value", value } })
                                        .toJson(QJsonDocument::Compact))));
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    const ComposerSend pastedSend = lastSend();
    EXPECT_EQ(pastedSend.text, QStringLiteral("사진 설명"));
    EXPECT_FALSE(pastedSend.file.has_value());
    // The extension follows the webp named in the header, whatever the bytes are.
    EXPECT_TRUE(pastedSend.imagePath.endsWith(QStringLiteral(".webp")));
    QFile written(pastedSend.imagePath);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), png);
    // The picture was written for this send and the test is its last user, so it is deleted here.
    written.remove();
    ASSERT_TRUE(m_bar->pendingFile().has_value());
    EXPECT_EQ(m_bar->pendingFile()->path, filePath);

    // editorReady and unknown types change nothing; what is not a JSON text of an object is dropped
    const qsizetype sendsBefore = m_sends->size();
    post(jsString(R"({"type":"editorReady"})"));
    post(jsString(R"({"type":"somethingElse","value":"x"})"));
    post(QStringLiteral("'not json'"));
    post(QStringLiteral("'[1,2]'"));
    post(QStringLiteral("{type: 'updateText', value: 'as an object'}"));
    post(jsString(R"({"type":"sendImage","value":"{\"image\":\"no comma here\"}"})"));
    // The marker is posted last, so once it is back all six messages above have been handled and
    // the counts below are final.
    roundTrip();
    EXPECT_EQ(m_sends->size(), sendsBefore);
    // The four are the plain words, the array, the object and the picture without a comma. The
    // unknown type and the second editorReady are well formed and do not count as rejected.
    EXPECT_EQ(m_rejected->size(), 4);
    EXPECT_TRUE(m_bar->pendingFile().has_value());
}

TEST_F(ComposerPage, InsertedMarkupArrivesAsText)
{
    m_bar->insertText(QStringLiteral("<b>x</b>"));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("<b>x</b>"); }));
    // The text on its own would not prove this: the page could have built an element and still
    // reported the same characters.
    EXPECT_EQ(eval(QStringLiteral("document.querySelectorAll('b').length")).toInt(), 0);
    // The send goes through the page: it is asked for its content, and what comes back must still
    // be the characters as inserted.
    m_bar->sendChatWebContent();
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    EXPECT_EQ(lastSend().text, QStringLiteral("<b>x</b>"));
}

TEST_F(ComposerPage, EnterSendsOnceAndNotWhileComposing)
{
    focusEditor();
    // Counts how often the page asks for a send, apart from the sends that the bar really makes.
    // The end of the test needs both, since an Enter in an empty editor asks but sends nothing.
    QSignalSpy pageAsked(&composer(), &ChatComposer::sendRequested);
    QWidget *target = keyTarget();

    // A syllable being composed: its Enter belongs to the input method.
    QList<QInputMethodEvent::Attribute> attributes;
    // The syllable is passed as text still being composed, not as committed text. The page shows
    // it in the editor already, which is how the test knows that composing has begun.
    QInputMethodEvent composing(QStringLiteral("한"), attributes);
    QApplication::sendEvent(target, &composing);
    ASSERT_TRUE(waitFor([&] {
        return eval(QStringLiteral("document.getElementById('editor').value")).toString()
            == QStringLiteral("한");
    }));
    // This key goes out before the commit, so the page has to see that a composition is still
    // open.
    QTest::keyClick(target, Qt::Key_Return);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("한"));
    QApplication::sendEvent(target, &commit);
    // The engine may keep the Enter as a line break; it never becomes a send.
    ASSERT_TRUE(waitFor([&] { return composer().text().startsWith(QStringLiteral("한")); }));

    // Shift+Enter is a line break; Enter alone sends.
    QTest::keyClick(target, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(target, QStringLiteral("b"));
    ASSERT_TRUE(waitFor([&] { return composer().text().contains(QStringLiteral("\nb")); }));
    // Kept before the Enter, since sending clears the editor. It may hold an extra line break from
    // the composing step, so the send is compared with this text and not with a fixed one.
    const QString typed = composer().text();
    QTest::keyClick(target, Qt::Key_Return);
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    EXPECT_EQ(lastSend().text, typed.trimmed());
    // The spy has been listening since before the composition, so a count of one also proves that
    // the earlier Enter and the Shift+Enter asked for nothing.
    EXPECT_EQ(pageAsked.size(), 1);
    EXPECT_EQ(m_sends->size(), 1);
    // The page took the Enter: the window never saw one.
    EXPECT_EQ(m_window.enters, 0);

    // An empty editor with nothing attached: Enter does nothing.
    QTest::keyClick(target, Qt::Key_Return);
    // The page still reports this Enter, and the bar decides that there is nothing to send. The
    // round trip after it gives a wrong send time to show up before the count.
    ASSERT_TRUE(pageAsked.wait(kWaitMs));
    roundTrip();
    EXPECT_EQ(m_sends->size(), 1);
}

namespace {

// The command lines of this process's children, and what its environment held when it started.
QList<QByteArray> childCommandLines()
{
    QList<QByteArray> lines;
    for (const QString &thread :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread can end while the list is read; its file then does not open and is skipped.
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(thread));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        // The ids are separated by blanks. An empty list still splits into one empty entry, which
        // the check on the id drops before any file is opened for it.
        for (const QByteArray &pid : children.readAll().simplified().split(' ')) {
            QFile line(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
            if (!pid.isEmpty() && line.open(QIODevice::ReadOnly))
                lines << line.readAll().replace('\0', ' ');
        }
    }
    return lines;
}

// The system keeps the environment block the process was started with, and later changes by
// qputenv() do not show in it. No value means that the variable was not set, which differs from
// set but empty.
std::optional<QByteArray> startingEnvironment(const QByteArray &name)
{
    QFile environ(QStringLiteral("/proc/self/environ"));
    if (!environ.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Entries are separated by zero bytes. The equals sign is part of the comparison, so a longer
    // variable name that begins the same way is not taken for this one.
    for (const QByteArray &entry : environ.readAll().split('\0'))
        if (entry.startsWith(QByteArray(name + '=')))
            return entry.mid(name.size() + 1);
    return std::nullopt;
}

} // namespace

TEST_F(ComposerPage, WithoutTheSandboxTheRendererRunsInThisProcessAndTheEnvironmentStaysAsGiven)
{
    // A condition on how the tests are started: without this variable the renderer gets its own
    // process and the checks below do not apply.
    ASSERT_TRUE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
    // The page answers, and no process of the engine's was started for it.
    EXPECT_EQ(eval(QStringLiteral("typeof sendEditorContent")).toString(), QStringLiteral("function"));
    // The engine marks the processes it starts with a --type= switch, so other children of the
    // test do not disturb this check.
    for (const QByteArray &line : childCommandLines())
        EXPECT_FALSE(line.contains("--type=")) << line.constData();
    // Processes started from here get the flags this one was started with, not the engine's.
    const std::optional<QByteArray> given = startingEnvironment("QTWEBENGINE_CHROMIUM_FLAGS");
    // Compared apart from the value, because qgetenv() returns an empty text both for an unset
    // variable and for an empty one.
    EXPECT_EQ(qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"), given.has_value());
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), given.value_or(QByteArray()));
}

TEST_F(ComposerPage, ThePageStaysItself)
{
    const QUrl before = composer().view()->url();
    // The page gets null back, so no second window was opened.
    EXPECT_TRUE(eval(QStringLiteral("window.open('about:blank') === null")).toBool());
    composer().view()->page()->runJavaScript(QStringLiteral("location.href = 'file:///etc/hostname';"));
    // A full round trip needs the page's functions and its bridge, so it fails if the navigation
    // replaced the page. The same check follows the reload.
    roundTrip();
    composer().view()->page()->triggerAction(QWebEnginePage::Reload);
    roundTrip();
    EXPECT_EQ(composer().view()->url(), before);
    EXPECT_EQ(eval(QStringLiteral("typeof sendEditorContent")).toString(), QStringLiteral("function"));
    // With its own drops turned off, the browser view does not take a dragged file and open it as
    // a page; Qt offers the drag to the widgets around it.
    EXPECT_FALSE(composer().view()->acceptDrops());
}

TEST_F(ComposerPage, AttachmentsPendUntilTheNextSend)
{
    // The size and colours do not matter here: the test compares paths, and the file merely has to
    // exist.
    const QString picture = m_dir.filePath(QStringLiteral("a.png"));
    QImage(8, 8, QImage::Format_RGB32).save(picture);
    const QString other = m_dir.filePath(QStringLiteral("b.zip"));
    QFile(other).open(QIODevice::WriteOnly);
    QSignalSpy notices(m_bar, &InputBar::noticeRequested);

    // Three dropped: only the first counts; a picture dropped over a file replaces it.
    m_bar->handleDrop({ other, picture, picture });
    // The list began with the zip file, so the two pictures after it must have been ignored. If
    // the last had counted, a picture would be pending.
    ASSERT_TRUE(m_bar->pendingFile().has_value());
    EXPECT_EQ(m_bar->pendingFile()->name, QStringLiteral("b.zip"));
    m_bar->handleDrop({ picture });
    EXPECT_EQ(m_bar->pendingImagePath(), picture);
    EXPECT_FALSE(m_bar->pendingFile().has_value());
    m_bar->handleDrop({ m_dir.filePath(QStringLiteral("gone.txt")) });
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.first().first().toString(), QStringLiteral("파일을 찾을 수 없습니다."));
    // An empty drop is silent; the count of notices stays at the one from the missing file.
    m_bar->handleDrop({});
    EXPECT_EQ(notices.size(), 1);

    // The picker's file replaces the picture; a capture then adds a picture beside the file.
    m_nextFile = PendingFile { QStringLiteral("b.zip"), other, 0 };
    m_bar->pickFile();
    EXPECT_TRUE(m_bar->pendingImagePath().isEmpty());
    // The fake clipboard starts without a picture, so any bytes count as new. They do not have to
    // form a readable picture, since the watcher compares content and does not draw it.
    m_snipper.onStart = [this] { m_clipboard.bytes = QByteArray("\x89PNG captured"); };
    m_bar->captureScreen();
    ASSERT_TRUE(waitFor([&] { return !m_bar->pendingImagePath().isEmpty(); }));
    EXPECT_TRUE(QFileInfo(m_bar->pendingImagePath()).fileName().startsWith(QStringLiteral("capture_")));
    ASSERT_TRUE(m_bar->pendingFile().has_value());
    // Kept now, because the send empties the pending path.
    const QString captured = m_bar->pendingImagePath();

    // The send button with an empty editor sends both at once, without asking the page.
    QSignalSpy pageAsked(&composer(), &ChatComposer::sendRequested);
    m_bar->setReplyTarget({ { "id", "m1" }, { "senderNickname", "민수" }, { "text", "원문" } });
    m_bar->sendChatWebContent();
    // The send is made after the call has returned, once the event loop runs, so the spy can still
    // wait for it.
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    const ComposerSend send = lastSend();
    EXPECT_EQ(send.imagePath, captured);
    EXPECT_TRUE(send.imageIsTemporary) << "the capture is ours: it goes once the hub has its copy";
    ASSERT_TRUE(send.file.has_value());
    EXPECT_EQ(send.file->path, other);
    EXPECT_TRUE(send.text.isEmpty());
    EXPECT_EQ(send.replyTo.value("id").toString(), QStringLiteral("m1"));
    // The path, the file and the reply target all go with the send. One left behind would be sent
    // again with the next message.
    EXPECT_TRUE(m_bar->pendingImagePath().isEmpty());
    EXPECT_FALSE(m_bar->pendingFile().has_value());
    EXPECT_TRUE(m_bar->replyTarget().isEmpty());
    EXPECT_TRUE(pageAsked.isEmpty());
    // The bar marked the picture as temporary, and no receiver of the send exists here to delete
    // it.
    QFile::remove(captured);
}

TEST_F(ComposerPage, WhatIsTypedOrAttachedDuringTheClearStaysForTheNextSend)
{
    const QString editor = QStringLiteral("document.getElementById('editor')");
    // Setting the value from a script raises no input event, so the page does not report it. The
    // report is therefore posted by hand on the next line.
    eval(editor + QStringLiteral(".value = '보낸 글';"));
    post(jsString(QStringLiteral("{\"type\":\"updateText\",\"value\":\"보낸 글\"}")));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("보낸 글"); }));
    // Typed after the send took the text and before the page clears: its report is still on the way.
    composer().view()->page()->runJavaScript(editor + QStringLiteral(".value += ' 다음 글';"));
    // Sends the text last reported, not what the page holds now. The script that adds the new
    // words was queued first, so they are in the editor by the time it is cleared.
    m_bar->sendMessage();
    // Picked while the editor clears: it waits for the next send.
    const QString picture = m_dir.filePath(QStringLiteral("later.png"));
    QImage(8, 8, QImage::Format_RGB32).save(picture);
    m_bar->handleDroppedFile(picture);
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    const ComposerSend send = lastSend();
    EXPECT_EQ(send.text, QStringLiteral("보낸 글"));
    EXPECT_TRUE(send.imagePath.isEmpty());
    EXPECT_EQ(m_bar->pendingImagePath(), picture);
    // Clearing takes away just the part that was sent: the editor held "보낸 글 다음 글", and without
    // "보낸 글" the rest remains with its leading blank.
    EXPECT_EQ(eval(editor + QStringLiteral(".value")).toString(), QStringLiteral(" 다음 글"));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral(" 다음 글"); }));
    // Nothing typed after it: the editor is empty.
    eval(editor + QStringLiteral(".value = 'x';"));
    // Here the text to clear is the whole content, so nothing remains.
    QCoro::waitFor(composer().clearEditor(QStringLiteral("x")));
    EXPECT_EQ(eval(editor + QStringLiteral(".value")).toString(), QString());
}

TEST_F(ComposerPage, ARefusedSendComesBackWhole)
{
    // This file is not created, so the path points to a picture that cannot be read. The document
    // below does exist.
    const QString picture = m_dir.filePath(QStringLiteral("gone.png"));
    const QString document = m_dir.filePath(QStringLiteral("보고서.pdf"));
    QFile(document).open(QIODevice::WriteOnly);
    const QVariantMap reply { { "id", "m1" }, { "senderNickname", "민수" }, { "text", "원문" } };
    // The four values are the text, the picture, the file and the reply target, in the order a
    // send carries them.
    m_bar->takeBack({ QStringLiteral("이거 봐"), picture,
                      PendingFile { QStringLiteral("보고서.pdf"), document, 0 }, reply });
    // The picture and the file both, even a picture that cannot be read now (the user decides).
    EXPECT_EQ(m_bar->pendingImagePath(), picture);
    ASSERT_TRUE(m_bar->pendingFile().has_value());
    EXPECT_EQ(m_bar->pendingFile()->path, document);
    EXPECT_EQ(m_bar->replyTarget(), reply);
    // The attachments are back at once, but the text has to travel through the page and return as
    // a report, so it is waited for.
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("이거 봐"); }));
    // What the user attached meanwhile is not replaced.
    const QString newer = m_dir.filePath(QStringLiteral("newer.png"));
    QImage(8, 8, QImage::Format_RGB32).save(newer);
    m_bar->handleDroppedFile(newer);
    // Gives back a picture alone while another is pending. The newer one wins, because the user
    // chose it after the refused send.
    m_bar->takeBack({ {}, picture, std::nullopt, {} });
    EXPECT_EQ(m_bar->pendingImagePath(), newer);
}

TEST_F(ComposerPage, EmojiGoIntoTheEditorAndIntoRecents)
{
    m_bar->toggleEmojiPanel();
    ASSERT_TRUE(m_bar->isEmojiPanelOpen());
    EmojiPanel *panel = m_bar->emojiPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->currentTab(), 0);
    panel->choose(QStringLiteral("👋🏽"));
    panel->choose(QStringLiteral("😀"));
    // The text keeps the order of choosing while the recents below turn it round, the newest
    // first. The toned hand is stored in its toned form in both.
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("👋🏽😀"); }));
    EXPECT_EQ(panel->recents().items(), QStringList({ QStringLiteral("😀"), QStringLiteral("👋🏽") }));
    // Choosing leaves the panel open, so several emoji can be picked in a row; the button closes
    // it.
    EXPECT_TRUE(m_bar->isEmojiPanelOpen());
    m_bar->toggleEmojiPanel();
    EXPECT_FALSE(m_bar->isEmojiPanelOpen());
}

// Fills the bar with an attachment, a reply, text and the open panel, and saves a picture of it
// for people to look at. The checks cover that it could be drawn and saved, not how it looks.
TEST_F(ComposerPage, ScreenshotWithTheEmojiPanelOpen)
{
    const QString file = m_dir.filePath(QStringLiteral("회의록_최종본_2026.pdf"));
    QFile(file).open(QIODevice::WriteOnly);
    m_bar->handleDroppedFile(file);
    m_bar->setReplyTarget(
        { { "id", "m1" }, { "senderNickname", "김민수" }, { "text", "내일 회의는 10시에 시작합니다" } });
    m_bar->insertText(QStringLiteral("좋아요 👍"));
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("좋아요 👍"); }));
    m_bar->toggleEmojiPanel();
    EmojiPanel *panel = m_bar->emojiPanel();
    panel->choose(QStringLiteral("😀"));
    panel->choose(QStringLiteral("❤️"));
    panel->setCurrentTab(1);
    // The window grows to make room for the open panel above the bar.
    m_window.resize(490, 720);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    // The page paints in its own process: the picture is taken once two grabs in a row agree.
    // A grab of the window leaves the browser's surface out: it is laid over at its place once the page
    // has painted the editor's text.
    QWebEngineView *view = composer().view();
    QPixmap editor;
    // The view is grabbed again until a dark pixel turns up, which means that the text has been
    // painted. A grey value under 100 counts as dark, and looking at one pixel in four is enough
    // to find a letter.
    ASSERT_TRUE(waitFor([&] {
        editor = view->grab();
        const QImage pixels = editor.toImage();
        for (int y = 0; y < pixels.height(); y += 2) {
            for (int x = 0; x < pixels.width(); x += 2) {
                if (qGray(pixels.pixel(x, y)) < 100)
                    return true;
            }
        }
        return false;
    }));
    QImage shot = m_window.grab().toImage();
    QPainter painter(&shot);
    // The view's corner is converted to window coordinates, so the editor lands where it stands on
    // the screen.
    painter.drawPixmap(view->mapTo(&m_window, QPoint(0, 0)), editor);
    // Painting has to be finished before the image is saved, or the painter would still hold it.
    painter.end();
    // Goes to the build directory when the environment names one, else to the system's temporary
    // directory, and not to the test's own directory, which is deleted at the end.
    const QString dir
        = qEnvironmentVariable("QUILLMERE_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString out = dir + QStringLiteral("/input_bar_emoji_panel.png");
    ASSERT_TRUE(shot.save(out));
    std::cout << "screenshot: " << out.toStdString() << std::endl;
}

// Does not call focusEditor(), since that would set the focus itself and hide a page that does not
// take it.
TEST_F(ComposerPage, TheEditorTakesTheFocusOnceLoaded)
{
    m_window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    // Start-up focuses the editor by itself shortly after the page loaded.
    EXPECT_TRUE(waitFor([&] {
        return eval(QStringLiteral("document.activeElement && document.activeElement.id")).toString()
            == QStringLiteral("editor");
    }));
}

TEST_F(ComposerPage, PastingAPictureSendsItAndRichTextLandsPlain)
{
    // Ctrl+V goes to the element with the focus, so the editor must have it before the first
    // paste.
    focusEditor();
    QWidget *target = keyTarget();
    auto *rich = new QMimeData;
    rich->setHtml(QStringLiteral("<h1>제목</h1><img src='file:///etc/passwd'>"));
    rich->setText(QStringLiteral("제목"));
    QGuiApplication::clipboard()->setMimeData(rich);
    // A real key press, so the paste takes the page's own way and not the requestPaste message
    // posted in the test above.
    QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return composer().text() == QStringLiteral("제목"); }));
    EXPECT_EQ(eval(QStringLiteral("document.querySelectorAll('h1,img').length")).toInt(), 0);

    QImage picture(24, 16, QImage::Format_RGB32);
    picture.fill(QColor(0x5A54FF));
    QGuiApplication::clipboard()->setImage(picture);
    QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
    // A pasted picture needs no Enter: the page posts it and the bar sends it at once, together
    // with the text left from the first paste.
    ASSERT_TRUE(m_sends->wait(kWaitMs));
    const ComposerSend send = lastSend();
    EXPECT_EQ(send.text, QStringLiteral("제목"));
    EXPECT_TRUE(send.imageIsTemporary);
    EXPECT_TRUE(
        QFileInfo(send.imagePath).fileName().contains(QString::number(QCoreApplication::applicationPid())))
        << "a name no other process makes";
    // Reading the file back proves that a whole picture was written; the size then tells that it
    // is the one from the clipboard.
    QImage sent(send.imagePath);
    ASSERT_FALSE(sent.isNull()) << send.imagePath.toStdString();
    EXPECT_EQ(sent.size(), picture.size());
    QFile::remove(send.imagePath);
}

TEST_F(ComposerPage, TheAttachSheetPicksAPictureOrAFile)
{
    const QString picture = m_dir.filePath(QStringLiteral("p.png"));
    QImage(4, 4, QImage::Format_RGB32).save(picture);
    struct Row {
        // The object name of the button in the sheet that this row presses.
        const char *row;
        QString image;
        std::optional<PendingFile> file;
        bool expectImage;
        bool expectFile;
    };
    // The rows build on each other and their order matters. The first leaves a picture pending,
    // the second replaces it by a file, and the third cancels the dialog, so the file from the
    // second must still be there.
    const QList<Row> rows = {
        { "pickImageRow", picture, std::nullopt, true, false },
        { "pickFileRow",
          {},
          PendingFile { QStringLiteral("a.zip"), m_dir.filePath(QStringLiteral("a.zip")), 3 },
          false,
          true },
        { "pickImageRow", {}, std::nullopt, false, true }, // cancelled: the file stays
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.row);
        m_nextImage = row.image;
        m_nextFile = row.file;
        m_bar->showAttachMenu();
        // Looked up from the window and not from the bar, so the test does not depend on where the
        // sheet is placed.
        auto *button = m_window.findChild<QPushButton *>(QString::fromLatin1(row.row));
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(!m_bar->pendingImagePath().isEmpty(), row.expectImage);
        EXPECT_EQ(m_bar->pendingFile().has_value(), row.expectFile);
        // The sheet goes away after the click has returned. Without this wait the third row, which
        // looks for the same name as the first, could find an old button.
        ASSERT_TRUE(waitFor(
            [&] { return m_window.findChild<QPushButton *>(QString::fromLatin1(row.row)) == nullptr; }));
    }
}

TEST_F(ComposerPage, TheReplyBannerReadsOnlyOurOwnPendingPictures)
{
    const QString local = m_dir.filePath(QStringLiteral("red.png"));
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    red.save(local);
    auto *banner = m_bar->findChild<ReplyBanner *>();
    ASSERT_NE(banner, nullptr);
    // Tells whether the banner shows the picture from the disk: a missing thumbnail or one with
    // other colours at its centre both count as not shown.
    auto centreIsRed = [&] {
        const QImage thumb = banner->thumbnail().toImage();
        return !thumb.isNull() && thumb.pixelColor(thumb.width() / 2, thumb.height() / 2) == QColor(Qt::red);
    };
    struct Row {
        QVariantMap target;
        QString sender;
        QString body;
        bool localShown;
    };
    // The first two rows name the same file, but only the id that starts with __pending_ lets the
    // banner read it. A message from someone else could otherwise make the program open a path of
    // their choice. A row without a nickname shows a general word, and its text loses the blanks
    // at both ends.
    const QList<Row> rows = {
        { { { "id", "__pending_2" },
            { "kind", "image" },
            { "localPath", local },
            { "senderNickname", "나" } },
          QStringLiteral("나"),
          QStringLiteral("사진"),
          true },
        { { { "id", "m7" }, { "kind", "image" }, { "localPath", local }, { "senderNickname", "상대" } },
          QStringLiteral("상대"),
          QStringLiteral("사진"),
          false },
        { { { "id", "m8" }, { "text", "  안녕하세요  " } },
          QStringLiteral("답장"),
          QStringLiteral("안녕하세요"),
          false },
        { { { "id", "m9" }, { "kind", "file" }, { "fileName", "보고서.pdf" }, { "senderNickname", "민" } },
          QStringLiteral("민"),
          QStringLiteral("보고서.pdf"),
          false },
    };
    // The banner is reused for all rows, so the second also proves that the thumbnail of the first
    // is gone.
    for (const Row &row : rows) {
        m_bar->setReplyTarget(row.target);
        EXPECT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->senderText(), row.sender);
        EXPECT_EQ(banner->bodyText(), row.body);
        EXPECT_EQ(centreIsRed(), row.localShown);
    }
    QSignalSpy cleared(m_bar, &InputBar::replyTargetCleared);
    auto *clear = banner->findChild<QToolButton *>(QStringLiteral("replyClear"));
    ASSERT_NE(clear, nullptr);
    // The button in the banner has to reach the bar: the signal comes once, the target is emptied
    // and the banner hides.
    clear->click();
    EXPECT_EQ(cleared.size(), 1);
    EXPECT_TRUE(m_bar->replyTarget().isEmpty());
    EXPECT_FALSE(banner->isVisible());
}

// Covers an input bar whose page does not exist. Text is impossible then, but attachments have
// their own way out, through the button or through keys on the box around the editor.
TEST(ComposerFailure, AFailedEditorStillSendsAttachmentsAndSkipsTheRest)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.txt"));
    QFile(file).open(QIODevice::WriteOnly);
    QWidget window;
    // Pickers, clipboard and snipper stay at their defaults, since this test opens none of them.
    InputBarServices services;
    services.editorPage = QStringLiteral("assets/no_such_editor.html");
    auto *bar = new InputBar(&window, services);
    (new QVBoxLayout(&window))->addWidget(bar);
    window.show();
    // Checked without waiting: a page that is not there fails while the bar is being built.
    ASSERT_TRUE(bar->composer().isFailed());
    QLabel *failure = nullptr;
    for (QLabel *label : bar->findChildren<QLabel *>()) {
        if (label->text() == QStringLiteral("입력창을 불러올 수 없습니다."))
            failure = label;
    }
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisible());

    QSignalSpy sends(bar, &InputBar::sendRequested);
    // With no page to take the keys, this box around the editor handles Enter itself, so the keys
    // below are sent to it.
    QWidget *box = bar->findChild<QWidget *>(QStringLiteral("editorBox"));
    ASSERT_NE(box, nullptr);
    // Nothing to send: the button and Enter do nothing; emoji are not inserted.
    bar->insertText(QStringLiteral("x"));
    bar->sendChatWebContent();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(sends.isEmpty());
    EXPECT_TRUE(bar->composer().text().isEmpty());
    // An attached file still leaves by Enter in the editor box; Shift+Enter never sends.
    bar->handleDroppedFile(file);
    QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_TRUE(sends.isEmpty());
    QTest::keyClick(box, Qt::Key_Return);
    // The send may come during the key press or a little later. Asking for the count first covers
    // both, since wait() would miss a signal that has already passed.
    ASSERT_TRUE(sends.size() == 1 || sends.wait(kWaitMs));
    const auto send = sends.first().first().value<ComposerSend>();
    ASSERT_TRUE(send.file.has_value());
    EXPECT_EQ(send.file->path, file);
}

TEST(ComposerFailure, AMissingPageOrASlowLoadShowsTheFailure)
{
    struct Row {
        const char *name;
        QString page;
        std::chrono::milliseconds limit;
        bool loadsLate;
    };
    // The second page does exist, and one millisecond is too short for it to load, so the time
    // limit alone causes that failure.
    const QList<Row> rows = {
        { "page missing", QStringLiteral("assets/no_such_editor.html"), ChatComposer::kLoadLimit, false },
        { "not loaded in time", QStringLiteral("assets/chat_editor.html"), std::chrono::milliseconds(1),
          true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QWidget parent;
        ChatComposer composer(&parent);
        // Attached before the start, though a missing page can also fail within start(); the check
        // after it accepts either.
        QSignalSpy state(&composer, &ChatComposer::stateChanged);
        composer.start(row.page, row.limit);
        ASSERT_TRUE(composer.isFailed() || state.wait(kWaitMs));
        EXPECT_TRUE(composer.isFailed());
        EXPECT_FALSE(composer.isReady());
        // A load that finishes late does not undo the failure.
        if (row.loadsLate) {
            // The limit does not stop the load, so it still completes after the failure. Waiting
            // for it gives a late success the chance to wrongly revive the composer.
            QSignalSpy loaded(&composer.controller(), &WebviewController::navigationCompleted);
            ASSERT_TRUE(loaded.wait(kWaitMs));
        }
        EXPECT_TRUE(composer.isFailed());
        EXPECT_FALSE(composer.isUsable());
    }
}

// Runs the real overlay, the real clipboard and the watcher together on the screen, so it needs a
// display that can be grabbed.
TEST(SnipOverlay, ADraggedRegionLandsOnTheClipboardAsAPng)
{
    struct Row {
        const char *name;
        QPoint from;
        QPoint to;
        bool cancel;
        QSize expected;
        bool onPatch; // the region lies on the green window below
    };
    // Something known on the screen to find in the capture.
    QWidget patch(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // A plain widget does not paint its palette colour over the whole area by itself; without this
    // the green would not be sure to appear.
    patch.setAutoFillBackground(true);
    QPalette green = patch.palette();
    green.setColor(QPalette::Window, QColor(0, 200, 0));
    patch.setPalette(green);
    // Covers 300 to 379 across and 200 to 279 down. The drag from 310, 210 to 350, 250 lies well
    // inside, and 340, 240 is the middle that patchOnScreen reads.
    patch.setGeometry(300, 200, 80, 80);
    patch.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&patch));
    // The patch shows on the screen, and the last row's overlay is gone from it.
    auto patchOnScreen = [] {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0, 340, 240, 1, 1).toImage();
        return !screen.isNull() && screen.pixelColor(0, 0) == QColor(0, 200, 0);
    };
    // The sizes are the plain differences of the two points. Dragging up and left gives them as
    // well: from 200, 150 to 150, 110 makes 50 by 40, not a negative size.
    const QList<Row> rows = {
        { "drag down-right", QPoint(20, 30), QPoint(120, 90), false, QSize(100, 60), false },
        { "drag up-left", QPoint(200, 150), QPoint(150, 110), false, QSize(50, 40), false },
        { "on the green window", QPoint(310, 210), QPoint(350, 250), false, QSize(40, 40), true },
        { "escape", QPoint(), QPoint(), true, QSize(), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QTest::qWaitFor(patchOnScreen));
        // Replaces the picture of the last row by text, so this row starts with no picture on the
        // clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        SystemClipboard clipboard;
        OverlaySnipper snipper;
        CaptureWatcher watcher(clipboard, snipper);
        QSignalSpy captured(&watcher, &CaptureWatcher::captured);
        QSignalSpy ended(&watcher, &CaptureWatcher::ended);
        watcher.start();
        QWidget *overlay = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // The visibility counts because an overlay from the last row may still exist, hidden
            // and waiting to be deleted.
            if (w->objectName() == QStringLiteral("snipOverlay") && w->isVisible())
                overlay = w;
        }
        ASSERT_NE(overlay, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
        // The overlay spans the whole desktop across all screens, not just the primary one.
        EXPECT_EQ(overlay->geometry(), QGuiApplication::primaryScreen()->virtualGeometry());
        if (row.cancel) {
            QTest::keyClick(overlay, Qt::Key_Escape);
            // Escape may end the watch during the key press itself, so the count is looked at
            // before waiting.
            ASSERT_TRUE(ended.size() == 1 || ended.wait(kWaitMs));
            EXPECT_TRUE(captured.isEmpty());
            continue;
        }
        QTest::mousePress(overlay, Qt::LeftButton, {}, row.from);
        // One stop halfway makes it a real drag with movement; the region is set by the points of
        // press and release.
        QTest::mouseMove(overlay, (row.from + row.to) / 2);
        QTest::mouseRelease(overlay, Qt::LeftButton, {}, row.to);
        ASSERT_TRUE(captured.size() == 1 || captured.wait(kWaitMs));
        QImage png;
        ASSERT_TRUE(png.loadFromData(captured.first().first().toByteArray(), "PNG"));
        // The drag is in logical pixels and the picture in device pixels: on a screen with a ratio
        // of 2, a region of 100 by 60 gives 200 by 120.
        EXPECT_EQ(png.size(), row.expected * overlay->devicePixelRatioF());
        if (row.onPatch) {
            // The exact green at two opposite corners shows that the region came from the right
            // place and that nothing of the overlay was mixed into it.
            EXPECT_EQ(png.pixelColor(0, 0), QColor(0, 200, 0));
            EXPECT_EQ(png.pixelColor(png.width() - 1, png.height() - 1), QColor(0, 200, 0));
        }
    }
}

TEST(EmojiRecentsStore, AnotherWindowOpensOnTheSameRecents)
{
    QTemporaryDir dir;
    // A file of its own keeps the test away from the user's real preferences. It is declared
    // before the bars, so it outlives both of them.
    const Preferences preferences(dir.filePath(QStringLiteral("preferences.ini")));
    InputBarServices services;
    services.preferences = &preferences;
    {
        // The inner scope destroys the first bar before the second is built, so the recents can
        // pass between them through the preferences alone.
        InputBar first(nullptr, services);
        first.toggleEmojiPanel();
        first.emojiPanel()->choose(QStringLiteral("🎉"));
        first.emojiPanel()->choose(QStringLiteral("👍🏾"));
    }
    InputBar second(nullptr, services);
    second.toggleEmojiPanel();
    // The last choice comes first here too, and the skin tone survives being written and read.
    EXPECT_EQ(second.emojiPanel()->recents().items(),
              QStringList({ QStringLiteral("👍🏾"), QStringLiteral("🎉") }));
    // The grid of the recent tab must be filled from the restored list as soon as the panel opens,
    // without a new choice.
    EXPECT_EQ(second.emojiPanel()->grid(0)->entries().size(), 2);
}
