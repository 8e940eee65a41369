/*
 * Drives the about box as a user would and checks its texts, layout and links. The fixture clicks
 * the main window's button, reads the box while it is modal and closes it again. The tests then go
 * on inspecting Form3, which stays alive after it closes. Two tests cover the links: one puts its
 * own function in place of the link opener, the other lets a click reach a scripted xdg-open. The
 * opener and PATH are process-wide, so both are put back when a test ends.
 */
#include "WindowFixture.h"

#include "app/ProjectAddresses.h"
#include "ui/OpenDocument.h"
#include "ui/TForm3.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <map>

namespace {

using Texts = std::map<QString, QString>;

class AboutBoxTest : public WindowTest {
protected:
    // The link test installs a lambda that refers to its own locals. Setting an empty opener here
    // keeps that lambda from being called after those locals are gone.
    ~AboutBoxTest() override { qrvl::ui::setLinkOpener({}); }

    // Opens the box with the about button as the user does and reads it while it is up.
    Texts openAbout()
    {
        Texts seen;
        bool modal = false;
        QObject guard; // cancels the read when no box came up
        // Queued before the click, because click() does not return while the box is modal; the
        // timer fires inside the box's own event loop. If no box opens, guard dies on return and
        // the pending call, which refers to locals here, is dropped with it.
        QTimer::singleShot(0, &guard, [&] {
            modal = QApplication::activeModalWidget() == Form3;
            seen[QStringLiteral("caption")] = Form3->windowTitle();
            // Picture labels are skipped, so the map holds the caption and the text labels by
            // object name.
            for (QLabel* label : Form3->findChildren<QLabel*>())
                if (label->pixmap().isNull())
                    seen[label->objectName()] = label->text();
            // Ends the modal loop, which lets the click() below return.
            Form3->close();
        });
        form->SpeedButton1->click();
        EXPECT_TRUE(modal) << "the about button shows the box modally";
        return seen;
    }

    // Picks the first entry containing the given text, so "[de.lng]" finds "Deutsch [de.lng]". A
    // missing entry fails the test but does not stop it.
    void pickLanguage(const QString& fileName)
    {
        for (int i = 0; i < form->langbox->count(); ++i) {
            if (form->langbox->itemText(i).contains(fileName)) {
                form->langbox->setCurrentIndex(i);
                // setCurrentIndex() does not emit activated, which Qt keeps for a choice by the
                // user, so it is emitted by hand.
                emit form->langbox->activated(i);
                return;
            }
        }
        ADD_FAILURE() << "no language " << fileName.toStdString();
    }
};

const QString kWidth = sizeof(void*) == 8 ? QStringLiteral("x64") : QStringLiteral("x86");

TEST_F(AboutBoxTest, EveryTextInEnglishAndGermanAtEachShowing)
{
    ASSERT_TRUE(installGerman());
    start();
    const Texts english = openAbout();
    const Texts expectedEnglish = {
        { "caption", "About" },
        { "Label1", "Quarvell [QRVL]" },
        { "Label3", "Version 1.4.2 multithreaded " + kWidth },
        { "Label6", "Uses: recompiled NifSkope and TESArchive" },
        { "Label7", "   Please endorse this tool on Nexus if it didn't ruin your game :)" },
        { "Label8", "Nexus link" },
        { "Label4", QString::fromUtf8(qrvl::kCreditLine) },
        { "Label2", QString::fromUtf8(qrvl::kContactLine) },
        { "Label5", QString::fromUtf8(qrvl::kMakerMailAddress) },
    };
    // Comparing whole maps also catches a text label that is missing or was added without an
    // expected text.
    EXPECT_EQ(english, expectedEnglish);
    EXPECT_TRUE(Form3->Label3->text().endsWith(TForm3::buildWidthSuffix()));

    // A language change shows at the next showing; the version and the width stay.
    pickLanguage(QStringLiteral("[de.lng]"));
    // Starts from the English texts, so the labels not overwritten below (Label1, Label2, Label4
    // and Label5) must read the same in German.
    Texts expectedGerman = expectedEnglish;
    expectedGerman["caption"] = QStringLiteral("Über");
    expectedGerman["Label3"] = "Version 1.4.2 mehrkernfähig " + kWidth;
    expectedGerman["Label6"] = QStringLiteral("Verwendet: neu übersetztes NifSkope und TESArchive");
    expectedGerman["Label7"] = QStringLiteral(
        "   Bitte empfiehl dieses Werkzeug auf Nexus, wenn es dein Spiel nicht ruiniert hat :)");
    expectedGerman["Label8"] = QStringLiteral("Nexus-Link");
    EXPECT_EQ(openAbout(), expectedGerman);

    // Going back to English shows that the box does not translate from texts already turned into
    // German.
    pickLanguage(QStringLiteral("[built-in]"));
    EXPECT_EQ(openAbout(), expectedEnglish);
}

TEST_F(AboutBoxTest, LayoutFollowsTheDesign)
{
    start();
    openAbout();
    EXPECT_EQ(Form3->size(), QSize(598, 160));
    EXPECT_EQ(Form3->minimumSize(), Form3->maximumSize()) << "fixed size";

    // Fixed-size labels and pictures at their design places and sizes.
    const std::map<QString, QRect> places = {
        { "Image1", { 23, 16, 91, 81 } },
        { "Label1", { 128, 16, 462, 19 } },
        { "Label3", { 128, 41, 462, 18 } },
        { "Label6", { 128, 70, 462, 18 } },
        { "Label7", { 122, 100, 468, 16 } },
        { "Image4", { 150, 132, 16, 16 } },
        { "Image2", { 293, 133, 16, 16 } },
        { "Image3", { 417, 134, 16, 16 } },
    };
    for (const auto& [name, place] : places) {
        SCOPED_TRACE(name.toStdString());
        const auto* widget = Form3->findChild<QLabel*>(name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), place);
    }
    // The bottom row's texts start at their places and size themselves; none runs into the next.
    const std::map<QString, QPoint> starts = { { "Label4", { 14, 132 } }, { "Label8", { 172, 132 } },
        { "Label2", { 315, 132 } }, { "Label5", { 439, 132 } } };
    // Only the position is fixed here: the width of these labels depends on the font, so the
    // checks below limit their right edges instead of asking for exact sizes.
    for (const auto& [name, at] : starts) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(Form3->findChild<QLabel*>(name)->pos(), at);
    }
    EXPECT_LE(Form3->Label4->geometry().right(), Form3->Image4->x());
    EXPECT_LE(Form3->Label8->geometry().right(), Form3->Image2->x());
    EXPECT_LE(Form3->Label2->geometry().right(), Form3->Image3->x());
    EXPECT_LE(Form3->Label5->geometry().right(), Form3->width());

    for (QLabel* centred : { Form3->Label1, Form3->Label3, Form3->Label6, Form3->Label7 })
        EXPECT_TRUE(centred->alignment() & Qt::AlignHCenter) << centred->objectName().toStdString();
    EXPECT_EQ(Form3->Label1->font().pixelSize(), 16);
    EXPECT_TRUE(Form3->Label1->font().bold());
    EXPECT_EQ(Form3->Label3->font().pixelSize(), 15);
    EXPECT_EQ(Form3->Label6->font().pixelSize(), 13);
    EXPECT_TRUE(Form3->Label7->font().bold());
    EXPECT_FALSE(Form3->windowIcon().isNull());
    EXPECT_EQ(Form3->Label5->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(Form3->Label8->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(AboutBoxTest, LinksOpenTheConfiguredAddressesAndLightUpUnderThePointer)
{
    std::vector<QUrl> opened;
    bool opens = true;
    // The opener reads opens at each call, so changing that variable later turns success into
    // failure without installing another function.
    qrvl::ui::setLinkOpener([&](const QUrl& url) {
        opened.push_back(url);
        return opens;
    });
    start();
    openAbout();

    // A mouse of the test's own: Qt's default device, made on demand, outlives the
    // application object of the test program and crashes its exit.
    const QPointingDevice mouse(QStringLiteral("test mouse"), 1, QInputDevice::DeviceType::Mouse,
        QPointingDevice::PointerType::Generic, QInputDevice::Capability::Position, 1, 3);
    // sendEvent() delivers at once, so whatever the click does directly has happened when this
    // returns. The release carries NoButton as the buttons still held, as for a real single click.
    const auto click = [&mouse](QLabel* label) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), label->mapToGlobal(QPointF(2, 2)),
            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, &mouse);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), label->mapToGlobal(QPointF(2, 2)),
            Qt::LeftButton, Qt::NoButton, Qt::NoModifier, &mouse);
        QApplication::sendEvent(label, &press);
        QApplication::sendEvent(label, &release);
    };
    click(Form3->Label8);
    click(Form3->Label5);
    // Stops the test here on a wrong count, since the next lines index the vector.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], QUrl(QString::fromUtf8(qrvl::kDownloadPageUrl)));
    EXPECT_EQ(opened[1], QUrl(QStringLiteral("mailto:") + QString::fromUtf8(qrvl::kMakerMailAddress)));
    EXPECT_EQ(opened[1].scheme(), QStringLiteral("mailto"));
    EXPECT_TRUE(m_dialogs.messages.isEmpty());
    // No program for it: said, with the address to use by hand.
    opens = false;
    click(Form3->Label8);
    // The list was empty after the two successful clicks, so this asks for exactly one message.
    EXPECT_EQ(m_dialogs.messages,
              QStringList{QStringLiteral("No program could open the link: ") + QString::fromUtf8(qrvl::kDownloadPageUrl)});

    const QColor windowText = QApplication::palette().color(QPalette::WindowText);
    for (QLabel* link : { Form3->Label5, Form3->Label8 }) {
        SCOPED_TRACE(link->objectName().toStdString());
        const auto colour = [link] { return link->palette().color(QPalette::WindowText); };
        EXPECT_EQ(colour(), windowText);
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), link->mapToGlobal(QPointF(1, 1)), &mouse);
        QApplication::sendEvent(link, &enter);
        EXPECT_EQ(colour(), QColor(0x46, 0x46, 0x46));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(link, &leave);
        EXPECT_EQ(colour(), windowText);
    }
}

// The desktop's own xdg-open, stood in for by a script on PATH: its exit status decides
// whether the user is told, and the address reaches it as one argument.
TEST_F(AboutBoxTest, LinksSayWhenXdgOpenFindsNoProgram)
{
    start();
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString seen = bin.filePath(QStringLiteral("seen"));
    const QByteArray oldPath = qgetenv("PATH");
    // PATH holds only the temporary folder, so an installed xdg-open cannot be picked up. The
    // scripts therefore name their shell by full path and use only commands built into it.
    qputenv("PATH", bin.path().toUtf8());
    // A destructor restores PATH even when a failed ASSERT leaves the test early.
    struct Restore {
        QByteArray path;
        ~Restore() { qputenv("PATH", path); }
    } restore {oldPath};

    struct Case {
        const char* name;
        QByteArray script;
        bool opens;
    };
    // The first two scripts write their argument count and first argument to the seen file, so one
    // address gives "1|" and the address. They differ in exit status, 0 against 3. The third names
    // an interpreter that does not exist, so it never runs.
    const Case cases[] = {
        {"opened", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + seen.toUtf8() + "\"\nexit 0\n", true},
        {"no method", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + seen.toUtf8() + "\"\necho 'xdg-open: no method available for opening' >&2\nexit 3\n", false},
        {"cannot start", "#!/nonexistent/interpreter\n", false},
    };
    const QString page = QString::fromUtf8(qrvl::kDownloadPageUrl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the record of the previous case could pass for this one's.
        QFile::remove(seen);
        QFile script(bin.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(c.script);
        // Closing flushes the text to disk, and Linux refuses to execute a file still open for
        // writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_dialogs.messages.clear();

        std::optional<bool> settled;
        QEventLoop loop;
        // With the loop as context object the connection ends with this round, so a later signal
        // cannot reach its dead locals.
        QObject::connect(&qrvl::ui::openerEvents(), &qrvl::ui::OpenerEvents::settled, &loop, [&](bool opened) {
            settled = opened;
            loop.quit();
        });
        Form3->Label8Click();
        // The result may arrive before Label8Click() returns. A quit() before exec() has no
        // effect, so entering the loop then would wait for a signal that has already passed.
        if (!settled)
            loop.exec();
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, c.opens);
        EXPECT_EQ(m_dialogs.messages,
            c.opens ? QStringList() : QStringList {QStringLiteral("No program could open the link: ") + page});
        QFile arguments(seen);
        // The case that cannot start leaves no record to read.
        if (c.script.startsWith("#!/bin/sh")) {
            ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(arguments.readAll()), QStringLiteral("1|") + page);
        }
    }
}

} // namespace
