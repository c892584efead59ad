// The kit's look where the look is the behaviour, on the offscreen platform: the focus outline of every
// kind of field in both looks, the shape of a rounded window without a compositor, and emoji set at the
// size of the text around them.
#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/emoji_text.h"
#include "app/components/rounded_field.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace quillmere::app;

namespace {

bool near(const QColor &a, const QColor &b, int tolerance = 24)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Whether a pixel of the focus colour lies on the left border of `box` (in `image`, the window's grab),
// along its middle row.
bool focusOnLeftBorder(const QImage &image, const QRect &box, const QColor &focus)
{
    const int y = box.center().y();
    for (int x = box.left(); x < box.left() + 4; ++x)
        if (near(image.pixelColor(x, y), focus))
            return true;
    return false;
}

// Puts the look back to light for the tests that follow.
struct LookScope {
    explicit LookScope(const Theme &theme) { AppTheme::apply(theme); }
    ~LookScope() { AppTheme::apply(AppTheme::lightTheme()); }
};

} // namespace

TEST(FocusOutline, EveryFieldKindInBothLooksTakesTheThemesFocusColour)
{
    struct Kind {
        const char *name;
        std::function<QWidget *(QWidget *parent)> make; // the widget whose outline is drawn
        std::function<QWidget *(QWidget *made)> focusTarget;
    };
    const Kind kinds[] = {
        { "box with the label inside (sign-up)",
          [](QWidget *parent) {
              return new RoundedField(QStringLiteral("이메일"), QStringLiteral("example@quillmere.com"),
                                      RoundedField::Trailing::Clear, RoundedField::Label::Inside, parent);
          },
          [](QWidget *made) { return static_cast<RoundedField *>(made)->edit(); } },
        { "box with the label above (reset)",
          [](QWidget *parent) {
              return new RoundedField(QStringLiteral("이메일"), QStringLiteral("example@quillmere.com"),
                                      RoundedField::Trailing::Clear, RoundedField::Label::Above, parent);
          },
          [](QWidget *made) { return static_cast<RoundedField *>(made)->edit(); } },
        { "password box (sign-up)",
          [](QWidget *parent) {
              return new RoundedField(QStringLiteral("비밀번호"), QStringLiteral("숫자 포함 6자리 이상"),
                                      RoundedField::Trailing::Eye, RoundedField::Label::Inside, parent);
          },
          [](QWidget *made) { return static_cast<RoundedField *>(made)->edit(); } },
        { "plain field (sign-in sheet, search)",
          [](QWidget *parent) {
              auto *edit = new QLineEdit(parent);
              edit->setPlaceholderText(QStringLiteral("이메일을 입력해주세요"));
              return edit;
          },
          [](QWidget *made) { return made; } },
    };
    const struct {
        const char *name;
        Theme theme;
    } looks[] = { { "light", AppTheme::lightTheme() }, { "dark", AppTheme::darkTheme() } };
    for (const auto &look : looks) {
        LookScope scope(look.theme);
        const QColor focus = AppTheme::current().focus;
        EXPECT_EQ(focus, QColor(0x5A54FF)) << look.name;
        for (const Kind &kind : kinds) {
            SCOPED_TRACE(std::string(look.name) + ", " + kind.name);
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            layout->setContentsMargins(20, 20, 20, 20);
            QWidget *field = kind.make(&window);
            auto *other = new QLineEdit(&window); // takes the focus away
            layout->addWidget(field);
            layout->addWidget(other);
            window.resize(360, 200);
            window.show();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            // The box: the field's whole area but a label above it.
            QRect box = field->geometry();
            if (qobject_cast<RoundedField *>(field))
                box.setTop(field->geometry().bottom() - AppTheme::current().boxHeight + 1);

            other->setFocus();
            EXPECT_FALSE(focusOnLeftBorder(window.grab().toImage(), box, focus));
            kind.focusTarget(field)->setFocus();
            ASSERT_TRUE(kind.focusTarget(field)->hasFocus());
            EXPECT_TRUE(focusOnLeftBorder(window.grab().toImage(), box, focus));
        }
    }
}

TEST(FocusOutline, TheChatWindowsLookKeepsTheFocusColourAndTakesTheAccentForTheRest)
{
    const Theme chat = AppTheme::lightChatTheme();
    EXPECT_EQ(chat.focus, QColor(0x5A54FF));
    EXPECT_EQ(chat.chatAccent, QColor(0xCC465C));
    EXPECT_EQ(AppTheme::palette(chat).color(QPalette::Highlight), chat.chatAccent);
    EXPECT_EQ(AppTheme::palette(AppTheme::lightTheme()).color(QPalette::Highlight), QColor(0x5A54FF));
}

TEST(RoundedFieldLabel, ALabelAboveTheBoxStaysClearOfItsBorder)
{
    RoundedField field(QStringLiteral("이메일"), QStringLiteral("example@quillmere.com"),
                       RoundedField::Trailing::Clear, RoundedField::Label::Above);
    field.resize(320, field.height());
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    auto *label = field.findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    const QRect ink = QFontMetrics(label->font()).boundingRect(label->text());
    const int boxTop = field.height() - AppTheme::current().boxHeight;
    EXPECT_GE(label->height(), ink.height());
    EXPECT_LT(label->geometry().bottom(), boxTop) << label->geometry().y() << " " << label->height() << " "
                                                  << field.height() << " " << field.edit()->geometry().y();
}

TEST(PasswordDots, TheHiddenCharactersAreSmallerThanTheText)
{
    QLineEdit edit;
    edit.setEchoMode(QLineEdit::Password);
    const QChar dot(edit.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &edit));
    EXPECT_EQ(dot, QChar(0x2022));
    const QFontMetricsF metrics(AppTheme::font(15));
    EXPECT_LT(metrics.tightBoundingRect(dot).height(),
              0.5 * metrics.tightBoundingRect(QStringLiteral("가")).height());
}

TEST(EmojiText, EmojiSequencesGetTheirSizeAndNothingElse)
{
    const QString open = QStringLiteral("<span style=\"font-size: 16.8pt;\">");
    const QString close = QStringLiteral("</span>");
    const struct {
        QString html;
        QString sized;
    } cases[] = {
        { QStringLiteral("안녕"), QStringLiteral("안녕") },
        { QStringLiteral("좋아요 😀!"),
          QStringLiteral("좋아요 ") + open + QStringLiteral("😀") + close + u'!' },
        // A family joined by zero-width joiners and a thumbs-up with its skin tone stay one run each.
        { QStringLiteral("👨‍👩‍👧 👍🏽"),
          open + QStringLiteral("👨‍👩‍👧") + close + u' ' + open + QStringLiteral("👍🏽")
              + close },
        { QStringLiteral("❤️"), open + QStringLiteral("❤️") + close },
        // A joiner that follows no emoji is text.
        { QStringLiteral("a‍b"), QStringLiteral("a‍b") },
        // Inside a tag (an address holding an emoji) nothing changes; the link's text is sized.
        { QStringLiteral("<a href=\"https://x.kr/😀\">https://x.kr/😀</a>"),
          QStringLiteral("<a href=\"https://x.kr/😀\">https://x.kr/") + open + QStringLiteral("😀") + close
              + QStringLiteral("</a>") },
        { QStringLiteral("끝😀"), QStringLiteral("끝") + open + QStringLiteral("😀") + close },
    };
    for (const auto &c : cases)
        EXPECT_EQ(components::sizeEmoji(c.html, 16.8), c.sized) << qPrintable(c.html);
}

// An asset icon is drawn at the size and pixel ratio it is shown at, tinted, never larger than designed.
TEST(AssetIcon, DrawnAtTheSizeAndRatioAskedInItsTint)
{
    const QColor tint(220, 30, 30);
    const QIcon icon = assetIcon(QStringLiteral("assets/icons/clear.svg"), tint, QSize(18, 18));
    const struct {
        QSize asked;
        qreal ratio;
        QSize pixels; // of the pixmap given
    } cases[] = {
        { QSize(18, 18), 1.0, QSize(18, 18) },
        { QSize(18, 18), 2.0, QSize(36, 36) },
        { QSize(12, 12), 1.0, QSize(12, 12) },
        { QSize(48, 48), 1.0, QSize(18, 18) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 at %2").arg(c.asked.width()).arg(c.ratio).toStdString());
        const QPixmap pixmap = icon.pixmap(c.asked, c.ratio);
        EXPECT_EQ(pixmap.size(), c.pixels);
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), c.ratio);
        const QImage image = pixmap.toImage();
        int tinted = 0;
        int clear = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                tinted += colour.alpha() > 60 && near(colour, tint);
                clear += colour.alpha() == 0;
            }
        EXPECT_GT(tinted, 0);
        EXPECT_GT(clear, 0);
    }
    EXPECT_EQ(icon.actualSize(QSize(48, 48)), QSize(18, 18));
    EXPECT_NE(icon.pixmap(QSize(18, 18), 1.0, QIcon::Disabled).toImage(),
              icon.pixmap(QSize(18, 18), 1.0).toImage());
    // A missing asset still gives a picture.
    EXPECT_FALSE(assetIcon(QStringLiteral("assets/icons/none.svg"), tint, QSize(18, 18))
                     .pixmap(QSize(18, 18))
                     .isNull());
}

// A plain field's clear icon is ours: shown only while there is text, a click empties the field, and the
// style is never asked for its own clear button.
TEST(ClearAction, ShownWithTextItEmptiesTheFieldInOurTint)
{
    QLineEdit field;
    const QColor tint(30, 160, 60);
    QAction *clear = addClearAction(&field, tint, QSize(16, 16));
    EXPECT_FALSE(field.isClearButtonEnabled());
    EXPECT_FALSE(clear->isVisible());
    field.setText(QStringLiteral("하나"));
    EXPECT_TRUE(clear->isVisible());
    clear->trigger();
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_FALSE(clear->isVisible());
    const QImage image = clear->icon().pixmap(QSize(16, 16), 1.0).toImage();
    bool tinted = false;
    for (int y = 0; y < image.height() && !tinted; ++y)
        for (int x = 0; x < image.width() && !tinted; ++x)
            tinted = image.pixelColor(x, y).alpha() > 60 && near(image.pixelColor(x, y), tint);
    EXPECT_TRUE(tinted);
}

TEST(WindowShape, WithoutACompositorTheCornersAreCutAway)
{
    AlertDialog dialog(QStringLiteral("알림"), QStringLiteral("확인해 주세요."), nullptr);
    dialog.resize(320, 160);
    const qreal radius = AppTheme::current().dialogRadius;

    components::applyWindowShape(&dialog, radius, false);
    const QRegion mask = dialog.mask();
    ASSERT_FALSE(mask.isEmpty());
    for (const QPoint corner :
         { QPoint(0, 0), QPoint(319, 0), QPoint(0, 159), QPoint(319, 159), QPoint(2, 2) })
        EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
    for (const QPoint inside : { QPoint(160, 0), QPoint(0, 80), QPoint(160, 80), QPoint(16, 16) })
        EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
    // Inside the shape the card is opaque to its edge: nothing of the black behind shows along it.
    const QImage inShape = dialog.grab().toImage();
    EXPECT_EQ(inShape.pixelColor(160, 0).alpha(), 255);
    EXPECT_EQ(inShape.pixelColor(0, 80).alpha(), 255);

    components::applyWindowShape(&dialog, radius, true);
    EXPECT_TRUE(dialog.mask().isEmpty());
    // With a compositor the corners are see-through.
    const QImage translucent = dialog.grab().toImage();
    EXPECT_EQ(translucent.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(translucent.pixelColor(160, 80), QColor(Qt::white));
}

TEST(WindowShape, OffX11ThePlatformComposes)
{
    // The offscreen platform keeps a translucent window's alpha: no shape is needed.
    EXPECT_TRUE(components::CompositorWatch::instance()->isActive());
    AlertDialog dialog(QStringLiteral("알림"), QStringLiteral("확인해 주세요."), nullptr);
    dialog.resize(320, 160);
    EXPECT_TRUE(dialog.mask().isEmpty());
}

// A dialog for a window that is not on screen yet (told something before its first frame) waits for it: it
// opens once the window is shown, over the window's centre, and still answers; a process without the
// program's style sheet shows it in the program's look all the same.
TEST(DialogOpening, ADialogForAWindowNotShownYetOpensOverItOnceItIs)
{
    const QString applied = qApp->styleSheet();
    qApp->setStyleSheet(QString());
    QWidget window;
    window.setGeometry(100, 100, 400, 300);
    auto *dialog
        = new AlertDialog(QStringLiteral("입장 불가"), QStringLiteral("다시 시도해 주세요."), &window);
    QPointer<AlertDialog> alive = dialog;
    std::optional<int> result;
    auto opening
        = [](QDialog *d, std::optional<int> *out) -> QCoro::Task<> { *out = co_await openAndWait(d); };
    QCoro::Task<> task = opening(dialog, &result);
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog->isVisible()) << "not before its window";

    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive && alive->isVisible(); }, 5000));
    EXPECT_LE((dialog->geometry().center() - window.geometry().center()).manhattanLength(), 2);
    EXPECT_EQ(dialog->styleSheet(), AppTheme::styleSheet(AppTheme::current()));
    dialog->accept();
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(*result, QDialog::Accepted);
    qApp->setStyleSheet(applied);
}
