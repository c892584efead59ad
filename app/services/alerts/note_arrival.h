#pragma once

#include "cloud/core/value.h"
#include "cloud/firestore/references.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace quillmere::cloud {
class Firestore;
class QuerySnapshot;
} // namespace quillmere::cloud

namespace quillmere::app::messages {
class ChatClock;
}

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app {
class Preferences;
}

namespace quillmere::app::alerts {

using AlertClock = messages::ChatClock;

// Starts a note-detail pop-up window for one note. Throws when the window could not be started.
class NoteDetailLauncher {
public:
    virtual ~NoteDetailLauncher();
    virtual void launch(const QByteArray &noteJson) = 0;
};

// The program itself, started detached in the role "note_detail_window" ("popup", "center"), with the note
// handed over as a private file: never on the command line, where every user of the machine could read it.
class ProcessNoteDetailLauncher final : public NoteDetailLauncher {
public:
    // `program` is what is started; empty: this process's own program.
    explicit ProcessNoteDetailLauncher(QString program = {})
        : m_program(std::move(program))
    {
    }
    void launch(const QByteArray &noteJson) override;

private:
    QString m_program;
};

// The two note pop-up switches as the arrivals obey them: "popupEnabled" is read from the preferences at
// each arrival (another process may have changed it), and every pop-up started asks the host for
// "playPopupSound", which sounds only while the host's copy of "popupSoundEnabled" is on.
class NotePopupSwitches {
public:
    virtual ~NotePopupSwitches();
    virtual bool popupsEnabled() const = 0;
    virtual void playSound() = 0;
};

// Over the preferences store and the native channel of the main window's process (none: no sound).
class StoredNotePopupSwitches final : public QObject, public NotePopupSwitches {
    Q_OBJECT
public:
    StoredNotePopupSwitches(const Preferences &preferences,
                            std::function<channel::MethodChannel *()> nativeChannel,
                            QObject *parent = nullptr);
    bool popupsEnabled() const override;
    void playSound() override;

private:
    const Preferences &m_preferences;
    std::function<channel::MethodChannel *()> m_nativeChannel;
};

// Follows the signed-in user's received notes and starts a note-detail window for every note that arrives
// after the listener's start. The start is the server's time, never this machine's clock: the user record's
// lastLoginAt as the sign-in wrote it, else the newest note's creation time; started again for the same
// user, it goes on from the newest note it has seen.
class NoteArrivalListener final : public QObject {
    Q_OBJECT
public:
    NoteArrivalListener(cloud::Firestore &db, NoteDetailLauncher &launcher, AlertClock &clock,
                        std::function<QString()> signedInUid, QObject *parent = nullptr);

    // The switches asked at each arrival (none: every note opens its pop-up, without a sound).
    void setSwitches(NotePopupSwitches *switches) { m_switches = switches; }

    QCoro::Task<> start(QString uid);
    // Cancels the listener and forgets the user.
    void stop();
    bool isListening() const { return m_subscription.isActive(); }
    // None while it follows every note (a user without notes and without a sign-in time).
    std::optional<cloud::Timestamp> listenStart() const { return m_start; }

Q_SIGNALS:
    // The listener's first snapshot arrived: notes from here on are new.
    void listening();
    void launched(const QString &noteId);
    // A note arrived while pop-ups were switched off: it waits unread in the notes tab.
    void held(const QString &noteId);

private:
    QCoro::Task<std::optional<cloud::Timestamp>> serverStart(QString uid);
    void onNotes(const QString &uid, const cloud::QuerySnapshot &snapshot);

    cloud::Firestore &m_db;
    NoteDetailLauncher &m_launcher;
    NotePopupSwitches *m_switches = nullptr;
    AlertClock &m_clock;
    std::function<QString()> m_signedInUid;
    QString m_uid;
    std::optional<cloud::Timestamp> m_start;
    bool m_startKnown = false;
    cloud::ListenerRegistration m_subscription;
    quint64 m_generation = 0;
};

} // namespace quillmere::app::alerts
