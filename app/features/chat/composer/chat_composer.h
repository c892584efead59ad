#pragma once

#include "app/features/chat/composer/webview_controller.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QWebEngineView;
class QWidget;

namespace quillmere::app {

// The chat window's editor: its page in an embedded browser, the bridge to it, and what the window does
// with each of the page's messages. Not ready until the page has loaded; failed, for the life of the
// window, when it could not be set up or did not load in time.
class ChatComposer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLoadLimit { 10000 };
    static constexpr std::chrono::milliseconds kClearLimit { 2000 };

    // The browser view becomes a child of `viewParent`.
    explicit ChatComposer(QWidget *viewParent, QObject *parent = nullptr);
    ~ChatComposer() override;

    // Sets the editor up: the bridge is listening before the page loads. `pageName` is the editor page's
    // asset; a load that fails or takes longer than `loadLimit` marks the editor failed.
    void start(const QString &pageName = QStringLiteral("assets/chat_editor.html"),
               std::chrono::milliseconds loadLimit = kLoadLimit);

    bool isReady() const { return m_ready; }
    bool isFailed() const { return m_failed; }
    bool isUsable() const { return m_ready && !m_failed; }
    // The editor's text as the page last reported it.
    const QString &text() const { return m_text; }
    void setText(const QString &text);

    QWebEngineView *view() const;
    WebviewController &controller() { return m_controller; }

    // How the host is asked for the keyboard focus before the focus script runs (the window's own call
    // into the host program); without one the view takes the focus itself.
    void setHostFocus(std::function<QCoro::Task<>()> hostFocus) { m_hostFocus = std::move(hostFocus); }

    // Gives the keyboard focus to the editor, only when it is usable.
    void focusEditor();
    // Asks the page for its content; it answers with "sendMessage".
    void requestContent();
    // Takes `sent` (the text a send took) out of the editor and keeps what was typed after it, waiting for
    // the page at most kClearLimit; false when it failed or took longer.
    QCoro::Task<bool> clearEditor(QString sent);
    // Inserts `text` at the caret, as text. `failurePrefix` starts the debug line of a failure.
    void insertText(const QString &text, const QString &failurePrefix);
    // Runs a script in the page when it is usable; a failure gives `failurePrefix` and the error.
    void runScript(const QString &script, const QString &failurePrefix);

Q_SIGNALS:
    // Ready or failed.
    void stateChanged();
    void textChanged(const QString &text);
    // "sendMessage": the text is set; the window sends now.
    void sendMessageRequested();
    // "requestSend": the user asked to send from inside the editor.
    void sendRequested();
    // "sendImage": a pasted picture, written to `path`, to be sent at once with `text`.
    void imagePasted(const QString &path, const QString &text);
    // A posted message that was dropped, with the reason.
    void messageRejected(const QString &reason);

private:
    void fail(const QString &error);
    void handleMessage(const QJsonValue &posted);
    void handlePastedImage(const QString &value);
    QCoro::Task<> focusTask();

    WebviewController m_controller;
    QPointer<QWidget> m_viewParent;
    std::function<QCoro::Task<>()> m_hostFocus;
    QString m_text;
    bool m_started = false;
    bool m_ready = false;
    bool m_failed = false;
};

} // namespace quillmere::app
