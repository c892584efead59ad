#pragma once

#include "host/host_state.h"
#include "host/x11/window_system.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;

namespace quillmere::host {

// The card: 344 × 104, a 20-pixel margin to the work area's edges and a 10-pixel gap between cards.
inline constexpr int kToastWidth = 344;
inline constexpr int kToastHeight = 104;
inline constexpr int kToastMargin = 20;
inline constexpr int kToastGap = 10;
inline constexpr int kToastSlideDistance = 40;
inline constexpr int kToastSlideSteps = 11;
inline constexpr int kToastSlideStepMs = 4;
inline constexpr int kToastLifeMs = 5000;
inline constexpr int kToastBeepIntervalMs = 300;

// Where a card comes to rest when `liveCount` cards are already showing. Top corners stack downwards, the
// others upwards.
QPoint toastRestingPlace(PopupPosition position, const QRect &workArea, int liveCount);

// The card's second line, by the kind of room the message is for.
QString toastSubtitle(const QString &roomId);

// At most one beep per interval; the first one always sounds.
class BeepThrottle {
public:
    bool allow(qint64 nowMs);

private:
    std::optional<qint64> m_last;
};

// One notification card: a dark rounded card with the logo, title, subtitle and one line of the message.
// It never takes the focus, slides up into place, closes itself after its life time or on a click.
class ToastCard : public QWidget {
    Q_OBJECT
public:
    ToastCard(const QString &title, const QString &body, const QString &subtitle, const QString &roomId);
    ~ToastCard() override;

    QString title() const { return m_title; }
    QString body() const { return m_body; }
    QString subtitle() const { return m_subtitle; }
    QString roomId() const { return m_roomId; }
    // Where the slide-in ends.
    QPoint restingPlace() const { return m_restingPlace; }
    bool sliding() const;

    // Shows the card 40 pixels below `restingPlace` and slides it up in 11 steps.
    void present(const QPoint &restingPlace);

    // Candidate logo files, in the order they are tried.
    static QStringList logoCandidates();

Q_SIGNALS:
    // A left click closed the card; carries the card's room id (possibly empty).
    void clicked(const QString &roomId);
    void slidIn();
    // The card has closed (its deletion follows later); its slot is free from here on.
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void slideStep();

    QString m_title;
    QString m_body;
    QString m_subtitle;
    QString m_roomId;
    QPoint m_restingPlace;
    int m_slideOffset = 0;
    QTimer *m_slideTimer = nullptr;
};

// Plays the pop-up sound: the program's message sound when it is installed, else the system beep.
class PopupSound {
public:
    static void play();
    static QString soundFile();
};

// What "showToast" did; for the channel's log and for tests.
struct ToastOutcome {
    bool roomInFront = false; // the room's window is in front: nothing else happened
    bool beeped = false;
    ToastCard *card = nullptr; // the card shown, if any
    x11::WindowId flashed = 0; // the window asked to flash
    bool flashedByMessage = false; // through the registered message (a chat window flashes itself)
};

// The process's notification pop-ups: the decision of "showToast", the stack of live cards, the beep.
class NotificationPopups : public QObject {
    Q_OBJECT
public:
    static NotificationPopups &instance();

    // Sends a host-to-application call ("onToastClick", "onReceiveToast"); set by the native channel.
    using Notify = std::function<void(const QString &method, const QVariantMap &arguments)>;
    void setNotify(Notify notify) { m_notify = std::move(notify); }

    ToastOutcome showToast(const QString &title, const QString &body, const QString &roomId);
    // "playPopupSound": the beep when sound is enabled, without the pop-up's throttle.
    void playSound();

    int liveCount() const;
    QList<ToastCard *> liveCards() const;

private:
    ToastCard *showCard(const QString &title, const QString &body, const QString &subtitle,
                        const QString &roomId);
    x11::WindowId mainWindow() const;

    Notify m_notify;
    BeepThrottle m_beep;
    QElapsedTimer m_clock;
    QList<QPointer<ToastCard>> m_cards;
};

} // namespace quillmere::host
