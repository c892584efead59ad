#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
class QWidget;

namespace quillmere::host {

// The keyboard's input method and lock state. On this desktop the input method is IBus: Korean input is its
// Hangul engine, English input its US keyboard engine. IBus is reached on its own D-Bus bus; where no IBus
// runs, a switch is logged and reported as not done and nothing else changes.
class InputControl : public QObject {
    Q_OBJECT
public:
    static InputControl &instance();

    static inline const QString kKoreanEngine = QStringLiteral("hangul");
    static inline const QString kEnglishEngine = QStringLiteral("xkb:us::eng");
    // Delay of the first Korean switch after the first frame, and of the second after the first.
    static constexpr int kKoreanSwitchDelayMs = 300;

    // IBus's bus address: $IBUS_ADDRESS, else the address file the running daemon wrote for this display
    // (under $XDG_CONFIG_HOME/ibus/bus). Empty when no live daemon is found.
    static QString ibusAddress();

    // Asks IBus to make `engine` the global engine. Answers at once; switched() reports the outcome.
    // Returns false when no IBus could be reached (switched() is then not emitted).
    bool setGlobalEngine(const QString &engine);
    bool switchToKorean() { return setGlobalEngine(kKoreanEngine); }
    bool switchToEnglish() { return setGlobalEngine(kEnglishEngine); }

    // The Korean switch 300 ms after the first frame and again 300 ms later; a call while one is pending
    // starts it over.
    void scheduleKoreanSwitch();
    // Cancels a pending Korean switch (the sign-in screen wants English input).
    void cancelKoreanSwitch();
    bool koreanSwitchPending() const;

    // Caps Lock's lock state (not whether the key is held), from XKB; false without X11.
    static bool capsLockOn();

Q_SIGNALS:
    void switched(const QString &engine, bool ok);
    void koreanSwitchRan(int round);

private:
    InputControl();
    void runKoreanRound();

    QTimer *m_koreanTimer = nullptr;
    int m_koreanRound = 0;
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
