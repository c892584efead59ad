/*
 * Opens a detail window for each suitable note that a Firestore query reports for the signed-in
 * user. NoteArrivalListener::start() settles a start time and subscribes from it. Snapshots then
 * reach onNotes(), which asks the switches, has the launcher start a separate process with the
 * note as JSON, and requests the sound. A generation number ties these steps together: stop() and
 * each start() with a user raise it, and a suspended start or a late callback that holds an older
 * number gives up. The start time moves forward with the notes seen, so a later start() for the
 * same user resumes there, until stop() clears it.
 */
#include "app/services/alerts/note_arrival.h"

#include "app/core/failure_text.h"
#include "app/core/note_hand_over.h"
#include "app/core/notification_settings_service.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/data/note_json.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/services/alerts/alert_clock.h"
#include "channel/launch_contract.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>

#include <cmath>
#include <stdexcept>

namespace quillmere::app::alerts {

namespace {

// An absent field and a field of another kind both give no value, so onNotes() leaves its start
// time alone for such a note.
std::optional<cloud::Timestamp> timestampOf(const std::optional<cloud::Value> &value)
{
    if (value && value->kind() == cloud::Value::Kind::Timestamp)
        return value->timestampValue();
    return std::nullopt;
}

} // namespace

NoteDetailLauncher::~NoteDetailLauncher() = default;
NotePopupSwitches::~NotePopupSwitches() = default;

StoredNotePopupSwitches::StoredNotePopupSwitches(const Preferences &preferences,
                                                 std::function<channel::MethodChannel *()> nativeChannel,
                                                 QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_nativeChannel(std::move(nativeChannel))
{
}

bool StoredNotePopupSwitches::popupsEnabled() const
{
    // When the store yields no value for the key, pop-ups count as on.
    return m_preferences.getBool(NotificationSettingsService::kEnabledKey).value_or(true);
}

void StoredNotePopupSwitches::playSound()
{
    channel::MethodChannel *channel = m_nativeChannel ? m_nativeChannel() : nullptr;
    if (!channel)
        return;
    // Not awaited: the pop-ups of the next notes do not wait for the host's answer.
    spawn(this, [](QPointer<channel::MethodChannel> ch) -> QCoro::Task<> {
        // The channel comes in as a parameter because parameters live on in the coroutine's frame,
        // while captures would die with the temporary lambda.
        if (!ch)
            co_return;
        const channel::MethodResult result = co_await ch->invokeMethod(channel::native::kPlayPopupSound);
        if (result.isError())
            qDebug().noquote() << QStringLiteral("playPopupSound failed: ") + result.errorMessage();
    }(channel));
}

void ProcessNoteDetailLauncher::launch(const QByteArray &noteJson)
{
    const std::optional<QString> handOver = NoteHandOver::write(noteJson);
    if (!handOver)
        throw std::runtime_error("the note could not be handed over");
    const QStringList arguments { channel::kRoleNoteDetailWindow, QStringLiteral("popup"),
                                  QStringLiteral("center"), *handOver };
    const QString program = m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program;
    if (!QProcess::startDetached(program, arguments)) {
        // The hand-over text is the file's path behind one leading character, which mid(1) drops.
        // No process will read the file now, so it is removed before the failure is reported.
        QFile::remove(handOver->mid(1));
        throw std::runtime_error("the note window could not be started");
    }
}

// The database, launcher and clock are kept by reference and must outlive the listener.
NoteArrivalListener::NoteArrivalListener(cloud::Firestore &db, NoteDetailLauncher &launcher,
                                         AlertClock &clock, std::function<QString()> signedInUid,
                                         QObject *parent)
    : QObject(parent)
    , m_db(db)
    , m_launcher(launcher)
    , m_clock(clock)
    , m_signedInUid(std::move(signedInUid))
{
}

void NoteArrivalListener::stop()
{
    // Raising the number makes a start() that still waits for the server return without
    // subscribing. Clearing m_startKnown below makes the next start() ask the server again, even
    // for the same user.
    ++m_generation;
    m_subscription.remove();
    m_uid.clear();
    m_start.reset();
    m_startKnown = false;
}

QCoro::Task<std::optional<cloud::Timestamp>> NoteArrivalListener::serverStart(QString uid)
{
    // Taken before the first wait, because the listener may be gone when the coroutine resumes;
    // from then on no member is touched.
    cloud::Firestore *db = &m_db;
    AlertClock *clock = &m_clock;
    // The sign-in's own write of lastLoginAt first (bounded: an unreachable server must not stall this).
    try {
        co_await messages::finishedWithin(db->waitForPendingWrites(), 5000, *clock);
    } catch (...) {
    }
    try {
        // A record without a time falls through to the newest note, just as a failed read does.
        // Only a failure of that last query reaches start().
        if (const auto at = co_await data::UserRepository(*db).serverLastLoginAt(uid))
            co_return at;
    } catch (...) {
        qDebug().noquote() << QStringLiteral("note listener: sign-in time unreadable: ")
                + failureText(std::current_exception());
    }
    co_return co_await data::NoteRepository(*db).newestReceivedAt(uid);
}

QCoro::Task<> NoteArrivalListener::start(QString uid)
{
    const QPointer<NoteArrivalListener> self(this);
    m_subscription.remove();
    if (uid.isEmpty())
        co_return;
    // With two overlapping starts numbered 1 and 2, the first resumes, finds 2 in m_generation and
    // returns before it can overwrite m_start or subscribe a second time.
    const quint64 generation = ++m_generation;
    // A start still reading the server's time when another one comes has not settled the line yet.
    if (uid != m_uid || !m_startKnown) {
        m_uid = uid;
        m_start.reset();
        m_startKnown = false;
        std::optional<cloud::Timestamp> start;
        // Tells a successful read without any time, which leaves the query without a lower bound,
        // from a failed read, which falls back to the local clock.
        bool known = true;
        try {
            start = co_await serverStart(uid);
        } catch (...) {
            known = false;
            qDebug().noquote() << QStringLiteral("note listener: no server time, the local clock is used: ")
                    + failureText(std::current_exception());
        }
        if (!self || generation != m_generation)
            co_return;
        m_start = known ? start : std::optional<cloud::Timestamp>(cloud::Timestamp::now());
        m_startKnown = true;
    }
    m_subscription = data::NoteRepository(m_db).listenReceivedAfter(
        uid, m_start,
        [self, uid, generation](const cloud::QuerySnapshot &snapshot, const cloud::FirestoreError *error) {
            if (!self || generation != self->m_generation)
                return;
            if (error) {
                qDebug().noquote() << QStringLiteral("note listener error: ") + error->code();
                return;
            }
            self->onNotes(uid, snapshot);
        });
}

void NoteArrivalListener::onNotes(const QString &uid, const cloud::QuerySnapshot &snapshot)
{
    // Slots connected directly run inside the emits below and may call stop() or start();
    // comparing with this copy reveals that.
    const quint64 generation = m_generation;
    for (const cloud::DocumentChange &change : snapshot.docChanges()) {
        // Changes to notes already in the result, and removals, open no window.
        if (change.type != cloud::DocumentChange::Type::Added)
            continue;
        const cloud::DocumentSnapshot &doc = change.document;
        // A restart goes on from the newest note seen, whether or not it opened a window.
        if (const auto created = timestampOf(doc.get(QStringLiteral("createdAt")))) {
            // The start only moves forward: with 10:05 stored, a note of 10:03 leaves it, and one
            // of 10:07 replaces it.
            if (!m_start || *m_start < *created)
                m_start = created;
        }
        const cloud::Map fields = doc.data();
        if (fields.isEmpty())
            continue;
        const auto content = fields.find(QStringLiteral("content"));
        if (content == fields.end() || content.value().kind() != cloud::Value::Kind::String
            || content.value().stringValue().isEmpty())
            continue;
        if (m_switches && !m_switches->popupsEnabled()) {
            Q_EMIT held(doc.id());
            if (generation != m_generation)
                return;
            continue;
        }
        // Caught for each note, so one failed launch does not keep the following notes from
        // opening. The sound and the signal come after launch() and are left out when it throws.
        try {
            const QString myUid = m_signedInUid ? m_signedInUid() : QString();
            m_launcher.launch(
                data::noteJson(doc.id(), doc.path(), fields, data::NoteJsonProducer::Popup, myUid));
            if (m_switches)
                m_switches->playSound();
            Q_EMIT launched(doc.id());
        } catch (...) {
            qDebug().noquote() << QStringLiteral("❌ note popup error: ")
                    + failureText(std::current_exception());
        }
        if (generation != m_generation)
            return; // stopped by a slot of `launched`
    }
    Q_UNUSED(uid);
    // Emitted after every snapshot that was gone through to its end, including an empty one.
    Q_EMIT listening();
}

} // namespace quillmere::app::alerts
