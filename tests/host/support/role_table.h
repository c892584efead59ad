/*
 * Pairs command-line arguments with the window they must produce, so one list can drive several
 * tests. A reader starts a process or runs the role logic for each row's arguments, then compares
 * the result with the rest of that row. The expected values describe the window as created, before
 * a root view has drawn anything. Several rows share one identity class, so a class alone does not
 * tell which kind of window was found; the role narrows it down.
 */
#pragma once

// The window table as the program's users see it: which arguments give which window. Read by the role
// logic test and, against started processes, by the window test.

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

namespace quillmere::host::testing {

// The name serves as the trace label when a row fails; the arguments exclude the program path.
struct RoleRow {
    const char *name;
    QStringList arguments;
    // Size at creation, which can differ from the size once shown: the image window is created at
    // 575x875 but appears at 900x700.
    QSize size;
    QString title;
    QString identityClass;
    QString role;
    // True when the window is mapped without waiting for a root view.
    bool shownAtCreation;
};

// The first argument must match exactly, so "Chat_Window" falls back to the main window.
inline QList<RoleRow> roleRows()
{
    const QString main = QStringLiteral("QuillMereMainClass");
    return {
        { "no arguments", {}, { 575, 875 }, "퀼미어!", main, "main", false },
        { "main", { "main" }, { 575, 875 }, "퀼미어!", main, "main", false },
        { "unknown word", { "settings" }, { 575, 875 }, "퀼미어!", main, "main", false },
        { "empty first argument", { "" }, { 575, 875 }, "퀼미어!", main, "main", false },
        { "image window",
          { "image_window", "https://example.invalid/a.png" },
          { 575, 875 },
          "퀼미어!",
          main,
          "image_window",
          false },
        { "chat with room and title",
          { "chat_window", "room-1", "개발팀", "token" },
          { 490, 770 },
          "퀼미어!_개발팀",
          "QuillMereChatClass_room-1",
          "chat_window",
          false },
        { "chat with a korean room id and a title that is a Qt option",
          { "chat_window", "방_한글", "-platform" },
          { 490, 770 },
          "퀼미어!_-platform",
          "QuillMereChatClass_방_한글",
          "chat_window",
          false },
        { "chat with only a room id keeps both defaults",
          { "chat_window", "room-2" },
          { 490, 770 },
          "퀼미어!_퀼미어",
          "QuillMereChatClass_main",
          "chat_window",
          false },
        { "chat with no fields",
          { "chat_window" },
          { 490, 770 },
          "퀼미어!_퀼미어",
          "QuillMereChatClass_main",
          "chat_window",
          false },
        { "chat in other letter case is the main window",
          { "Chat_Window", "room-3", "t" },
          { 575, 875 },
          "퀼미어!",
          main,
          "main",
          false },
        { "note composer",
          { "note_window", "me|||you", "친구" },
          { 700, 550 },
          "퀼미어! 쪽지",
          "QuillMereNoteClass",
          "note_window",
          true },
        { "note detail",
          { "note_detail_window", "received", "center", "{}" },
          { 700, 550 },
          "퀼미어! 쪽지알림",
          main,
          "note_detail_window",
          false },
    };
}

} // namespace quillmere::host::testing
