#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

class QTimer;
class QWidget;

namespace quillmere::host {

// The keyboard's input method and lock state. On this desktop the input method is IBus: Korean input is its
// Hangul engine, English input the user's own English (or first keyboard-layout) engine. IBus's engine is the
// whole desktop's, so the program's choice holds only while one of this process's windows has the keyboard
// focus: the user's engine is noted when a window of ours takes the focus and our engine goes in, and it
// comes back when the focus leaves (unless the user picked another one meanwhile). IBus is reached on its own
// D-Bus bus; where no IBus runs, a request is logged and nothing else changes.
class InputControl : public QObject {
    Q_OBJECT
public:
    static InputControl &instance();

    static inline const QString kKoreanEngine = QStringLiteral("hangul");
    // Delay of the first Korean switch after the first frame, and of the second after the first.
    static constexpr int kKoreanSwitchDelayMs = 300;

    // IBus's bus address: $IBUS_ADDRESS, else the address file the running daemon wrote for this display
    // (under $XDG_CONFIG_HOME/ibus/bus). Empty when no live daemon is found.
    static QString ibusAddress();

    // The engine for English input among the user's engines (in their order): the first English one, else
    // the first keyboard-layout ("xkb:") one; empty when there is neither.
    struct EngineInfo {
        QString name;
        QString language;
    };
    static QString englishEngineFrom(const QList<EngineInfo> &engines);

    // Our windows want Korean input: switched now when one of them has the focus, else when one takes it.
    // Returns false when no IBus could be reached.
    bool switchToKorean();
    // Our windows want English input, the user's English engine (englishEngineFrom over the engine list of
    // the desktop's IBus settings; without such a list, the engine the user had before our switch).
    bool switchToEnglish();
    // The engine our windows want; empty before the first request.
    QString wantedEngine() const { return m_wanted; }
    // IBus is being brought in line; settled() follows. (IBus drops an engine switch when another one
    // arrives before it is done, so whoever switches too waits for this.)
    bool switching() const { return m_reconciling; }

    // The Korean switch 300 ms after the first frame and again 300 ms later; a call while one is pending
    // starts it over.
    void scheduleKoreanSwitch();
    // Cancels a pending Korean switch (the sign-in screen wants English input).
    void cancelKoreanSwitch();
    bool koreanSwitchPending() const;

    // Caps Lock's lock state (not whether the key is held), from XKB; false without X11.
    static bool capsLockOn();

Q_SIGNALS:
    // IBus was asked to switch to `engine` (ours, or the user's given back when the focus left).
    void switched(const QString &engine, bool ok);
    void koreanSwitchRan(int round);
    // IBus is in line with the focus and our wish (after the switches that took).
    void settled();

private:
    InputControl();
    void runKoreanRound();
    void onFocusWindowChanged();
    bool request(const QString &engine);
    QCoro::Task<> reconcile();
    QCoro::Task<> requestEnglish();

    QTimer *m_koreanTimer = nullptr;
    int m_koreanRound = 0;
    bool m_focused = false;
    QString m_wanted; // what our windows want while they have the focus
    QString m_applied; // what we set during this focus, empty while the user's engine is in place
    QString m_userEngine; // the user's engine, noted when ours went in
    bool m_reapply = false; // a request asks for a switch even when ours is thought to be in place
    bool m_reconciling = false;
    bool m_again = false;
};

// Keyboard focus for the embedded editor (a QWebEngineView somewhere below the host window's root view).
namespace webview {

// The first web view below `window`, depth first in child order; none when the window has none.
QWidget *find(QWidget *window);

// Brings `window` to the front and puts the keyboard focus into its web view. False (and a log line that
// lists the window's direct children) when there is no web view.
bool focus(QWidget *window);

// Looks for the web view every 100 ms, at most 100 times; once found, focuses it `focusCount` times 500 ms
// apart. With `honourStop`, it gives up as soon as the window is being closed (hostState().stopFocusSearch).
// Deletes itself when done.
class FocusSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kTries = 100;
    static constexpr int kTryIntervalMs = 100;
    static constexpr int kFocusIntervalMs = 500;

    FocusSearch(QWidget *window, int focusCount, bool honourStop, const QString &logPrefix);

Q_SIGNALS:
    void focused(int round);
    void ended(bool found);

private:
    void tryOnce();
    void focusOnce();

    QPointer<QWidget> m_window;
    QTimer *m_timer;
    int m_try = 0;
    int m_focusLeft;
    int m_focusRound = 0;
    bool m_honourStop;
    QString m_prefix;
};

} // namespace webview

} // namespace quillmere::host
