/*
 * Checks that the argument lists built by the channel functions for chat, image, note and note
 * detail windows come back from parseWindowLaunch with the same values. A table pairs each list,
 * some cut short or given another role word, with the launch it must parse to. One loop parses
 * every row against the same environment and compares the role, the logged role word and the
 * fields that belong to that role.
 */
#include "app/core/window_roles.h"
#include "channel/launch_contract.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;

namespace {

// Drops arguments from the end, as a list that was passed on incomplete would look. The list is
// taken by value, so the caller's stays whole, and the count may exceed its size: the loop stops
// at an empty list.
QStringList without(QStringList list, int trailing)
{
    while (trailing-- > 0 && !list.isEmpty())
        list.removeLast();
    return list;
}

// Swaps the first argument, which is the role word, and leaves the rest in place. The list must
// not be empty, since index 0 is written directly.
QStringList withRoleWord(QStringList list, const QString &word)
{
    list[0] = word;
    return list;
}

} // namespace

// The lists the host builds, read back as the started process reads them.
TEST(LaunchContract, WhatTheHostBuildsTheApplicationReadsBack)
{
    // The escaped slashes (%2F), the & and the second = in token=a=b would each show a parser that
    // decodes the URL or splits it at such signs.
    const QString url
        = QStringLiteral("http://127.0.0.1:9400/v0/b/x/o/chat_images%2Fr1%2F1.png?alt=media&token=a=b");
    // Rows fill the fields in this order and may stop early; what they leave out keeps its
    // default. So the shortened "sent" detail row expects a note holding only the center position.
    struct Case {
        const char *name;
        QStringList arguments;
        WindowRole role;
        QString roleWord;
        ChatWindowArgs chat;
        QString imageUrl;
        NoteWindowArgs note;
        QString detailKind = QStringLiteral("received");
        QVariantMap detailNote { { QStringLiteral("_popupPosition"), QStringLiteral("center") } };
    };
    // Commas do not split a note's receivers: "me|||a,b,c" gives the sender me and one receiver
    // uid, "a,b,c". Role words match by exact case, so "Chat_Window" falls to the main window.
    const QList<Case> cases = {
        { "chat title that looks like an option",
          channel::chatWindowArguments(QStringLiteral("r1"), QStringLiteral("-platform"),
                                       QStringLiteral("u1")),
          WindowRole::ChatWindow,
          QStringLiteral("chat_window"),
          { QStringLiteral("r1"), QStringLiteral("-platform"), QStringLiteral("u1") } },
        { "chat title holding = and a Korean room id",
          channel::chatWindowArguments(QStringLiteral("방_한글"), QStringLiteral("a=b --x=1"),
                                       QStringLiteral("u1")),
          WindowRole::ChatWindow,
          QStringLiteral("chat_window"),
          { QStringLiteral("방_한글"), QStringLiteral("a=b --x=1"), QStringLiteral("u1") } },
        { "chat without its uid",
          without(channel::chatWindowArguments(QStringLiteral("dm_a_b"), QStringLiteral("t"),
                                               QStringLiteral("u")),
                  1),
          WindowRole::ChatWindow,
          QStringLiteral("chat_window"),
          { QStringLiteral("dm_a_b"), QStringLiteral("t"), QString() } },
        { "chat without title and uid",
          without(
              channel::chatWindowArguments(QStringLiteral("r2"), QStringLiteral("t"), QStringLiteral("u")),
              2),
          WindowRole::ChatWindow,
          QStringLiteral("chat_window"),
          { QStringLiteral("r2"), QStringLiteral("대화방"), QString() } },
        { "image URL with a query",
          channel::imageWindowArguments(url),
          WindowRole::ImageWindow,
          QStringLiteral("image_window"),
          {},
          url },
        { "note to several receivers with several names",
          channel::noteWindowArguments(QStringLiteral("me|||a,b,c"), QStringLiteral("가나, 다라, -e")),
          WindowRole::NoteWindow,
          QStringLiteral("note_window"),
          {},
          {},
          { QStringLiteral("me"), { QStringLiteral("a,b,c") }, { QStringLiteral("가나, 다라, -e") } } },
        { "note without its names counts as no fields",
          without(channel::noteWindowArguments(QStringLiteral("me|||a"), QStringLiteral("가")), 1),
          WindowRole::NoteWindow,
          QStringLiteral("note_window"),
          {},
          {},
          { QStringLiteral("signed-in"), {}, {} } },
        { "note detail with its position",
          channel::noteDetailWindowArguments(QStringLiteral("popup"), QStringLiteral("topRight"),
                                             QStringLiteral(R"({"docId":"n1","content":"-a=b"})")),
          WindowRole::NoteDetailWindow,
          QStringLiteral("note_detail_window"),
          {},
          {},
          {},
          QStringLiteral("popup"),
          { { QStringLiteral("docId"), QStringLiteral("n1") },
            { QStringLiteral("content"), QStringLiteral("-a=b") },
            { QStringLiteral("_popupPosition"), QStringLiteral("topRight") } } },
        { "note detail without position and note",
          without(channel::noteDetailWindowArguments(QStringLiteral("sent"), QStringLiteral("topRight"),
                                                     QStringLiteral("{}")),
                  2),
          WindowRole::NoteDetailWindow,
          QStringLiteral("note_detail_window"),
          {},
          {},
          {},
          QStringLiteral("sent") },
        { "an unknown role word is the main window, logged as given",
          withRoleWord(
              channel::chatWindowArguments(QStringLiteral("r1"), QStringLiteral("t"), QStringLiteral("u")),
              QStringLiteral("Chat_Window")),
          WindowRole::Main, QStringLiteral("Chat_Window") },
        { "no arguments at all", {}, WindowRole::Main, QStringLiteral("main") },
    };
    // This uid becomes the sender when a note's fields are incomplete. A chat without its uid does
    // not take it: those rows expect an empty uid.
    LaunchEnvironment env;
    env.signedInUid = QStringLiteral("signed-in");
    for (const Case &c : cases) {
        // The expectations below do not stop the loop, so a failure needs the row's name to be
        // traced to it.
        SCOPED_TRACE(c.name);
        const WindowLaunch got = parseWindowLaunch(c.arguments, env);
        EXPECT_EQ(got.role, c.role);
        EXPECT_EQ(got.diagnosticsRole, c.roleWord);
        if (c.role == WindowRole::ChatWindow) {
            EXPECT_EQ(got.chat.roomId, c.chat.roomId);
            EXPECT_EQ(got.chat.title, c.chat.title);
            EXPECT_EQ(got.chat.uid, c.chat.uid);
        }
        // Compared for every role, so a launch other than an image window must leave the URL
        // empty.
        EXPECT_EQ(got.imageUrl, c.imageUrl);
        if (c.role == WindowRole::NoteWindow) {
            EXPECT_EQ(got.note.senderUid, c.note.senderUid);
            EXPECT_EQ(got.note.receiverUids, c.note.receiverUids);
            EXPECT_EQ(got.note.receiverNames, c.note.receiverNames);
        }
        if (c.role == WindowRole::NoteDetailWindow) {
            EXPECT_EQ(got.noteDetail.kind, c.detailKind);
            // The whole map is compared, so an extra key fails as well as a missing one; the
            // position travels as its own argument but is expected inside the note as
            // _popupPosition.
            EXPECT_EQ(got.noteDetail.note, c.detailNote);
        }
    }
}
