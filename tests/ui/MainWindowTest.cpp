/*
 * Drives the program's main window as a user would and checks what it shows, asks and stores. A
 * case first prepares settings.ini, the fake registry and the dialog answers, because start()
 * reads them while creating the windows; showMainWindow() then runs the show handler with its
 * backup question. After that the cases trigger controls and compare three results: widget state,
 * the boxes recorded in m_dialogs, and settings.ini read back from disk. Debug mode is
 * process-wide and cannot be switched off, so the case that turns it on comes after the others
 * that use the fixture. The last case opens the real message box instead.
 */
#include "WindowFixture.h"

#include "app/DebugTrace.h"
#include "app/Settings.h"
#include "platform/SystemInfo.h"
#include "run/RunController.h"
#include "ui/Dialogs.h"
#include "ui/Hints.h"
#include "ui/TForm1Texts.h"
#include "ui/TForm6.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QMenu>
#include <QTemporaryDir>

#include <fstream>
#include <QApplication>
#include <QStyle>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

using Settings = std::map<std::string, std::string>;

namespace {

// Picks an entry the way the user does: the selection, then the box's "activated".
void pick(QComboBox* box, int index)
{
    // The index is changed first, so a handler of activated() that reads the box already sees the
    // new entry. The signal must be emitted by hand because Qt sends it for user actions only.
    box->setCurrentIndex(index);
    emit box->activated(index);
}

} // namespace

TEST_F(WindowTest, FirstStartStoresOnlyTheLanguageAndTheFolderUntilTheWarningIsConfirmed)
{
    start();
    ASSERT_TRUE(form->startedUp());
    EXPECT_TRUE(QDir(dataFolder() + QStringLiteral("BSA")).exists());
    // The whole map is compared, so any extra key fails too: the defaults checked below are shown
    // in the window but not written.
    EXPECT_EQ(storedSettings(), (Settings{{"Language", "en"}, {"PathToSkyrim", ""}}));

    // The expected thread entries are computed from this machine's processor count, so the case
    // does not depend on where it runs.
    const qrvl::ThreadDefaults defaults =
        qrvl::threadDefaultsFor(qrvl::platform::processorCount());
    EXPECT_EQ(form->nmthreads->currentIndex(), defaults.dds);
    EXPECT_EQ(form->nmthreads2->currentIndex(), defaults.nif);
    EXPECT_EQ(form->bsaopt->currentText(), QStringLiteral("DDS Only"));
    EXPECT_TRUE(form->Skyrimoriginal1->isChecked());
    EXPECT_FALSE(form->msn->isChecked());
    EXPECT_TRUE(form->UseBC71->isCheckable());
    EXPECT_TRUE(form->UseBC71->isChecked()) << "BC7 is the default for the Special Edition";
    EXPECT_EQ(form->UseBC71->text(), QStringLiteral("Use BC7 for the Special Edition"));
    EXPECT_TRUE(form->optionpopup->actions().contains(form->UseBC71));
    EXPECT_TRUE(form->currentChoices(false).useBC7);
    EXPECT_EQ(form->langbox->currentText(), QStringLiteral("English [built-in]"));
    EXPECT_TRUE(form->skyrim->text().isEmpty());

    // Two refusals bring the second question back each time; only Yes ends it.
    m_dialogs.answers = {false, false, true};
    showMainWindow();
    // Three answers make three questions: No to the warning, No to the first repeat, Yes to the
    // second. Asserted, because the checks below index into the list.
    ASSERT_EQ(m_dialogs.questions.size(), 3u);
    EXPECT_EQ(m_dialogs.questions[0].caption, QStringLiteral("W A R N I N G ! ! !"));
    EXPECT_EQ(m_dialogs.questions[0].icon, qrvl::ui::Dialogs::Icon::Warning);
    EXPECT_TRUE(m_dialogs.questions[0].text.startsWith(QStringLiteral("Quarvell (QRVL) processes")));
    for (int i : {1, 2}) {
        EXPECT_EQ(m_dialogs.questions[i].caption, QStringLiteral("That's not gonna work :)"));
        EXPECT_EQ(m_dialogs.questions[i].icon, qrvl::ui::Dialogs::Icon::Error);
    }
    // BackupWarn appears only now, after the Yes; the map held two keys before the window was
    // shown.
    EXPECT_EQ(storedSettings(),
              (Settings{{"Language", "en"}, {"PathToSkyrim", ""}, {"BackupWarn", "1"}}));
    EXPECT_TRUE(Form6->isHidden());
    EXPECT_TRUE(m_dialogs.messages.isEmpty());
}

TEST_F(WindowTest, StoredChoicesComeBackAndAreNotWrittenAgain)
{
    // Each value differs from the default a first start shows, so a match below can only come from
    // the file. The path lacks its final slash and NIFThreads is no number, to see how both are
    // taken.
    writeSettings("[Main]\nPathToSkyrim=/games/Skyrim\nBackupWarn=1\nLanguage=en\nDDSThreads=3\n"
                  "NIFThreads=two\nBSAoption=0\nTreatFolder=2\nMSN=1\nUseBC7=0\n");
    // A competing registry entry, to show that the stored folder wins.
    m_registry->values[qrvl::kGameRegistryKeys[1]] = "/elsewhere";
    start();
    showMainWindow();

    EXPECT_EQ(form->nmthreads->currentIndex(), 3);
    EXPECT_EQ(form->nmthreads2->currentIndex(), -1) << "a value that is no number selects nothing";
    EXPECT_EQ(form->bsaopt->currentIndex(), 0);
    EXPECT_TRUE(form->Standalonefolder1->isChecked());
    EXPECT_FALSE(form->Skyrimoriginal1->isChecked());
    EXPECT_TRUE(form->msn->isChecked());
    EXPECT_FALSE(form->UseBC71->isChecked());
    EXPECT_FALSE(form->currentChoices(false).useBC7);
    EXPECT_EQ(form->skyrim->text(), QStringLiteral("/games/Skyrim/"));
    // BackupWarn=1 is stored, so the show handler has nothing to ask.
    EXPECT_TRUE(m_dialogs.questions.empty());
    const Settings stored = storedSettings();
    EXPECT_EQ(stored.at("PathToSkyrim"), "/games/Skyrim/");
    // The box has no selection for "two", yet the text is still in the file: start-up did not
    // write the box's state back. The folder is the exception, stored again with its final slash.
    EXPECT_EQ(stored.at("NIFThreads"), "two");
}

TEST_F(WindowTest, GameFolderComesFromTheRegistryWhenNoneIsStored)
{
    // Nothing is stored, so the folder comes from here; it gets a final slash both in the box and
    // in the file.
    m_registry->values[qrvl::kGameRegistryKeys[1]] = "/steam/common/Skyrim";
    start();
    EXPECT_EQ(form->skyrim->text(), QStringLiteral("/steam/common/Skyrim/"));
    EXPECT_EQ(storedSettings().at("PathToSkyrim"), "/steam/common/Skyrim/");
}

TEST_F(WindowTest, EditionItemsTheirSettingAndTheFolderBoxHint)
{
    // Only the Special Edition is installed; its folder holds its program.
    QTemporaryDir game;
    // The temporary stream closes the file at the end of this statement, so it is complete before
    // start() looks at the folder.
    std::ofstream(QDir(game.path()).filePath(QStringLiteral("SkyrimSE.exe")).toStdString()) << "MZ";
    m_registry->values[qrvl::kSpecialEditionRegistryKeys[0]] = game.path().toStdString();
    start();
    ASSERT_EQ(form->skyrim->text(), game.path() + QStringLiteral("/"));
    EXPECT_EQ(form->OriginalEdition1->text(), QStringLiteral("Original edition (2011)"));
    EXPECT_EQ(form->SpecialEdition1->text(), QStringLiteral("Special Edition / Anniversary Edition"));
    EXPECT_TRUE(form->folderpopup->actions().contains(form->SpecialEdition1));
    EXPECT_TRUE(form->SpecialEdition1->isChecked()) << "the default is the game found";
    EXPECT_EQ(storedSettings().count("GameEdition"), 0u) << "start-up stores no choice";

    // Reads `form` anew at each call, so it also works on the window created by the restart at the
    // end of the case.
    const auto hintNames = [&](const char* edition) {
        return form->skyrim->toolTip().contains(QStringLiteral("Game edition: <b>") + QString::fromLatin1(edition) +
                                                QStringLiteral("</b>"));
    };
    EXPECT_TRUE(hintNames("Special Edition")) << form->skyrim->toolTip().toStdString();
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* stored; // GameEdition afterwards
        const char* hint;
    };
    // The steps build on each other and must stay in this order. A program found in a game folder
    // decides the edition: with SkyrimSE.exe there, choosing the original stores 0 but the hint
    // still says Special Edition. In standalone mode the same stored 0 gives "Original edition".
    // The fourth step returns to a game folder, this time one without a program, so the 1 stored
    // by the third step decides.
    const Step steps[] = {
        {"original chosen, the folder's program still wins", [&] { form->OriginalEdition1->trigger(); }, "0",
         "Special Edition"},
        {"standalone: the choice", [&] { form->Standalonefolder1->trigger(); }, "0", "Original edition"},
        {"special chosen", [&] { form->SpecialEdition1->trigger(); }, "1", "Special Edition"},
        {"a game folder without either program: the choice",
         [&] {
             form->Skyrimoriginal1->trigger();
             m_dialogs.browseAnswer = m_home.path();
             form->Button1Click();
         },
         "1", "Special Edition"},
        {"original again", [&] { form->OriginalEdition1->trigger(); }, "0", "Original edition"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // storedSettings() returns a fresh map, so a missing key reads as an empty text and fails
        // the comparison instead of throwing.
        EXPECT_EQ(storedSettings()["GameEdition"], step.stored);
        EXPECT_TRUE(hintNames(step.hint)) << form->skyrim->toolTip().toStdString();
        // One of the two items is checked at any time, and not both.
        EXPECT_NE(form->OriginalEdition1->isChecked(), form->SpecialEdition1->isChecked());
    }
    EXPECT_TRUE(form->OriginalEdition1->isChecked());

    // The choice comes back at the next start, over the found game's edition.
    stop();
    // The new windows read the settings.ini left by the last step, where GameEdition is 0, while
    // the registry still names the Special Edition's folder.
    start();
    EXPECT_TRUE(form->OriginalEdition1->isChecked());
    EXPECT_TRUE(hintNames("Original edition"));
}

TEST_F(WindowTest, TabsShowTheirOwnControls)
{
    start();
    struct Row {
        int tab;
        int archiveContent;
        bool ddsThreads, nifThreads, link, threadsLabel, exclusions, content, warning;
        const char* exclusionsCaption;
    };
    // The warning belongs to tab 1 whatever the content, and to tab 2 unless the content is entry
    // 1. Tab 2 hides the exclusions button without changing its caption; the rows for it arrive
    // from tab 0 and therefore expect "DDS exclusions".
    const Row rows[] = {
        {1, 1, false, true, false, true, true, false, true, "NIF exclusions"},
        {2, 1, false, false, true, false, false, true, false, "DDS exclusions"},
        {2, 0, false, false, true, false, false, true, true, "DDS exclusions"},
        {0, 0, true, false, false, true, true, false, false, "DDS exclusions"},
        {2, 2, false, false, true, false, false, true, true, "DDS exclusions"},
    };
    // The window starts in the DDS tab's state without the handler having run.
    EXPECT_FALSE(form->nmthreads->isHidden());
    // isHidden() tells whether a control itself was hidden, so it gives the right answer although
    // the window is never shown here. isVisible() would be false for every control.
    EXPECT_TRUE(form->nmthreads2->isHidden());
    EXPECT_TRUE(form->bsaopt->isHidden());
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_EQ(form->Button4->text(), QStringLiteral("DDS exclusions"));

    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "tab " << row.tab << ", content " << row.archiveContent);
        // Come from another tab (the DDS one where possible), so the change handler runs.
        form->pages->setCurrentIndex(row.tab == 0 ? 1 : 0);
        // Set without activated(), so what the warning shows must come from the tab change that
        // follows.
        form->bsaopt->setCurrentIndex(row.archiveContent);
        form->pages->setCurrentIndex(row.tab);
        EXPECT_EQ(!form->nmthreads->isHidden(), row.ddsThreads);
        EXPECT_EQ(!form->nmthreads2->isHidden(), row.nifThreads);
        EXPECT_EQ(!form->link->isHidden(), row.link);
        EXPECT_EQ(!form->Label1->isHidden(), row.threadsLabel);
        EXPECT_EQ(!form->Button4->isHidden(), row.exclusions);
        EXPECT_EQ(!form->bsaopt->isHidden(), row.content);
        EXPECT_EQ(!form->Panel1->isHidden(), row.warning);
        EXPECT_EQ(form->Button4->text(), QString::fromLatin1(row.exclusionsCaption));
    }
    // On the archive tab the hidden exclusions button keeps the caption it had.
    form->pages->setCurrentIndex(1);
    // Going straight from tab 1 to tab 2 keeps the NIF caption; the rows above passed through tab
    // 0, which set the DDS one.
    form->pages->setCurrentIndex(2);
    EXPECT_EQ(form->Button4->text(), QStringLiteral("NIF exclusions"));

    // The link shares the "Threads:" label's place, the two thread boxes one place.
    EXPECT_EQ(form->link->geometry().topLeft().x(), form->Label1->geometry().x());
    EXPECT_EQ(form->nmthreads->geometry(), form->nmthreads2->geometry());
}

TEST_F(WindowTest, EveryChoiceIsStoredWhenTheUserMakesIt)
{
    // In debug mode picks in the thread boxes are not stored, so the first two steps could not
    // pass.
    if (qrvl::debugMode())
        GTEST_SKIP() << "debug mode is process-wide; ctest runs each case in its own process";
    start();
    showMainWindow();
    // The mesh warning checked at the end depends on the content box only while the archive tab is
    // current.
    form->pages->setCurrentIndex(2);

    struct Step {
        const char* what;
        std::function<void()> act;
        const char* key;
        const char* value;
    };
    // The order matters for the toggles: normals start off, so the first trigger stores 1 and the
    // second 0, while BC7 starts on and goes the other way round.
    const std::vector<Step> steps = {
        {"DDS threads", [&] { pick(form->nmthreads, 4); }, "DDSThreads", "4"},
        {"NIF threads", [&] { pick(form->nmthreads2, 2); }, "NIFThreads", "2"},
        {"archive content", [&] { pick(form->bsaopt, 0); }, "BSAoption", "0"},
        {"normals on", [&] { form->msn->trigger(); }, "MSN", "1"},
        {"normals off", [&] { form->msn->trigger(); }, "MSN", "0"},
        {"BC7 off", [&] { form->UseBC71->trigger(); }, "UseBC7", "0"},
        {"BC7 on", [&] { form->UseBC71->trigger(); }, "UseBC7", "1"},
        {"standalone", [&] { form->Standalonefolder1->trigger(); }, "TreatFolder", "2"},
        {"root folder", [&] { form->Skyrimoriginal1->trigger(); }, "TreatFolder", "1"},
        {"language", [&] { pick(form->langbox, 0); }, "Language", "en"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(storedSettings()[step.key], step.value);
    }
    // Picking "DDS + NIF" on the archive tab shows the mesh warning at once.
    EXPECT_FALSE(form->Panel1->isHidden());
    // The steps left entry 0 selected, which shows the warning; entry 1 takes it away without a
    // tab change.
    pick(form->bsaopt, 1);
    EXPECT_TRUE(form->Panel1->isHidden());
    EXPECT_TRUE(form->Skyrimoriginal1->isChecked());
    EXPECT_FALSE(form->Standalonefolder1->isChecked());
}

TEST_F(WindowTest, AChoiceThatCannotBeStoredIsReportedAndTheWindowGoesOn)
{
    start();
    showMainWindow();
    // A folder where settings.ini was: every write fails from now on.
    const QString settings = dataFolder() + QStringLiteral("settings.ini");
    // Removed first, since a folder cannot be created where a file of that name exists.
    ASSERT_TRUE(QFile::remove(settings));
    ASSERT_TRUE(QDir().mkpath(settings));

    // Entry 2 is not the default, so the later check of the index shows that the pick was not
    // rolled back.
    pick(form->bsaopt, 2);
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    EXPECT_TRUE(m_dialogs.messages[0].contains(QStringLiteral("settings.ini")))
        << m_dialogs.messages[0].toStdString();
    // The choice itself stands, and the next one is tried (and reported) again.
    EXPECT_EQ(form->bsaopt->currentIndex(), 2);
    form->msn->trigger();
    // The count is a running total: one message for each of the two failed writes.
    EXPECT_EQ(m_dialogs.messages.size(), 2);
    EXPECT_TRUE(form->msn->isChecked());
}

TEST_F(WindowTest, ASettingsFileThatCannotBeReadIsReportedAtStart)
{
    // Made before start(), so that the very first read meets a folder instead of a file. mkpath()
    // also creates the data folder above it.
    ASSERT_TRUE(QDir().mkpath(dataFolder() + QStringLiteral("settings.ini")));
    start();
    ASSERT_FALSE(m_dialogs.messages.isEmpty());
    for (const QString& message : m_dialogs.messages)
        EXPECT_TRUE(message.contains(QStringLiteral("settings.ini"))) << message.toStdString();
    showMainWindow();
    // The window still comes up with its defaults and asks for the confirmation.
    EXPECT_TRUE(form->startedUp());
    EXPECT_EQ(form->bsaopt->currentIndex(), 1);
    // No BackupWarn could be read, so the question is asked; the answer list is empty, which means
    // Yes, so one question is enough.
    EXPECT_EQ(m_dialogs.questions.size(), 1u);
}

TEST_F(WindowTest, BrowsingStoresTheFolderAlsoWhenCancelled)
{
    m_registry->values[qrvl::kGameRegistryKeys[0]] = "/first/key";
    start();
    // browseAnswer is still empty, so this is a cancelled browse: the dialog was opened once and
    // the registry's folder remains stored.
    form->Button1->click();
    EXPECT_EQ(m_dialogs.browses, 1);
    EXPECT_EQ(storedSettings().at("PathToSkyrim"), "/first/key/");

    // The blank in the name must survive both the box and the file.
    m_dialogs.browseAnswer = QStringLiteral("/mods/textures pack");
    form->Button1->click();
    EXPECT_EQ(form->skyrim->text(), QStringLiteral("/mods/textures pack/"));
    EXPECT_EQ(storedSettings().at("PathToSkyrim"), "/mods/textures pack/");
}

TEST_F(WindowTest, BrowseOpensAtTheBoxsFolderAndTheBoxHintsItsWholePath)
{
    start();
    // The ampersand and the angle brackets would be taken as markup in a rich-text hint, so they
    // show whether the path is escaped.
    const QString game = m_home.path() + QStringLiteral("/games/Skyrim Special & <Edition>/");
    QDir().mkpath(game + QStringLiteral("Data"));
    struct Case {
        QString box;
        QString opensAt;
    };
    // chopped(1) takes off the final slash, which absolutePath() does not return. In the third
    // case neither "deeper" nor "gone" exists, so the search climbs two levels to the game folder.
    // An empty box opens at the home folder.
    const Case cases[] = {
        {game, game.chopped(1)},
        {game + QStringLiteral("Data/"), game + QStringLiteral("Data")},
        {game + QStringLiteral("gone/deeper/"), game.chopped(1)}, // the nearest folder that still exists
        {QString(), QDir::homePath()},
    };
    for (const Case& c : cases) {
        form->skyrim->setText(c.box);
        // The fake dialog cancels, so the box keeps the case's path while od1 keeps the folder it
        // was opened at.
        form->Button1->click();
        EXPECT_EQ(form->od1->directory().absolutePath(), c.opensAt) << c.box.toStdString();
        const QString hint = form->skyrim->toolTip();
        EXPECT_TRUE(hint.startsWith(form->Button1->toolTip()));
        // An empty box has no path for the hint to end with.
        if (!c.box.isEmpty())
            EXPECT_TRUE(hint.endsWith(QStringLiteral("<br/><br/>") + c.box.toHtmlEscaped())) << hint.toStdString();
    }
}

TEST_F(WindowTest, ResizingMovesAnchoredControlsAndKeepsTheSizeColumns)
{
    start();
    form->show(); // lays the tab pages out; the fake dialogs answer the backup warning
    const QRect browse = form->Button1->geometry();
    const QRect folder = form->skyrim->geometry();
    const QRect about = form->SpeedButton1->geometry();
    const QRect tabs = form->pages->geometry();
    // From here on this name hides the fixture's start(), which has therefore been called above.
    const QRect start = form->Button2->geometry();
    const QRect logs = form->Button3->geometry();
    const QRect status = form->queue->geometry();

    // 100 wider and 60 taller: the two different amounts show which edge each control follows.
    // Below, translated() means it moved and adjusted() that it stretched.
    form->resize(form->width() + 100, form->height() + 60);
    EXPECT_EQ(form->Button1->geometry(), browse);
    EXPECT_EQ(form->skyrim->geometry(), folder.adjusted(0, 0, 100, 0));
    EXPECT_EQ(form->SpeedButton1->geometry(), about.translated(100, 0));
    EXPECT_EQ(form->pages->geometry(), tabs.adjusted(0, 0, 100, 60));
    EXPECT_EQ(form->Button2->geometry(), start.translated(0, 60));
    EXPECT_EQ(form->Button3->geometry(), logs.translated(100, 60));
    // Top and bottom both move by 60 and the right edge by 100, so the label goes down and gets
    // wider but keeps its height.
    EXPECT_EQ(form->queue->geometry(), status.adjusted(0, 60, 100, 60));

    for (QTableWidget* grid : {form->sg, form->sg2, form->sg3}) {
        SCOPED_TRACE(grid->objectName().toStdString());
        EXPECT_EQ(grid->columnWidth(1), 130);
        EXPECT_EQ(grid->columnWidth(2), 130);
        // The first column takes the rest: at a grid width of 600 it is 332, and with 2 x 130 the
        // columns fill 592, which leaves 8 px. All three grids are measured against the first
        // one's width.
        EXPECT_EQ(grid->columnWidth(0), form->sg->width() - 268);
        EXPECT_GT(grid->columnWidth(0), 300);
    }
}

TEST_F(WindowTest, ComponentsWithoutAPlace)
{
    start();
    const std::pair<QTimer*, std::pair<int, bool>> timers[] = {
        {form->Timer1, {100, false}},  {form->Timer2, {1000, false}},
        {form->Timer3, {1000, false}}, {form->Timer4, {1000, true}},
        {form->Timeout, {10000, false}},
    };
    // Of the five timers only Timer4, the warning's blinker, runs from the start.
    for (const auto& [timer, expected] : timers) {
        SCOPED_TRACE(timer->objectName().toStdString());
        EXPECT_EQ(timer->interval(), expected.first);
        EXPECT_EQ(timer->isActive(), expected.second);
    }

    // The warning starts maroon; the first tick turns it red, the next back.
    const auto colour = [&] { return form->Panel1->palette().color(QPalette::WindowText); };
    EXPECT_EQ(colour(), QColor(0x80, 0, 0));
    // The handler is called directly, so the colour change is checked without waiting for the 1000
    // ms interval.
    form->Timer4Timer();
    EXPECT_EQ(colour(), QColor(0xFF, 0, 0));
    form->Timer4Timer();
    EXPECT_EQ(colour(), QColor(0x80, 0, 0));

    // The point is the button's lower left corner on the screen: for a button at y = 400 that is
    // 25 high, it lies at y = 425 of the window.
    const QPoint corner = TForm1::popupPoint(form->Button3);
    EXPECT_EQ(corner, form->mapToGlobal(QPoint(form->Button3->x(),
                                               form->Button3->y() + form->Button3->height())));

    form->linkClick();
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    EXPECT_EQ(m_dialogs.messages[0], QString::fromLatin1(qrvl::ui::text::kReadThisNote) + QStringLiteral("\r\n\r\n") +
                                         QString::fromLatin1(qrvl::ui::text::kReadThisHere));

    // Hints show 400 ms after the pointer rests, and without a time-out.
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 400);
    EXPECT_EQ(form->Button2->toolTipDuration(), qrvl::ui::kHintHideMs);
    EXPECT_TRUE(form->skyrim->toolTip().startsWith(form->Button1->toolTip())); // and the edition
}

TEST_F(WindowTest, MissingHomeStopsStartUpWithItsMessage)
{
    // Must come before start(), which looks for the data folder and gives up without a home.
    qunsetenv("HOME");
    start();
    EXPECT_FALSE(form->startedUp());
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    EXPECT_EQ(m_dialogs.messages[0], QStringLiteral("Could not find User's AppData folder location."));
    showMainWindow();
    // After a failed start-up the show handler does not ask the backup question either.
    EXPECT_TRUE(m_dialogs.questions.empty());
}

// Debug mode cannot be switched off again, so these cases come last in this file.
TEST_F(WindowTest, ZDebugParameterMustMatchExactlyAndComeFirst)
{
    // The first list has the right word in the wrong case, the second has it in second place;
    // neither may switch debug mode on.
    for (const QStringList& parameters : {QStringList{"Debug"}, QStringList{"x", "debug"}}) {
        start(parameters);
        showMainWindow();
        EXPECT_FALSE(qrvl::debugMode());
        EXPECT_TRUE(Form6->isHidden());
        qrvl::traceLine("> /not/traced.dds");
        // Gives a line that was queued for the log the chance to arrive; without this an empty log
        // would prove little.
        QCoreApplication::processEvents();
        EXPECT_TRUE(Form6->Memo1->toPlainText().isEmpty());
        stop();
    }
}

TEST_F(WindowTest, ZDebugParameterShowsTheLogAndKeepsStoredThreads)
{
    // Thread counts other than 1, so that the forced 1 in the boxes and the untouched values in
    // the file can be told apart.
    writeSettings("[Main]\nBackupWarn=1\nDDSThreads=2\nNIFThreads=3\n");
    start({QStringLiteral("debug")});
    showMainWindow();
    ASSERT_TRUE(qrvl::debugMode());
    EXPECT_FALSE(Form6->isHidden());
    EXPECT_EQ(Form6->windowTitle(), QStringLiteral("Debug Log"));
    for (QComboBox* box : {form->nmthreads, form->nmthreads2}) {
        EXPECT_EQ(box->currentText(), QStringLiteral("1"));
        EXPECT_FALSE(box->isEnabled());
    }
    qrvl::traceLine("> /data/textures/a.dds");
    qrvl::traceLine("Hash found, file skipped");
    // The log is read only after pending events have been handled, so that both lines are in it.
    QCoreApplication::processEvents();
    EXPECT_EQ(Form6->Memo1->toPlainText(),
              QStringLiteral("> /data/textures/a.dds\nHash found, file skipped"));

    // Even a pick after a run has enabled the boxes again stores nothing.
    form->nmthreads->setEnabled(true);
    // Outside debug mode this same pick stores DDSThreads=4, so the 2 found below shows that the
    // write was held back.
    pick(form->nmthreads, 4);
    form->nmthreads2->setEnabled(true);
    pick(form->nmthreads2, 4);
    const Settings stored = storedSettings();
    EXPECT_EQ(stored.at("DDSThreads"), "2");
    EXPECT_EQ(stored.at("NIFThreads"), "3");
}

// The real box for a long text scrolls instead of growing past the screen; a short one is
// the plain message box.
TEST(LongMessageBox, ALongListScrollsInOneBox)
{
    // This case has no fixture, and widgets need the application object to exist first.
    testApplication();
    QString text = QStringLiteral("The archive packer failed and the archive was left as it was:");
    // 200 names and the heading make 201 lines, far more than the box can show at once.
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("\r\n/games/Skyrim/Data/Archive number %1.bsa").arg(i);
    bool scrolls = false;
    QString shown;
    // showLongMessage() does not return until its box is closed, so the timer is set beforehand
    // and fires inside the box's own event loop. It notes what it sees and closes the box;
    // otherwise the test would wait forever.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (auto* pane = box ? box->findChild<QPlainTextEdit*>() : nullptr) {
            shown = pane->toPlainText();
            // A scroll bar's maximum above 0 means that part of the text lies outside the pane.
            scrolls = pane->verticalScrollBar()->maximum() > 0;
        }
        if (box)
            box->close();
    });
    qrvl::ui::QtDialogs().showLongMessage(nullptr, text);
    EXPECT_TRUE(scrolls);
    // The text pane returns its line breaks as a single "\n", so the expected text is converted;
    // the copy is needed because replace() changes the string it is called on.
    EXPECT_EQ(shown, QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    bool plain = false;
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        // The cast gives null for any other kind of window, and also when there is no box at all.
        plain = qobject_cast<QMessageBox*>(box) != nullptr;
        if (box)
            box->close();
    });
    qrvl::ui::QtDialogs().showLongMessage(nullptr, QStringLiteral("one line"));
    EXPECT_TRUE(plain);
}
