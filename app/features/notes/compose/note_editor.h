#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

class QWidget;

namespace quillmere::app::notes {

// The note composer's rich-text editor as the page sees it. The web-view editor (in the library of the
// roles that embed a browser) implements it; the page itself never maps the browser engine.
class NoteEditor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The editor's view, shown in the page's editor area once ready.
    virtual QWidget *view() const = 0;
    // Loading (neither), ready or failed; neither state is left again.
    virtual bool isReady() const = 0;
    virtual bool isFailed() const = 0;
    bool isUsable() const { return isReady() && !isFailed(); }
    // The editor's plain text and its HTML; empty when it has none or cannot answer.
    virtual QCoro::Task<QString> plainText() = 0;
    virtual QCoro::Task<QString> html() = 0;
    // Puts `html` into the editor (a restored note).
    virtual void setHtml(const QString &html) = 0;
    // Gives the editor the keyboard focus, with the caret at the end.
    virtual void forceFocus() = 0;
    // The same after a dialog or an overlay closed.
    virtual void refocus() = 0;

Q_SIGNALS:
    void stateChanged();
};

} // namespace quillmere::app::notes
