/*
 * Exercises PresenceTransaction against a test server that speaks Firestore's REST dialect,
 * checking both the stored result and the exact requests sent. An action reads one document,
 * stages at most one write on it, and returns; the write then goes out bound to the update time
 * that the read saw. When that binding fails because the document changed, the whole action runs
 * again after a short wait, so actions here count their attempts in variables captured by
 * reference. The tests interfere by changing the server directly from inside an action, between
 * its read and its write. Each expects an exact failure text, with the empty string standing for
 * success.
 */
#include "presence_fixture.h"

using namespace quillmere::testing;

namespace {

// The same document that makeRoom creates for the id "r1", so tests can set it up with either
// makeRoom or server.put.
const QString kRoom = QStringLiteral("chatRooms/r1");

// Gives each test one device for alice, a way to run an action to its failure text, and a filtered
// view of that device's traffic. Changes made through server bypass the device, so they leave no
// trace in sent() and can play the part of another writer.
class TransactionTest : public PresenceTest {
protected:
    void SetUp() override
    {
        // The transaction's mechanics are driven on made-up room contents that no user of the
        // application could write (members other than the writer, deletes, reserved names); the real
        // presence writes run under the access rules in service_test.cpp.
        server.writeIni(false);
        // The server's ini is written before the base SetUp runs, so this order has to stay.
        PresenceTest::SetUp();
        me = &device(QStringLiteral("alice"));
        // Drops whatever the device sent while it was being created, so that the request lists
        // compared below start with the test's own traffic.
        me->network.requests.clear();
    }

    // Runs action in a transaction and returns the failure text ("" on success).
    QString run(PresenceTransaction::Action action)
    {
        // Takes the action by value and moves it on, so a caller may pass a temporary lambda or a
        // copy of a stored action.
        return failureOf(PresenceTransaction::run(me->cloud(), std::move(action)));
    }

    // The document requests sent, without the account's own.
    QStringList sent() const
    {
        // Built afresh from the log on each call, in sending order. Tests rely on that order:
        // index 0 is the read and index 1 the write.
        QStringList out;
        for (const QString &r : me->network.requests) {
            // Sign-in and token requests can come at moments that the transaction does not
            // control, so counting them would make exact comparisons depend on the account's
            // state.
            if (!r.contains(QLatin1String("accounts:")) && !r.contains(QLatin1String("/token")))
                out << r;
        }
        return out;
    }

    // Null until SetUp has run. It points at the object that device() returned by reference and
    // does not own it.
    Device *me = nullptr;
};

} // namespace

// Pins the basic exchange: one GET, then one PATCH that carries the read's update time and a mask
// of just the fields named in the update.
TEST_F(TransactionTest, ReadThenOneConditionalWrite)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") },
             { { QStringLiteral("maxMembers"), qint64(10) } });
    // Taken before the run, because the write itself moves the update time and the expected PATCH
    // must show the old one.
    const QString before = server.updateTime(kRoom);
    const QVariantMap devices { { QStringLiteral("d1"),
                                  QVariantMap { { QStringLiteral("uid"), QStringLiteral("u1") } } } };
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  const PresenceSnapshot s = co_await t.get(kRoom);
                  // Checks inside an action use EXPECT, since ASSERT expands to a plain return,
                  // which a coroutine may not contain.
                  EXPECT_TRUE(s.exists());
                  EXPECT_EQ(s.data().value(QStringLiteral("maxMembers")), QVariant::fromValue(qint64(10)));
                  // The update only stages the write, so there is nothing to await; the PATCH
                  // follows once the action has returned.
                  t.update(kRoom,
                           { { QStringLiteral("presenceVersion"), qint64(1) },
                             { QStringLiteral("presenceDevices"), devices } });
              }),
              QString());
    // The mask paths come in the order the fields were given, presenceVersion before
    // presenceDevices, not sorted by name.
    EXPECT_EQ(sent(),
              QStringList({ QStringLiteral("GET chatRooms/r1"),
                            QStringLiteral("PATCH chatRooms/r1?currentDocument.updateTime=%1"
                                           "&updateMask.fieldPaths=presenceVersion"
                                           "&updateMask.fieldPaths=presenceDevices")
                                .arg(before) }));
    const auto stored = server.fields(kRoom);
    // The optional is dereferenced next, so the test stops here if the room is gone.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("presenceDevices")), QVariant(devices));
    EXPECT_EQ(stored->value(QStringLiteral("maxMembers")), QVariant::fromValue(qint64(10)))
        << "unmasked fields stay";
}

// A field in the mask is replaced whole: nested keys that the write leaves out are gone.
TEST_F(TransactionTest, MaskedMapIsReplacedWhole)
{
    server.put(kRoom,
               { { QStringLiteral("presenceDevices"),
                   QVariantMap { { QStringLiteral("old1"), QStringLiteral("x") },
                                 { QStringLiteral("old2"), QStringLiteral("y") } } },
                 { QStringLiteral("name"), QStringLiteral("kept") } });
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  co_await t.get(kRoom);
                  t.update(kRoom,
                           { { QStringLiteral("presenceDevices"),
                               QVariantMap { { QStringLiteral("new"), QStringLiteral("z") } } } });
              }),
              QString());
    // An ASSERT, because the next line indexes the second request.
    ASSERT_EQ(sent().size(), 2);
    // One path for the whole map, not one for each nested key. That is why old1 and old2 disappear
    // while name, which is outside the mask, stays.
    EXPECT_EQ(sent()[1].count(QLatin1String("updateMask.fieldPaths=")), 1);
    const auto stored = server.fields(kRoom);
    EXPECT_EQ(stored->value(QStringLiteral("presenceDevices")).toMap().keys(),
              QStringList { QStringLiteral("new") });
    EXPECT_EQ(stored->value(QStringLiteral("name")), QVariant(QStringLiteral("kept")));
}

// References, geo points and bytes nested in a rewritten map come back exactly as they were stored.
TEST_F(TransactionTest, RawValuesSurviveARewrite)
{
    // Written in the wire's typed JSON so that the final comparison covers the value types as well
    // as the values. A reference that came back as a plain string would fail it.
    const QJsonObject device = QJsonDocument::fromJson(R"({"mapValue":{"fields":{
        "uid":{"stringValue":"u1"},
        "home":{"referenceValue":"projects/test-project/databases/(default)/documents/users/u1"},
        "where":{"geoPointValue":{"latitude":37.5,"longitude":127.25}},
        "blob":{"bytesValue":"AAEC/w=="}}}})")
                                   .object();
    server.putRaw(
        kRoom,
        { { QStringLiteral("presenceDevices"),
            QJsonObject { { QStringLiteral("mapValue"),
                            QJsonObject { { QStringLiteral("fields"),
                                            QJsonObject { { QStringLiteral("d0"), device } } } } } } } });
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  const PresenceSnapshot s = co_await t.get(kRoom);
                  // The map is read, extended and written back whole, so d0 passes through
                  // decoding and encoding although the action never touches it.
                  QVariantMap devices = s.data().value(QStringLiteral("presenceDevices")).toMap();
                  devices.insert(QStringLiteral("d1"),
                                 QVariantMap { { QStringLiteral("uid"), QStringLiteral("u2") } });
                  t.update(kRoom, { { QStringLiteral("presenceDevices"), devices } });
              }),
              QString());
    const QJsonObject stored = server.raw(kRoom)
                                   .value(QLatin1String("fields"))
                                   .toObject()
                                   .value(QLatin1String("presenceDevices"))
                                   .toObject()
                                   .value(QLatin1String("mapValue"))
                                   .toObject()
                                   .value(QLatin1String("fields"))
                                   .toObject();
    // Compares the raw JSON on the server rather than decoded fields, which could look equal even
    // if a type had changed.
    EXPECT_EQ(stored.value(QLatin1String("d0")).toObject(), device);
    EXPECT_TRUE(stored.contains(QLatin1String("d1")));
}

// An action that stages nothing ends the run successfully without a commit request, and the room's
// update time does not move.
TEST_F(TransactionTest, ReadOnlyAttemptSendsOneGetAndNoWrite)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    const QString before = server.updateTime(kRoom);
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> { co_await t.get(kRoom); }), QString());
    EXPECT_EQ(sent(), QStringList { QStringLiteral("GET chatRooms/r1") });
    EXPECT_EQ(server.updateTime(kRoom), before);
}

// The waits between attempts: random, each within 100, 200, 300, 400 ms, and not all at their bound.
void expectJitteredBackoff(const QList<int> &sleeps, qsizetype count)
{
    // This ASSERT leaves only the helper, not the calling test, but it keeps the loop from judging
    // a list of the wrong length.
    ASSERT_EQ(sleeps.size(), count);
    bool belowBound = false;
    for (qsizetype i = 0; i < sleeps.size(); ++i) {
        EXPECT_GE(sleeps[i], 0);
        EXPECT_LE(sleeps[i], (i + 1) * 100) << "wait " << i;
        // One wait below its bound is enough. For four waits, 100, 200, 300, 400 fails, while 100,
        // 200, 300, 399 passes.
        belowBound = belowBound || sleeps[i] < (i + 1) * 100;
    }
    // A single wait may fall exactly on its bound by chance, so it proves nothing about jitter.
    if (count > 1) {
        EXPECT_TRUE(belowBound) << "the waits are not jittered";
    }
}

// Another writer changes the document between every read and write: five attempts, with jittered waits
// of at most 100–400 ms between them, then the fifth attempt's failure itself.
TEST_F(TransactionTest, ConflictOnEveryAttemptBacksOffAndFails)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    // Lives outside the action, because the action starts afresh on each attempt and a local would
    // begin at zero again.
    int attempts = 0;
    const QString failure = run([&](RestTransaction &t) -> QCoro::Task<void> {
        co_await t.get(kRoom);
        ++attempts;
        // Changes the room after the read, so the update time that the staged write carries is
        // already stale when it is sent.
        server.put(kRoom, { { QStringLiteral("name"), QStringLiteral("other %1").arg(attempts) } });
        t.update(kRoom, { { QStringLiteral("name"), QStringLiteral("mine") } });
    });
    EXPECT_EQ(failure, QStringLiteral("Presence transaction failed: FAILED_PRECONDITION (400)"));
    EXPECT_EQ(attempts, 5);
    // Five attempts have four gaps between them; no wait follows the last failure.
    expectJitteredBackoff(me->clock.sleeps, 4);
    // The fifth interfering write is the last thing stored: "mine" never got through, and no sixth
    // attempt ran.
    EXPECT_EQ(server.fields(kRoom)->value(QStringLiteral("name")), QVariant(QStringLiteral("other 5")));
}

// A retry has to read again rather than resend the old write. The final name is built from the
// value read last, so a resent write would show up as "r1+mine" or "other 1+mine".
TEST_F(TransactionTest, ConflictThenSuccessRepeatsTheWholeAction)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    QStringList seen;
    EXPECT_EQ(
        run([&](RestTransaction &t) -> QCoro::Task<void> {
            const PresenceSnapshot s = co_await t.get(kRoom);
            seen << s.data().value(QStringLiteral("name")).toString();
            // The size already includes this attempt's read, so attempts one and two are disturbed
            // and the third is not. The reads give r1, other 1 and other 2, and the third attempt
            // writes "other 2+mine".
            if (seen.size() <= 2)
                server.put(kRoom,
                           { { QStringLiteral("name"), QStringLiteral("other %1").arg(seen.size()) } });
            // The explicit QString gives the QVariant a concrete type even where QStringBuilder
            // makes the + yield an expression object.
            t.update(kRoom, { { QStringLiteral("name"), QString(seen.last() + QStringLiteral("+mine")) } });
        }),
        QString());
    EXPECT_EQ(seen,
              QStringList({ QStringLiteral("r1"), QStringLiteral("other 1"), QStringLiteral("other 2") }));
    expectJitteredBackoff(me->clock.sleeps, 2);
    EXPECT_EQ(server.fields(kRoom)->value(QStringLiteral("name")), QVariant(QStringLiteral("other 2+mine")));
}

// An entry write names only its entry: another writer's change between the read and the write costs no
// retry and survives, and the list changes apply to the list as the server holds it.
TEST_F(TransactionTest, EntryWritesCommuteWithOtherWriters)
{
    // The key starts with a digit, which an unquoted Firestore field path does not allow. It is 4
    // + 36 = 40 characters long.
    const QString device = QStringLiteral("0f3a") + QString(36, u'b'); // a key that must be quoted in a path
    server.put(kRoom,
               { { QStringLiteral("members"), QStringList { QStringLiteral("u1") } },
                 { QStringLiteral("presenceDevices"),
                   QVariantMap { { QStringLiteral("d0"),
                                   QVariantMap { { QStringLiteral("uid"), QStringLiteral("u1") } } } } } });
    const QVariantMap mine { { QStringLiteral("uid"), QStringLiteral("u2") } };
    const QVariantMap theirs { { QStringLiteral("uid"), QStringLiteral("u1") },
                               { QStringLiteral("n"), qint64(2) } };
    EXPECT_EQ(
        run([&](RestTransaction &t) -> QCoro::Task<void> {
            co_await t.get(kRoom);
            EXPECT_TRUE(t.entryWritesAllowed());
            // The other writer adds member u3 and rewrites d0. Both changes must still be there
            // after this run's write, though the action read the room before them.
            server.put(
                kRoom,
                { { QStringLiteral("members"), QStringList { QStringLiteral("u1"), QStringLiteral("u3") } },
                  { QStringLiteral("presenceDevices"), QVariantMap { { QStringLiteral("d0"), theirs } } } });
            // The parts are, in order: the map field, the key in it, the entry's value, plain
            // fields to set, values to add to lists, and values to take out of lists.
            t.updateEntry(kRoom,
                          EntryWrite { QStringLiteral("presenceDevices"),
                                       device,
                                       QVariant(mine),
                                       { { QStringLiteral("presenceVersion"), qint64(1) } },
                                       { { QStringLiteral("members"),
                                           { QStringLiteral("u2"), QStringLiteral("u1") } } },
                                       {} });
        }),
        QString());
    EXPECT_TRUE(me->clock.sleeps.isEmpty()) << "no conflict, no retry";
    // An entry write goes out as a commit request, not as a PATCH on the document.
    EXPECT_EQ(sent(), QStringList({ QStringLiteral("GET chatRooms/r1"), QStringLiteral("POST :commit") }));
    auto stored = server.fields(kRoom);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value(QStringLiteral("presenceDevices")),
              QVariant(QVariantMap { { QStringLiteral("d0"), theirs }, { device, mine } }));
    // Adding u2 and u1 to the server's current u1, u3 gives u1, u3, u2: u1 is already there and is
    // not doubled, and u2 goes to the end.
    EXPECT_EQ(stored->value(QStringLiteral("members")).toStringList(),
              QStringList({ QStringLiteral("u1"), QStringLiteral("u3"), QStringLiteral("u2") }));
    EXPECT_EQ(stored->value(QStringLiteral("presenceVersion")), QVariant::fromValue(qint64(1)));

    // The entry goes and its user with it; the other entry and member stay.
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  co_await t.get(kRoom);
                  // With nullopt as the value, the write deletes the key instead of setting it.
                  // The third list takes u2 out of members and leaves u1 and u3 in place.
                  t.updateEntry(kRoom,
                                EntryWrite { QStringLiteral("presenceDevices"),
                                             device,
                                             std::nullopt,
                                             {},
                                             {},
                                             { { QStringLiteral("members"), { QStringLiteral("u2") } } } });
              }),
              QString());
    stored = server.fields(kRoom);
    EXPECT_EQ(stored->value(QStringLiteral("presenceDevices")),
              QVariant(QVariantMap { { QStringLiteral("d0"), theirs } }));
    EXPECT_EQ(stored->value(QStringLiteral("members")).toStringList(),
              QStringList({ QStringLiteral("u1"), QStringLiteral("u3") }));

    // A room deleted after the read is never recreated by an entry write: the next attempt reads it gone.
    QList<bool> existed;
    // The first attempt reads the room, deletes it and fails to write. The second reads it as gone
    // and returns without staging anything, which counts as success, hence the empty failure text.
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  const PresenceSnapshot s = co_await t.get(kRoom);
                  existed << s.exists();
                  if (!s.exists())
                      co_return;
                  server.remove(kRoom);
                  t.updateEntry(
                      kRoom,
                      EntryWrite { QStringLiteral("presenceDevices"), device, QVariant(mine), {}, {}, {} });
              }),
              QString());
    EXPECT_EQ(existed, QList<bool>({ true, false }));
    EXPECT_FALSE(server.fields(kRoom));
}

// A document deleted between attempts: the next attempt reads it missing and the action decides.
TEST_F(TransactionTest, DocumentDeletedBetweenAttempts)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    QList<bool> existed;
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  const PresenceSnapshot s = co_await t.get(kRoom);
                  existed << s.exists();
                  if (!s.exists())
                      co_return;
                  // The plain update's counterpart to the entry write on a deleted room: the stale
                  // update time makes the PATCH fail instead of creating the document anew.
                  server.remove(kRoom);
                  t.update(kRoom, { { QStringLiteral("name"), QStringLiteral("mine") } });
              }),
              QString());
    EXPECT_EQ(existed, QList<bool>({ true, false }));
    EXPECT_FALSE(server.fields(kRoom)) << "no write recreated the room";
}

// Not-found answers: a missing document is a snapshot without data; a write staged on it fails at once,
// and so does an answer without an update time. No write ever goes out without the read's update time.
TEST_F(TransactionTest, MissingDocumentsAndMissingUpdateTimesRefuseWrites)
{
    // Puts a document into the collection that the second case reads, so the last check can show
    // that the refused write left it alone.
    server.put(QStringLiteral("chatRooms/other"), { { QStringLiteral("name"), QStringLiteral("x") } });
    struct Case {
        const char *name;
        QString path;
        const char *failure;
    };
    const Case cases[] = {
        { "missing document", QStringLiteral("chatRooms/gone"), "Presence document does not exist" },
        // A collection answers with a list, which has no update time.
        { "answer without updateTime", QStringLiteral("chatRooms"),
          "Presence document updateTime missing; refusing unconditional write" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The device is shared by both cases, so the log is cleared for each one; otherwise the
        // second would also see the first one's GET.
        me->network.requests.clear();
        bool sawMissing = false;
        EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                      const PresenceSnapshot s = co_await t.get(c.path);
                      sawMissing = !s.exists();
                      t.update(c.path, { { QStringLiteral("name"), QStringLiteral("mine") } });
                  }),
                  QString::fromLatin1(c.failure));
        // The refusal happens on the client, before anything is sent. It is also final, because a
        // second GET would show up here.
        EXPECT_EQ(sent(), QStringList { QStringLiteral("GET ") + c.path })
            << "one read, not retried, no write";
    }
    EXPECT_FALSE(server.fields(QStringLiteral("chatRooms/gone")));
    EXPECT_EQ(server.fields(QStringLiteral("chatRooms/other"))->value(QStringLiteral("name")),
              QVariant(QStringLiteral("x")));
}

// Each case breaks the rule of one document, one read, then at most one write, or stages a value
// that cannot be encoded. All must fail with their own text and without a retry.
TEST_F(TransactionTest, MisuseFailsWithStateErrors)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    makeRoom(QStringLiteral("r2"), { QStringLiteral("u1") });
    const QString r2 = QStringLiteral("chatRooms/r2");
    struct Case {
        const char *name;
        PresenceTransaction::Action action;
        const char *failure;
    };
    // The stored actions capture this and r2 by reference, which works because they are run before
    // this function returns.
    const FieldList name { { QStringLiteral("name"), QStringLiteral("x") } };
    const Case cases[] = {
        { "a second document",
          [&](RestTransaction &t) -> QCoro::Task<void> {
              co_await t.get(kRoom);
              co_await t.get(r2);
          },
          "Presence conditional writes support one document only" },
        { "a write before any read",
          [&](RestTransaction &t) -> QCoro::Task<void> {
              // With no read to await, the co_return that follows is what makes this lambda a
              // coroutine.
              t.update(kRoom, name);
              co_return;
          },
          "Presence requires one read followed by at most one write" },
        { "a write of another document",
          [&](RestTransaction &t) -> QCoro::Task<void> {
              co_await t.get(kRoom);
              t.remove(r2);
          },
          "Presence requires one read followed by at most one write" },
        { "a second write",
          [&](RestTransaction &t) -> QCoro::Task<void> {
              co_await t.get(kRoom);
              t.update(kRoom, name);
              // The second staging call fails the whole action, so the update staged just before
              // it is dropped too; the unchanged update time below shows that.
              t.remove(kRoom);
          },
          "Presence requires one read followed by at most one write" },
        { "a field the codec cannot write",
          [&](RestTransaction &t) -> QCoro::Task<void> {
              co_await t.get(kRoom);
              t.update(kRoom, { { QStringLiteral("name"), QByteArray("x") } });
              // Awaits the commit inside the action, where other tests leave it until the action
              // has returned. The codec's message arrives as it is, without the "Presence
              // transaction failed" prefix that server statuses get.
              co_await t.commit();
          },
          "Unsupported presence field type: QByteArray" },
    };
    // Taken once for all cases, so a write to r1 by any one of them would be noticed at the end.
    const QString before = server.updateTime(kRoom);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.action), QString::fromLatin1(c.failure));
    }
    EXPECT_EQ(server.updateTime(kRoom), before) << "nothing was written";
    EXPECT_TRUE(me->clock.sleeps.isEmpty()) << "none of these is retried";
}

// Statuses outside the conflict set end the run at once with the server's status.
TEST_F(TransactionTest, OtherFailuresAreNotRetried)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  co_await t.get(kRoom);
                  // The server refuses this field name with INVALID_ARGUMENT. Its code is 400, the
                  // same as for the retried FAILED_PRECONDITION, so the choice to retry must rest
                  // on the status name and not on the number.
                  t.update(kRoom, { { QStringLiteral("__reserved__"), true } });
              }),
              QStringLiteral("Presence transaction failed: INVALID_ARGUMENT (400)"));
    // The read and the one refused write.
    EXPECT_EQ(sent().size(), 2);
    EXPECT_TRUE(me->clock.sleeps.isEmpty());
}

// A delete is bound to the read's update time just as an update is, so it cannot remove a version
// of the room that the action has not seen.
TEST_F(TransactionTest, DeleteCarriesThePrecondition)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    const QString before = server.updateTime(kRoom);
    EXPECT_EQ(run([&](RestTransaction &t) -> QCoro::Task<void> {
                  co_await t.get(kRoom);
                  t.remove(kRoom);
              }),
              QString());
    // value(1) yields an empty string when there is no second request, so that case fails as a
    // mismatch instead of indexing past the end.
    EXPECT_EQ(sent().value(1), QStringLiteral("DELETE chatRooms/r1?currentDocument.updateTime=") + before);
    EXPECT_FALSE(server.fields(kRoom));
}

// Signed out, the run fails before the action is even started, so an action with side effects of
// its own would cause none.
TEST_F(TransactionTest, SignInRequiredBeforeAnyRequest)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("u1") });
    me->auth->signOut();
    // Cleared after signing out, so only requests made by the run itself are counted.
    me->network.requests.clear();
    bool ran = false;
    EXPECT_EQ(run([&](RestTransaction &) -> QCoro::Task<void> {
                  ran = true;
                  co_return;
              }),
              QStringLiteral("Sign-in required"));
    EXPECT_FALSE(ran);
    // Looks at the full log rather than sent(), so that a sign-in or token request would count as
    // well.
    EXPECT_TRUE(me->network.requests.isEmpty());
}
