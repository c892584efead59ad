/*
 * Runs a table of command lines through parseWindowLaunch and compares each result with the launch
 * it should give. The small builders fill an Expected per role, so a table row states just what
 * its arguments change. One loop feeds the rows in under a shared LaunchEnvironment, whose
 * signed-in uid stands in where a note names no sender. A second test gives the environment a
 * reader of its own and checks that a note handed over as "@path" is fetched through it.
 */
#include "app/core/window_roles.h"

#include <gtest/gtest.h>

using namespace quillmere::app;

namespace {

// The defaults describe a main window, so a builder sets just the fields of its own role. The
// detail fields already hold what a detail window gets without arguments: kind "received", the
// note centred and not sent.
struct Expected {
    WindowRole role = WindowRole::Main;
    QString diagnosticsRole = QStringLiteral("main");
    ChatWindowArgs chat;
    QString imageUrl;
    NoteWindowArgs note;
    QString kind = QStringLiteral("received");
    QVariantMap detailNote { { QStringLiteral("_popupPosition"), QStringLiteral("center") } };
    bool isSent = false;
};

struct Case {
    const char *name;
    QStringList args;
    Expected expected;
};

// The role stays Main whatever word is passed; an unknown word such as "settings" shows up in the
// diagnostics role alone.
Expected mainRole(const QString &diagnostics = QStringLiteral("main"))
{
    Expected e;
    e.diagnosticsRole = diagnostics;
    return e;
}

Expected chat(const QString &room, const QString &title, const QString &uid)
{
    Expected e;
    e.role = WindowRole::ChatWindow;
    e.diagnosticsRole = QStringLiteral("chat_window");
    e.chat = { room, title, uid };
    return e;
}

Expected image(const QString &url)
{
    Expected e;
    e.role = WindowRole::ImageWindow;
    e.diagnosticsRole = QStringLiteral("image_window");
    e.imageUrl = url;
    return e;
}

Expected note(const QString &sender, const QStringList &uids, const QStringList &names)
{
    Expected e;
    e.role = WindowRole::NoteWindow;
    e.diagnosticsRole = QStringLiteral("note_window");
    e.note = { sender, uids, names };
    return e;
}

Expected detail(const QString &kind, const QVariantMap &note, bool isSent)
{
    Expected e;
    e.role = WindowRole::NoteDetailWindow;
    e.diagnosticsRole = QStringLiteral("note_detail_window");
    e.kind = kind;
    e.detailNote = note;
    e.isSent = isSent;
    return e;
}

// Takes the note by value and inserts the position last, so a position the note brings along is
// overwritten, as the parser is expected to do.
QVariantMap at(const QString &position, QVariantMap note = {})
{
    note.insert(QStringLiteral("_popupPosition"), position);
    return note;
}

// The sender expected wherever the arguments leave it empty or blank. The table test sets the same
// value as the environment's signed-in uid, and the two must stay equal.
const QString me = QStringLiteral("me-uid");

} // namespace

TEST(WindowRoles, ArgumentsOfEveryRole)
{
    // For notes the count of arguments, the role word included, picks the reading. With three,
    // "a|||b,c" splits into sender "a" and one receiver text "b,c", whose comma is kept. With
    // four, the sender has its own place, so "a|||b" stays whole as receiver text.
    const QList<Case> cases = {
        { "no arguments", {}, mainRole() },
        { "main", { "main" }, mainRole() },
        { "an unknown word starts the main role but is the logged role",
          { "settings" },
          mainRole("settings") },
        { "roles are case-sensitive", { "Chat_window", "r" }, mainRole("Chat_window") },
        { "chat window alone", { "chat_window" }, chat("", "대화방", "") },
        { "chat window in full, extra ignored",
          { "chat_window", "r1", "개발팀 \"A\"", "u1", "x" },
          chat("r1", "개발팀 \"A\"", "u1") },
        { "an empty title given stays empty", { "chat_window", "dm_a_b", "" }, chat("dm_a_b", "", "") },
        { "image window alone", { "image_window" }, image("") },
        { "image window",
          { "image_window", "http://127.0.0.1:9400/v0/b/x/o/a%20b.png?alt=media" },
          image("http://127.0.0.1:9400/v0/b/x/o/a%20b.png?alt=media") },
        { "note: sender and receivers in one",
          { "note_window", "a|||b,c", "Kim" },
          note("a", { "b,c" }, { "Kim" }) },
        { "note: two empty arguments", { "note_window", "", "" }, note(me, {}, {}) },
        { "note: without a separator the argument is sender and receiver text",
          { "note_window", "x", "Kim" },
          note("x", { "x" }, { "Kim" }) },
        { "note: empty sender before the separator",
          { "note_window", "|||b", "Kim, Lee" },
          note(me, { "b" }, { "Kim, Lee" }) },
        { "note: four arguments, sender trimmed",
          { "note_window", " s ", "b", "Kim" },
          note("s", { "b" }, { "Kim" }) },
        { "note: four arguments, blank sender",
          { "note_window", "  ", "a|||b", "" },
          note(me, { "a|||b" }, {}) },
        { "note: alone", { "note_window" }, note(me, {}, {}) },
        { "note: five arguments count as none", { "note_window", "a", "b", "c", "d" }, note(me, {}, {}) },
        { "detail: alone", { "note_detail_window" }, detail("received", at("center"), false) },
        { "detail: text that is not JSON keeps the position",
          { "note_detail_window", "popup", "topRight", "{nope" },
          detail("popup", at("topRight"), false) },
        { "detail: JSON alone is centred",
          { "note_detail_window", "sent", R"({"a":1})" },
          detail("sent", at("center", { { "a", 1 } }), true) },
        { "detail: position and note",
          { "note_detail_window", "popup", "bottomLeft", R"({"docId":"n1","content":"안녕"})" },
          detail("popup", at("bottomLeft", { { "docId", "n1" }, { "content", "안녕" } }), false) },
        { "detail: JSON that is not an object",
          { "note_detail_window", "received", "bottomLeft", "[1,2]" },
          detail("received", at("bottomLeft"), false) },
        { "detail: the position key of the note is replaced",
          { "note_detail_window", "received", R"({"_popupPosition":"topLeft"})" },
          detail("received", at("center"), false) },
        { "detail: kind only", { "note_detail_window", "sent" }, detail("sent", at("center"), true) },
    };
    LaunchEnvironment env;
    env.signedInUid = me;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WindowLaunch got = parseWindowLaunch(c.args, env);
        const Expected &e = c.expected;
        EXPECT_EQ(got.role, e.role);
        EXPECT_EQ(got.diagnosticsRole, e.diagnosticsRole);
        EXPECT_EQ(got.chat.roomId, e.chat.roomId);
        EXPECT_EQ(got.chat.title, e.chat.title);
        EXPECT_EQ(got.chat.uid, e.chat.uid);
        EXPECT_EQ(got.imageUrl, e.imageUrl);
        // The chat and image fields are compared for each row, so other roles must leave them at
        // their defaults. The note and detail fields are compared for their own role alone, and
        // the table says nothing about them elsewhere.
        if (e.role == WindowRole::NoteWindow) {
            EXPECT_EQ(got.note.senderUid, e.note.senderUid);
            EXPECT_EQ(got.note.receiverUids, e.note.receiverUids);
            EXPECT_EQ(got.note.receiverNames, e.note.receiverNames);
        }
        if (e.role == WindowRole::NoteDetailWindow) {
            EXPECT_EQ(got.noteDetail.kind, e.kind);
            EXPECT_EQ(got.noteDetail.note, e.detailNote);
            EXPECT_EQ(got.noteDetail.isSent, e.isSent);
        }
    }
}

TEST(WindowRoles, NoteFileHandOverGoesThroughTheReader)
{
    QStringList asked;
    LaunchEnvironment env;
    // Records each path before answering, so a refused path is logged too. An empty optional is
    // the refusal.
    env.takeHandOver = [&](const QString &path) -> std::optional<QByteArray> {
        asked << path;
        if (path == QStringLiteral("/run/ok.json"))
            return QByteArray(R"({"docId":"n2"})");
        return std::nullopt;
    };
    const auto ok = parseWindowLaunch({ "note_detail_window", "popup", "topLeft", "@/run/ok.json" }, env);
    EXPECT_EQ(ok.noteDetail.note, at("topLeft", { { "docId", "n2" } }));
    // A refused hand-over leaves a note with nothing but its position, here "center" because the
    // arguments name none.
    const auto refused = parseWindowLaunch({ "note_detail_window", "received", "@/etc/passwd" }, env);
    EXPECT_EQ(refused.noteDetail.note, at("center"));
    // The exact list shows that the "@" is stripped and that each path is asked for once, in
    // order.
    EXPECT_EQ(asked, (QStringList { "/run/ok.json", "/etc/passwd" }));
}
