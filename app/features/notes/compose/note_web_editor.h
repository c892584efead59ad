#pragma once

#include "app/features/chat/composer/webview_controller.h"
#include "app/features/notes/compose/note_editor.h"

#include <QJsonValue>

#include <chrono>
#include <functional>

namespace quillmere::app::notes {

// The note composer's editor: assets/editor.html in the chat composer's web-view wrapper. The page posts
// "editorReady", "requestPaste" and "updateText" through window.sendTextToVantle; the editor answers a
// paste with window.receiveFromVantle({type: "pasteText", value}).
class NoteWebEditor : public NoteEditor {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLoadLimit { 5000 };

    explicit NoteWebEditor(QWidget *viewParent, QObject *parent = nullptr);
    ~NoteWebEditor() override;

    // Starts the browser and loads `pageName`; a page not loaded within `loadLimit` fails the editor.
    void start(const QString &pageName = QStringLiteral("assets/editor.html"),
               std::chrono::milliseconds loadLimit = kLoadLimit);
    // How the host is asked for the keyboard focus before the focus script runs.
    void setHostFocus(std::function<QCoro::Task<>()> hostFocus) { m_hostFocus = std::move(hostFocus); }
    // Where the clipboard's text comes from (the system clipboard by default).
    void setClipboardText(std::function<QString()> text) { m_clipboardText = std::move(text); }

    QWidget *view() const override;
    bool isReady() const override { return m_ready; }
    bool isFailed() const override { return m_failed; }
    QCoro::Task<QString> plainText() override;
    QCoro::Task<QString> html() override;
    void setHtml(const QString &html) override;
    void forceFocus() override;
    void refocus() override;

    WebviewController &controller() { return m_controller; }
    // The script that answers "requestPaste" with `text`.
    static QString pasteAnswerScript(const QString &text);

Q_SIGNALS:
    // "editorReady" arrived from the page.
    void editorReady();
    // The focus script's answer: "focused", "not_focused" or "no_editor".
    void focusResult(const QString &result);
    // A paste was answered with this script.
    void pasteAnswered(const QString &script);

private:
    void fail(const QString &error);
    void handleMessage(const QJsonValue &posted);
    QCoro::Task<> forceFocusTask();
    QCoro::Task<> refocusTask();
    QCoro::Task<QString> readEditor(QString property);

    WebviewController m_controller;
    QPointer<QWidget> m_viewParent;
    std::function<QCoro::Task<>()> m_hostFocus;
    std::function<QString()> m_clipboardText;
    bool m_started = false;
    bool m_ready = false;
    bool m_failed = false;
};

} // namespace quillmere::app::notes
