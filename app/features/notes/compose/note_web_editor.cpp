/*
 * Runs the note editor as a web page inside a widget and talks to it by messages and scripts.
 * Starting it prepares the web view, reads the page, connects the handlers and loads the page
 * last; the load then ends in either ready or failed. Messages from the page ask for focus or for
 * the clipboard text, and answers go back as scripts. Work that waits runs in coroutines or
 * timers, so the editor may be destroyed meanwhile, and the focus coroutines check for that after
 * waiting.
 */
#include "app/features/notes/compose/note_web_editor.h"

#include "app/core/assets.h"
#include "app/core/spawn.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEngineView>

namespace quillmere::app::notes {

namespace {

// The focus delays add up: after editorReady the focus script runs 200 + 100 = 300 ms later at the
// earliest, after a completed load 600 + 100 = 700 ms.
constexpr std::chrono::milliseconds kReadyFocusDelay { 200 };
constexpr std::chrono::milliseconds kFirstFocusDelay { 600 };
constexpr std::chrono::milliseconds kFocusScriptDelay { 100 };
constexpr std::chrono::milliseconds kRefocusDelay { 150 };

// Puts the caret at the end of the text, because collapse(false) shrinks the range to its end. The
// returned word is what focusResult reports.
const QString kFocusScript = QStringLiteral(R"((function () {
  var e = document.getElementById('editor');
  if (!e) return 'no_editor';
  e.focus();
  e.click();
  var r = document.createRange();
  r.selectNodeContents(e);
  r.collapse(false);
  var s = window.getSelection();
  s.removeAllRanges();
  s.addRange(r);
  return document.activeElement === e ? 'focused' : 'not_focused';
})())");

// The same caret placement, but without the click and without a result.
const QString kRefocusScript = QStringLiteral(R"((function () {
  var e = document.getElementById('editor');
  if (!e) return;
  e.focus();
  var r = document.createRange();
  r.selectNodeContents(e);
  r.collapse(false);
  var s = window.getSelection();
  s.removeAllRanges();
  s.addRange(r);
})())");

// Turns a value into a script literal. QJsonDocument takes only an array or object at the top, so
// the value is wrapped in an array and the two brackets are cut off: ["a"] becomes "a", quotes
// kept.
QString jsonText(const QJsonValue &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

} // namespace

NoteWebEditor::NoteWebEditor(QWidget *viewParent, QObject *parent)
    : NoteEditor(parent)
    , m_viewParent(viewParent)
{
}

NoteWebEditor::~NoteWebEditor()
{
    // An exception leaving a destructor would end the program, so it is logged instead.
    try {
        m_controller.dispose();
    } catch (const std::exception &e) {
        qDebug().noquote() << "웹뷰 dispose 실패: " << e.what();
    }
}

QWidget *NoteWebEditor::view() const
{
    return m_controller.view();
}

// Only the first failure counts, and none after the page is ready, so the load timer can fire late
// without effect.
void NoteWebEditor::fail(const QString &error)
{
    if (m_failed || m_ready)
        return;
    qDebug().noquote() << "❌ 웹뷰 초기화 실패: " + error;
    m_failed = true;
    Q_EMIT stateChanged();
}

// The text goes in as JSON, so quotes and line breaks in it cannot end the literal early: a"b is
// sent as "a\"b".
QString NoteWebEditor::pasteAnswerScript(const QString &text)
{
    const QJsonObject answer { { QStringLiteral("type"), QStringLiteral("pasteText") },
                               { QStringLiteral("value"), text } };
    return QStringLiteral("window.receiveFromVantle(") + jsonText(answer) + QStringLiteral(");");
}

// Works once; later calls return at once, also after a failure. An exception during the setup ends
// in the failed state before any handler is connected or timer started.
void NoteWebEditor::start(const QString &pageName, std::chrono::milliseconds loadLimit)
{
    if (m_started)
        return;
    m_started = true;
    QString html;
    try {
        m_controller.initialize(m_viewParent);
        m_controller.setBackgroundColor();
        // Registered before the load, since such a script runs when a document is created.
        m_controller.addScriptToExecuteOnDocumentCreated();
        QFile page(assetPath(pageName));
        if (!page.open(QIODevice::ReadOnly))
            throw std::runtime_error("editor page missing: " + page.fileName().toStdString());
        html = QString::fromUtf8(page.readAll());
    } catch (const std::exception &e) {
        fail(QString::fromUtf8(e.what()));
        return;
    }
    // The handlers are connected before the page is loaded, so its first messages and its
    // completion are not missed.
    connect(&m_controller, &WebviewController::webMessage, this, &NoteWebEditor::handleMessage);
    connect(&m_controller, &WebviewController::navigationCompleted, this, [this](bool ok) {
        if (m_ready || m_failed)
            return;
        if (!ok) {
            fail(QStringLiteral("the editor page did not load"));
            return;
        }
        // Set before the signal, so a listener that asks for the state already finds the editor
        // ready.
        m_ready = true;
        Q_EMIT stateChanged();
        qDebug().noquote() << "🔥 WebView 완전 로드됨";
        // Once the editor is on screen.
        QTimer::singleShot(
            0, this, [this] { QTimer::singleShot(kFirstFocusDelay, this, &NoteWebEditor::forceFocus); });
    });
    connect(&m_controller, &WebviewController::rendererGone, this,
            [this] { fail(QStringLiteral("the editor page's renderer ended")); });
    QTimer::singleShot(loadLimit, this, [this] {
        if (!m_ready)
            fail(QStringLiteral("the editor page did not load within 5 s"));
    });
    m_controller.loadStringContent(html, QUrl::fromLocalFile(assetPath(pageName)));
}

void NoteWebEditor::handleMessage(const QJsonValue &posted)
{
    // The page posts its JSON as a string. A value that is not a string reads as empty text, fails
    // to parse and is dropped.
    const QJsonDocument doc = QJsonDocument::fromJson(posted.toString().toUtf8());
    if (!doc.isObject())
        return;
    const QString type = doc.object().value(QStringLiteral("type")).toString();
    if (type == QLatin1String("editorReady")) {
        qDebug().noquote() << "🔥 editorReady 수신";
        Q_EMIT editorReady();
        QTimer::singleShot(kReadyFocusDelay, this, &NoteWebEditor::forceFocus);
    } else if (type == QLatin1String("requestPaste")) {
        QString text;
        // A clipboard function, when set, takes precedence over the system clipboard. With neither
        // at hand the page is still answered, with empty text.
        if (m_clipboardText) {
            text = m_clipboardText();
        } else if (const QClipboard *clipboard = QGuiApplication::clipboard()) {
            text = clipboard->text();
        }
        const QString script = pasteAnswerScript(text);
        if (isUsable()) {
            // The lambda captures nothing and takes its values as parameters: those are copied
            // into the coroutine's frame, while captures would be gone with the temporary lambda
            // at the first suspension.
            spawn(this, [](QPointer<NoteWebEditor> self, QString source) -> QCoro::Task<> {
                try {
                    if (self)
                        co_await self->m_controller.executeScript(source);
                } catch (const std::exception &e) {
                    qDebug().noquote() << "❌ 붙여넣기 실패: " << e.what();
                }
            }(QPointer<NoteWebEditor>(this), script));
        }
        // Emitted whether or not the editor could take the script.
        Q_EMIT pasteAnswered(script);
    }
    // "updateText" and everything else: nothing.
}

void NoteWebEditor::forceFocus()
{
    if (!isUsable())
        return;
    spawn(this, forceFocusTask());
}

// Focuses the widget first and the element inside the page afterwards, with a pause between. The
// guard is tested after each wait before any member is touched, as the editor may have been
// deleted.
QCoro::Task<> NoteWebEditor::forceFocusTask()
{
    const QPointer<NoteWebEditor> self(this);
    try {
        if (m_hostFocus)
            co_await m_hostFocus();
        else if (QWidget *v = view())
            v->setFocus(Qt::OtherFocusReason);
        if (!self)
            co_return;
        co_await QCoro::sleepFor(kFocusScriptDelay);
        if (!self || !isUsable())
            co_return;
        const QVariant result = co_await m_controller.executeScript(kFocusScript);
        if (!self)
            co_return;
        qDebug().noquote() << "🔥 포커스 결과: " + result.toString();
        Q_EMIT focusResult(result.toString());
    } catch (const std::exception &e) {
        qDebug().noquote() << "❌ _forceWebviewFocus 실패: " << e.what();
    }
}

void NoteWebEditor::refocus()
{
    if (!isUsable())
        return;
    spawn(this, refocusTask());
}

// Waits first, then gives the widget focus. Unlike forceFocusTask it does not wait for the host's
// focus call to finish before running the script.
QCoro::Task<> NoteWebEditor::refocusTask()
{
    const QPointer<NoteWebEditor> self(this);
    co_await QCoro::sleepFor(kRefocusDelay);
    if (!self || !isUsable())
        co_return;
    if (m_hostFocus)
        spawn(this, m_hostFocus());
    else if (QWidget *v = view())
        v->setFocus(Qt::OtherFocusReason);
    try {
        co_await m_controller.executeScript(kRefocusScript);
    } catch (const std::exception &e) {
        qDebug().noquote() << "❌ refocus 실패: " << e.what();
    }
}

// `property` is pasted into the script as it stands, so it must be a plain property name, as both
// callers pass. An unusable editor, a missing element and an empty note all give an empty string.
// Script exceptions pass on to the caller.
QCoro::Task<QString> NoteWebEditor::readEditor(QString property)
{
    if (!isUsable())
        co_return QString();
    const QVariant value = co_await m_controller.executeScript(
        QStringLiteral("(function () { var e = document.getElementById('editor'); return e ? e.%1 : ''; })()")
            .arg(property));
    co_return value.isValid() ? value.toString() : QString();
}

QCoro::Task<QString> NoteWebEditor::plainText()
{
    co_return co_await readEditor(QStringLiteral("innerText"));
}

QCoro::Task<QString> NoteWebEditor::html()
{
    co_return co_await readEditor(QStringLiteral("innerHTML"));
}

// Without a usable editor the call does nothing and the text is not kept for later, so it belongs
// after the page is ready. It replaces the whole content.
void NoteWebEditor::setHtml(const QString &html)
{
    if (!isUsable())
        return;
    const QString script
        = QStringLiteral(
              "(function () { var e = document.getElementById('editor'); if (e) e.innerHTML = %1; })()")
              .arg(jsonText(html));
    spawn(this, [](QPointer<NoteWebEditor> self, QString source) -> QCoro::Task<> {
        try {
            if (self)
                co_await self->m_controller.executeScript(source);
        } catch (const std::exception &e) {
            qDebug().noquote() << "❌ 쪽지 복원 실패: " << e.what();
        }
    }(QPointer<NoteWebEditor>(this), script));
}

} // namespace quillmere::app::notes
