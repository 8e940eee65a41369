// Runs through the real main window (offscreen): Button2, the timers, the grids.
#include "../ui/WindowFixture.h"

#include "run/FileDispatcher.h"
#include "run/RunController.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QToolButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/Waits.h"

using qrvl::test::Countdown;
using qrvl::test::waitUntil;

namespace {

// Lets the event loop run (timers, queued rows) until pred holds. The limit only keeps a
// broken run from hanging the suite.
template <class Pred> bool runUntil(Pred pred)
{
    QElapsedTimer clock;
    clock.start();
    // The predicate is tested before any event is handled, so a condition that already holds
    // returns true without turning the loop.
    while (!pred()) {
        if (clock.elapsed() > 30000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Starts the real window over a test home folder and drives it by calling its handlers directly.
// Tests put files below game(), press Button2 through Button2Click(), and take the first recorded
// message as the end of the run.
class RunWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        testApplication();
        // The settings go in before start(), so the window comes up with them already in place.
        writeSettings("[Main]\nBackupWarn=1\n");
        start();
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on with a
        // window that did not start.
        ASSERT_TRUE(form->startedUp());
    }
    // Ends in a slash so that relative names can be appended. The folder itself is not created
    // here; file() does that, and RefusalsLeaveThePreviousResults counts on it being absent at
    // first.
    QString game() const { return m_home.path() + QStringLiteral("/game/"); }
    void file(const QString& relative)
    {
        const QString path = game() + relative;
        // Creates the missing parents too, the game folder among them. The temporary stream below
        // closes at the end of its statement, so the one-byte file is complete on return.
        QDir().mkpath(QFileInfo(path).path());
        std::ofstream(path.toStdString()) << "x";
    }
    // The controller exists after the first press; a press with no folder makes it and
    // only says so. Then the test's workers go in.
    void useWorkers(qrvl::Workers workers)
    {
        // Leaves the folder box empty, so a test that goes on to start a run must set the folder
        // after this call.
        form->skyrim->clear();
        form->Button2Click();
        // finished() takes any message as the end of the run; the one from the empty press would
        // end that wait at once.
        m_dialogs.messages.clear();
        ASSERT_NE(form->runController(), nullptr);
        form->runController()->environment().workers = std::move(workers);
    }
    bool finished()
    {
        // Holds as soon as one message is there, so the list must be empty when the run is
        // started.
        return runUntil([&] { return !m_dialogs.messages.isEmpty(); });
    }
    QString cell(QTableWidget* grid, int row, int column)
    {
        // A cell that was never filled has no item and reads as an empty string, which lets tests
        // poll for the first row.
        const QTableWidgetItem* item = grid->item(row, column);
        return item ? item->text() : QString();
    }
};

qrvl::WorkerFn halvingWorker(Countdown* gate = nullptr)
{
    // The gate is captured as a plain pointer, so the Countdown must outlive every job. Only names
    // ending in 0.dds wait on it, and they wait before adding totals or a row, so a held file
    // leaves no trace in the results.
    return [gate](const qrvl::WorkerJob& job) {
        if (gate && job.fileName.ends_with("0.dds"))
            gate->wait("the test to let 0.dds go");
        // Each call reports 2048 bytes before and 1024 after, a saving of exactly 1 KB per file,
        // from which the expected summaries are worked out.
        job.run.results->AddToTotal(qrvl::Total::BytesBefore, 2048);
        job.run.results->AddToTotal(qrvl::Total::BytesAfter, 1024);
        // Keeps what follows the last slash. Without a slash, rfind gives npos, and adding 1 wraps
        // to 0, so the whole name is kept.
        job.run.results->AddResultRow(job.grid, job.fileName.substr(job.fileName.rfind('/') + 1),
                                      qrvl::FormatKB(2048), qrvl::FormatKB(1024));
    };
}

} // namespace

TEST_F(RunWindowTest, RefusalsLeaveThePreviousResults)
{
    // A row placed by hand: it survives only if a refused press returns without clearing the grid.
    form->sg->setItem(0, 0, new QTableWidgetItem(QStringLiteral("old row")));
    form->skyrim->clear();
    form->Button2Click();
    // The folder is named but does not exist yet, which gives the second refusal; once created,
    // but still empty, it gives the third.
    form->skyrim->setText(game());
    form->Button2Click();
    QDir().mkpath(game());
    form->Button2Click();
    // The messages come in the order of the presses. The second names the folder without its
    // trailing slash, hence chopped(1), while the third keeps the slash.
    EXPECT_EQ(m_dialogs.messages,
              (QStringList{QStringLiteral("Browse Skyrim root directory first"),
                           QStringLiteral("Folder not found: ") + game().chopped(1),
                           QStringLiteral("No textures found\r\n\r\nSearched in: ") + game() +
                               QStringLiteral("Data/textures/\r\n\r\nThis folder has no Data folder. For a folder "
                                              "that holds the files themselves (a mod's folder), choose \"Standalone "
                                              "folder\" with the folder-mode button next to the folder box.")}));
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
    EXPECT_TRUE(form->pages->isEnabled());
    EXPECT_EQ(cell(form->sg, 0, 0), QStringLiteral("old row"));
}

TEST_F(RunWindowTest, OneFileRunShowsNoProgressThenTheFinalText)
{
    // useWorkers() is not called here, so the run uses the controller's own workers on a file that
    // holds just the letter x.
    file(QStringLiteral("Data/textures/a.dds"));
    form->skyrim->setText(game());
    form->Button2Click();
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(form->pages->isEnabled());
    EXPECT_FALSE(form->nmthreads->isEnabled());
    EXPECT_TRUE(form->SpeedButton1->isEnabled());
    // The handler is called directly, so the check does not depend on the timer's interval.
    form->Timer3Timer();
    EXPECT_TRUE(form->queue->text().isEmpty()); // a one-file run has no progress text
    ASSERT_TRUE(finished());
    // The seconds vary from run to run, so only the text on either side of them is compared.
    EXPECT_TRUE(form->queue->text().startsWith(QStringLiteral("Completed: 100% in ")));
    EXPECT_TRUE(form->queue->text().endsWith(QStringLiteral(" s")));
    // No worker changed anything: no log entry and the "already optimal" summary.
    EXPECT_EQ(m_dialogs.messages,
              QStringList{QStringLiteral("Texture optimization completed!\r\n\r\nAll textures are already optimal")});
    EXPECT_FALSE(QFile::exists(dataFolder() + QStringLiteral("processinglog.htm")));
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
    EXPECT_TRUE(form->pages->isEnabled());
    EXPECT_FALSE(form->Timer3->isActive());
}

TEST_F(RunWindowTest, TwoFileRunStaysAtZeroUntilBothAreDoneAndFillsTheGrid)
{
    Countdown release;
    // While 0.dds is held, 1.dds can get through on another thread or by being taken first.
    useWorkers({halvingWorker(&release), {}});
    file(QStringLiteral("Data/textures/0.dds"));
    file(QStringLiteral("Data/textures/1.dds"));
    form->skyrim->setText(game());
    form->Button2Click();
    ASSERT_TRUE(runUntil([&] { return !cell(form->sg, 0, 0).isEmpty(); })); // 1.dds done
    form->Timer3Timer();
    // One of the two files is finished here, yet the text still says 0%.
    EXPECT_TRUE(form->queue->text().startsWith(QStringLiteral("Completed: 0% in "))) << form->queue->text().toStdString();
    release.countDown();
    ASSERT_TRUE(finished());
    EXPECT_EQ(form->sg->rowCount(), 2);
    // Rows stand in the order the files finished, not in name order: 0.dds was held until the row
    // of 1.dds had been seen.
    EXPECT_EQ(cell(form->sg, 0, 0), QStringLiteral("1.dds"));
    EXPECT_EQ(cell(form->sg, 1, 0), QStringLiteral("0.dds"));
    EXPECT_EQ(cell(form->sg, 1, 2), QStringLiteral("1.00 KB"));
    // Two files save 1024 bytes each, 2048 in all: 2.00 KB, which rounds to 0.00 MB.
    EXPECT_EQ(m_dialogs.messages.value(0),
              QStringLiteral("Texture optimization completed!\r\n\r\nTextures optimized: 2\r\nTotal size reduce: 0.00 MB (2.00 KB)"));
    EXPECT_TRUE(QFile::exists(dataFolder() + QStringLiteral("processinglog.htm")));
}

TEST_F(RunWindowTest, StopFinishesTheJobInHandAndReportsWhatWasDone)
{
    Countdown release;
    std::atomic<int> started{0};
    useWorkers({[&](const qrvl::WorkerJob& job) {
                    // Counted on entry, before the gate, so the number includes a job that is
                    // still being held.
                    started.fetch_add(1);
                    halvingWorker(&release)(job);
                },
                {}});
    for (int i = 0; i < 6; ++i)
        file(QStringLiteral("Data/textures/%1.dds").arg(i));
    form->nmthreads->setCurrentIndex(0); // one thread
    form->skyrim->setText(game());
    form->Button2Click();
    // Stop is pressed only once a job has begun; otherwise there might be no job in hand to
    // finish.
    ASSERT_TRUE(runUntil([&] { return started.load() >= 1; }));
    // The job in hand can finish only after the button has turned back to "Optimize!".
    std::thread releaser([&] {
        waitUntil([&] { return form->Button2->property("Tag").toInt() == 0; }, "the button back to Optimize!");
        release.countDown();
    });
    // Should this press wait for the worker, no later line of the test could release it, so the
    // releasing thread is started beforehand.
    form->Button2Click();
    // Joined before the next ASSERT, because returning early with a joinable std::thread would
    // terminate the process.
    releaser.join();
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
    ASSERT_TRUE(finished());
    // It says it was stopped, and how far it got.
    EXPECT_LT(started.load(), 6);
    EXPECT_TRUE(form->queue->text().startsWith(QStringLiteral("Stopped: %1 of 6 files in ").arg(started.load())))
        << form->queue->text().toStdString();
    // How many files get through is not fixed, so the text is built from the count. The first
    // arg() fills both %1 markers and the second fills %2; at 1 KB a file the two numbers are
    // equal, so one file gives "1 of 6" and "1.00 KB".
    EXPECT_EQ(m_dialogs.messages.value(0),
              QStringLiteral("Texture optimization stopped!\r\n\r\nFiles done: %1 of 6\r\nTextures optimized: "
                             "%1\r\nTotal size reduce: 0.00 MB (%2.00 KB)")
                  .arg(started.load())
                  .arg(started.load()));
}

TEST_F(RunWindowTest, ProgressBarCountsBytesAndGivesTheTimeLeftAfterTheFirstSeconds)
{
    // One thread; the second file's job waits until the test lets it go, and the clock is
    // the test's, so the run takes exactly as long as the test says.
    Countdown release;
    std::atomic<int> calls{0};
    std::atomic<bool> secondTaken{false};
    std::mutex lock;
    std::string second;
    useWorkers({[&](const qrvl::WorkerJob& job) {
                    // fetch_add returns the value before the addition, so 1 marks the second call;
                    // the first job returns at once.
                    if (calls.fetch_add(1) == 1) {
                        {
                            std::lock_guard guard(lock);
                            second = job.fileName;
                        }
                        // Set after the name is stored, so once the test sees the flag the name is
                        // there to read.
                        secondTaken = true;
                        release.wait("the test to let the second file go");
                    }
                },
                {}});
    std::atomic<std::int64_t> clock{100'000'000};
    // Replaced before the press, so the run starts at 100,000,000 microseconds and the moments
    // below are offsets from that.
    form->runController()->environment().clock = [&] { return clock.load(); };
    for (const auto& [name, bytes] : {std::pair{"small.dds", 1000}, std::pair{"large.dds", 3000}}) {
        QDir().mkpath(game() + QStringLiteral("Data/textures"));
        std::ofstream(game().toStdString() + "Data/textures/" + name) << std::string(bytes, 'x');
    }
    // With one thread the second job cannot begin until the first has ended, which makes the state
    // checked below a fixed one.
    form->nmthreads->setCurrentIndex(0);
    form->skyrim->setText(game());
    form->Button2Click();
    // Both conditions are needed: one job counted as finished and the other held in its worker.
    ASSERT_TRUE(runUntil(
        [&] { return form->runController()->fileDispatcher()->finishedJobs() == 1 && secondTaken.load(); }));
    const bool largeFirst = [&] {
        std::lock_guard guard(lock);
        return second.ends_with("small.dds");
    }();
    // The bar goes by bytes, not files: 3000 of 4000 bytes done is 750 of 1000 steps, and 1000 of
    // 4000 is 250.
    const int expected = largeFirst ? 750 : 250;

    struct Moment {
        std::int64_t elapsedMicros;
        QString format;
    };
    // Time left is elapsed time times bytes left over bytes done. After 12 s that is 12 * 1000 /
    // 3000 = 4 s with the large file done, or 12 * 3000 / 1000 = 36 s with the small one. After
    // 120 s it is 40 s or 360 s, shown as 6 min 0 s.
    const Moment moments[] = {
        {2'000'000, QStringLiteral("%p%")}, // too early to say
        {12'000'000, QStringLiteral("%p%  About ") + (largeFirst ? QStringLiteral("4 s left") : QStringLiteral("36 s left"))},
        {120'000'000, QStringLiteral("%p%  About ") + (largeFirst ? QStringLiteral("40 s left") : QStringLiteral("6 min 0 s left"))},
    };
    for (const Moment& moment : moments) {
        clock = 100'000'000 + moment.elapsedMicros;
        form->Timer3Timer();
        // No file finishes between the moments, so the value stays put and only the time in the
        // format changes.
        EXPECT_EQ(form->ProgressBar1->value(), expected);
        EXPECT_EQ(form->ProgressBar1->format(), moment.format);
    }
    EXPECT_EQ(form->currentfile->toolTip().toStdString(), second);
    // The label may be shortened with an ellipsis (0x2026). section() with -1 takes what follows
    // the last one, or the whole text if there is none, so both forms pass.
    EXPECT_TRUE(second.ends_with(form->currentfile->text().section(QChar(0x2026), -1).toStdString()));
    release.countDown();
    ASSERT_TRUE(finished());
    EXPECT_EQ(form->ProgressBar1->value(), TForm1::kProgressSteps);
    // The clock still stands at the last moment, 120 s after the start, so the duration can be
    // compared exactly.
    EXPECT_TRUE(form->queue->text().startsWith(QStringLiteral("Completed: 100% in 120 s")));
}

TEST_F(RunWindowTest, StopSaysStoppingAtOnceWhileAnArchiveRunEnds)
{
    // An archive workflow that only waits for Stop, as one inside an archive would.
    struct WaitingWorkflow final : qrvl::RunThread {
        std::thread thread;
        // Destroying a joinable std::thread terminates the process, so the workflow waits for its
        // thread before its members go.
        ~WaitingWorkflow() override { thread.join(); }
    };
    Countdown ending;
    // No file worker is needed, but this call also makes the controller, which must exist before
    // the workflow can be set.
    useWorkers({});
    form->runController()->setArchiveWorkflow(
        [&](qrvl::RunController& run, qrvl::ArchiveRun& shared) -> std::unique_ptr<qrvl::RunThread> {
            auto workflow = std::make_unique<WaitingWorkflow>();
            workflow->thread = std::thread([&run, &shared, &ending] {
                waitUntil([&] { return shared.stopRequested(); }, "the stop");
                // Holds the workflow after it has noticed the stop, so that the "Stopping..."
                // state lasts long enough to be checked.
                ending.wait("the test to let the workflow end");
                run.postArchiveWorkflowEnded();
            });
            return workflow;
        });
    file(QStringLiteral("Data/Mod.bsa"));
    form->pages->setCurrentIndex(2);
    form->skyrim->setText(game());
    form->Button2Click();
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Stop"));
    // This press has to return while the workflow is still held, since the countDown that frees it
    // comes later on this same thread.
    form->Button2Click();
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Stopping..."));
    EXPECT_FALSE(form->Button2->isEnabled());
    ending.countDown();
    ASSERT_TRUE(finished());
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
    EXPECT_TRUE(form->Button2->isEnabled());
}

TEST_F(RunWindowTest, AnArchiveRunsBarCountsArchivesAndTheBytesOfTheFilesInTheOneInWork)
{
    // A workflow of the test's own at the second of three archives: two unpacked files of
    // 1000 and 3000 bytes on one thread, the second held until the test lets it go.
    struct Workflow final : qrvl::RunThread {
        std::thread thread;
        ~Workflow() override { thread.join(); }
    };
    const std::string unpacked = m_home.path().toStdString() + "/unpack/";
    QDir().mkpath(QString::fromStdString(unpacked + "textures"));
    std::ofstream(unpacked + "textures/small.dds") << std::string(1000, 'x');
    std::ofstream(unpacked + "textures/large.dds") << std::string(3000, 'x');
    Countdown release;
    std::atomic<int> calls{0};
    std::atomic<bool> secondTaken{false};
    // Written by the workflow's thread and read by the test's, hence atomic.
    std::atomic<qrvl::TThreadFileLog*> dispatcher{nullptr};
    useWorkers({[&](const qrvl::WorkerJob&) {
                    if (calls.fetch_add(1) == 1) {
                        secondTaken = true;
                        release.wait("the test to let the second file go");
                    }
                },
                {}});
    form->runController()->setArchiveWorkflow(
        [&](qrvl::RunController& run, qrvl::ArchiveRun& shared) -> std::unique_ptr<qrvl::RunThread> {
            auto workflow = std::make_unique<Workflow>();
            // The context and the workers are copied when the thread is made; the test's locals
            // are used by reference and must live until the run has ended.
            workflow->thread = std::thread([&, context = run.context(), workers = run.environment().workers] {
                auto own = std::make_unique<qrvl::TThreadFileLog>(1, context, workers);
                // The plain pointer is kept before ownership moves to the shared run, because own
                // is empty after the move.
                dispatcher = own.get();
                shared.swapDispatcher(std::move(own));
                // The archive index counts from 0, so 1 is the second of the three.
                shared.setArchive(1, 0);
                for (const char* name : {"small.dds", "large.dds"})
                    dispatcher.load()->AddJob(unpacked + "textures/" + name, "B.bsa");
                waitUntil([&] { return dispatcher.load()->Queue().pending() <= 0; }, "both jobs taken");
                shared.swapDispatcher(nullptr); // joins its thread
                // Posted last, when the dispatcher has already been taken back and its thread
                // joined.
                run.postArchiveWorkflowEnded();
            });
            return workflow;
        });
    for (const char* name : {"A.bsa", "B.bsa", "C.bsa"})
        file(QStringLiteral("Data/") + QLatin1String(name));
    form->nmthreads->setCurrentIndex(0);
    form->pages->setCurrentIndex(2);
    form->skyrim->setText(game());
    form->Button2Click();
    // The order of the two tests matters: secondTaken can be true only after the dispatcher
    // pointer was set, so the pointer is not followed while null.
    ASSERT_TRUE(runUntil([&] { return secondTaken.load() && dispatcher.load()->finishedJobs() == 1; }));
    form->Timer3Timer();
    // One archive done of three, and a quarter or three quarters of the second's bytes.
    const int value = form->ProgressBar1->value();
    // With the small file done: (1 + 1000/4000) / 3 of 1000 steps is 416.7, shown as 417. With the
    // large one done: (1 + 3000/4000) / 3 gives 583.3, shown as 583.
    EXPECT_TRUE(value == 417 || value == 583) << value;
    // At 417 the small file is the finished one, so the large file is in work; at 583 it is the
    // other way round.
    const QString inner = value == 417 ? QStringLiteral("textures/large.dds") : QStringLiteral("textures/small.dds");
    // The second archive as the run lists them (folder order).
    const QString archive = QString::fromStdString(form->runController()->archiveRun().archives().at(1));
    EXPECT_EQ(form->currentfile->text(), QFileInfo(archive).fileName() + QStringLiteral(": ") + inner);
    EXPECT_EQ(form->currentfile->toolTip(), archive + QStringLiteral("\n") + inner);
    release.countDown();
    ASSERT_TRUE(finished());
}

TEST_F(RunWindowTest, SizeColumnsWidenToTheirTextAndTheRowTellsTheDimensions)
{
    useWorkers({});
    const std::string wide = "[A8R8G8B8] " + qrvl::FormatKB(16777349);
    form->results().AddResultRow(qrvl::GridId::Dds, "huge.dds", wide, "[DXT5] " + qrvl::FormatKB(5592405),
                                 qrvl::RowDetail{"/game/huge.dds", "A8R8G8B8", "DXT5", 16777349, 5592405, 3000, 1500,
                                                 2048, 1024});
    // The row reaches the grid through the event loop, so the loop must turn before the widths are
    // read.
    QApplication::processEvents();
    const QFontMetrics metrics(form->sg->font());
    EXPECT_GT(form->sg->columnWidth(1), metrics.horizontalAdvance(QString::fromStdString(wide)));
    EXPECT_EQ(form->sg->columnWidth(2), 130);
    // The name column takes what the size columns leave, less 8 pixels. At the design's widths
    // that is 130 + 130 + 8 = 268, the number used at the end.
    EXPECT_EQ(form->sg->columnWidth(0), form->sg->width() - 8 - form->sg->columnWidth(1) - 130);
    EXPECT_EQ(form->sg->item(0, 1)->toolTip(),
              QStringLiteral("/game/huge.dds\nBefore: A8R8G8B8, 3000 x 1500, 16777349 bytes\n"
                             "After: DXT5, 2048 x 1024, 5592405 bytes"));
    // The next run starts from the design's widths.
    form->results().resetForRun(qrvl::GridId::Dds);
    QApplication::processEvents();
    EXPECT_EQ(form->sg->columnWidth(1), 130);
    EXPECT_EQ(form->sg->columnWidth(0), form->sg->width() - 268);
}

TEST_F(RunWindowTest, LogMenuClearsTheHashesOfOneKind)
{
    const std::string hashes = (dataFolder() + QStringLiteral("hashes.ini")).toStdString();
    // Reads the file afresh on each call, so every check sees what is on disk at that moment.
    auto stored = [&] {
        std::ifstream in(hashes);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // One entry of each kind: a texture, a mesh and an archive. Clearing one kind must leave the
    // others.
    std::ofstream(hashes) << "[MD5]\ntextures\\a.dds=00\nmeshes\\b.nif=00\nMod.bsa_1=00\n";
    // Each clearing asks first; No keeps every hash.
    m_dialogs.answers = {false, false, true, true};
    form->NIFhashes1->trigger();
    form->Allhashes1->trigger();
    EXPECT_NE(stored().find("b.nif"), std::string::npos);
    EXPECT_TRUE(m_dialogs.messages.isEmpty());
    form->DDShashes1->trigger();
    EXPECT_EQ(stored().find("a.dds"), std::string::npos);
    EXPECT_NE(stored().find("b.nif"), std::string::npos);
    form->Allhashes1->trigger();
    EXPECT_EQ(stored().find("b.nif"), std::string::npos);
    EXPECT_EQ(m_dialogs.messages,
              (QStringList{QStringLiteral("DDS hashes were cleared"), QStringLiteral("All hashes were cleared")}));
    // Fatal on purpose: the lines below index up to questions[3], which must exist.
    ASSERT_EQ(m_dialogs.questions.size(), 4u);
    EXPECT_TRUE(m_dialogs.questions[0].text.startsWith(QStringLiteral("Forget the recorded NIF hashes?")));
    EXPECT_TRUE(m_dialogs.questions[1].text.startsWith(QStringLiteral("Forget all recorded hashes?")));
    EXPECT_TRUE(m_dialogs.questions[2].text.startsWith(QStringLiteral("Forget the recorded DDS hashes?")));
    EXPECT_EQ(m_dialogs.questions[3].caption, QStringLiteral("Clear hashes"));
}
