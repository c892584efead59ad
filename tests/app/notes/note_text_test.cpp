// The note-detail window's text rules: the links of the rich text, their places in the shown text with the
// bare addresses, the runs the text is cut into, the anchors' inner HTML as text and the file icons.
#include "app/features/notes/note_text.h"

#include <gtest/gtest.h>

using namespace quillmere::app;

namespace {

// Writes the spans as one line, links as [text -> url] and plain runs in quotes, joined by blanks,
// so a single comparison covers the cuts, their order and the targets. The 🔗 is part of the span's
// text and not added here.
QString spansText(const QList<NoteTextSpan> &spans)
{
    QStringList out;
    for (const NoteTextSpan &s : spans)
        out << (s.isLink() ? QStringLiteral("[%1 -> %2]").arg(s.text, s.url)
                           : QStringLiteral("'%1'").arg(s.text));
    return out.join(u' ');
}

TEST(NoteLinks, AnchorsAndBareAddressesBecomeLinksOnceEach)
{
    // In "A then A", u1 takes the A at 0 and u2 the one at 7; u3 finds no further A, falls back to
    // 0 and is dropped because that place is taken. In "B and B" both anchors share text and
    // address and count as one, so the second B stays plain text.
    const struct {
        const char *label;
        const char *content;
        const char *html;
        const char *spans;
    } cases[] = {
        { "an anchor and a bare address with its full stop", "see A and https://x.io/p.",
          "<p><a href=\"https://a.example\">A</a></p>",
          "'see ' [🔗 A -> https://a.example] ' and ' [🔗 https://x.io/p. -> https://x.io/p.]" },
        { "an anchor whose text is the bare address: one link, the anchor's", "go https://x.io now",
          "<a href='https://x.io/real'>https://x.io</a>",
          "'go ' [🔗 https://x.io -> https://x.io/real] ' now'" },
        { "two anchors of one text link both occurrences; a third falls back to the first and is skipped",
          "A then A", "<a href=\"u1\">A</a><a href=\"u2\">A</a><a href=\"u3\">A</a>",
          "[🔗 A -> u1] ' then ' [🔗 A -> u2]" },
        { "an anchor whose text is not in the content adds nothing", "plain words",
          "<a href=\"https://a\">elsewhere</a>", "'plain words'" },
        { "a scheme in capitals", "open HTTP://X.IO/a", "", "'open ' [🔗 HTTP://X.IO/a -> HTTP://X.IO/a]" },
        { "no links at all", "just text\nand more", "", "'just text\nand more'" },
        { "the placeholder of an empty note", "내용이 없습니다.", "<a href=\"https://a\">x</a>",
          "'내용이 없습니다.'" },
        { "the same anchor twice is one anchor", "B and B", "<a href=\"u\">B</a> <a href=\"u\">B</a>",
          "[🔗 B -> u] ' and B'" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            spansText(noteTextSpans(QString::fromUtf8(c.content), noteAnchors(QString::fromUtf8(c.html)))),
            QString::fromUtf8(c.spans))
            << c.label;
}

// Decoding &amp; before &lt; turns &amp;lt; into &lt; and then into <; the other order would stop
// at &lt;.
TEST(NoteLinks, AnchorTextIsCleanedOfTagsAndEntitiesInOrder)
{
    const struct {
        const char *label;
        const char *html;
        const char *text;
    } cases[] = {
        { "entities in the stated order", "x &amp;lt; y", "x < y" },
        { "tags removed, blanks trimmed", "  <b>bold</b> <i>it</i>  ", "bold it" },
        { "every entity", "&amp;&lt;&gt;&quot;&#39;", "&<>\"'" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(cleanHtmlText(QString::fromUtf8(c.html)), QString::fromUtf8(c.text)) << c.label;

    // An element in capitals, with single quotes and a line break inside.
    const QList<NoteAnchor> anchors
        = noteAnchors(QStringLiteral("<A HREF=' u '>x &amp;lt;\ny</A><a href=\"\">empty</a>"));
    // The anchor with the empty href is dropped. For the other one the blanks around u are
    // trimmed, while the line break inside the text stays.
    ASSERT_EQ(anchors.size(), 1);
    EXPECT_EQ(anchors.first(), (NoteAnchor { QStringLiteral("u"), QStringLiteral("x <\ny") }));
}

TEST(NoteFiles, TheIconFollowsTheExtension)
{
    // The extension is compared without regard to case, and an unknown one gives attach. A name
    // without a dot is taken as a whole, so pdf alone still reads as a document while noext does
    // not.
    const struct {
        const char *name;
        const char *icon;
    } cases[] = {
        { "report.PDF", "document" }, { "a.xlsx", "chart" }, { "b.xls", "chart" }, { "c.zip", "archive" },
        { "d.rar", "archive" },       { "e.JPeg", "photo" }, { "f.gif", "photo" }, { "g.txt", "attach" },
        { "pdf", "document" },        { "noext", "attach" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileIconOf(QString::fromUtf8(c.name)),
                  QStringLiteral("assets/icons/%1.svg").arg(QString::fromUtf8(c.icon)))
            << c.name;
}

} // namespace
