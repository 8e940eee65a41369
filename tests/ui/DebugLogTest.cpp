/*
 * Checks that trace lines written by several threads reach the debug log whole and in order, that
 * the wait window shows its caller's texts without being modal, and that closing the main window
 * ends the event loop in debug mode. The waits process events until the expected state or a
 * deadline is reached, so a failure ends in a failed check and not in a hang.
 */
#include "WindowFixture.h"

#include "app/DebugTrace.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <thread>
#include <vector>

TEST(DebugLog, LinesFromManyThreadsArriveWholeAndInOrder)
{
    testApplication();
    // Exists before the first writer starts, so no line is appended without a log window to
    // receive it.
    TForm6 log;
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop variable changes while the threads run.
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                qrvl::debugTrace().append("> worker " + std::to_string(t) + " line " + std::to_string(i) +
                                          " /a/long/path/to/some/texture_" + std::to_string(i) + ".dds");
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    QElapsedTimer waited;
    waited.start();
    // Each line is a text block, so 4 * 300 = 1200 blocks are awaited. The ten-second limit lets
    // the size check below report lost lines.
    while (log.Memo1->blockCount() < kThreads * kLines && waited.elapsed() < 10000)
        QCoreApplication::processEvents();

    const QStringList lines = log.Memo1->toPlainText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), kThreads * kLines);
    // Holds the line number expected next from each thread. Lines of different threads may mix
    // freely; order is required within one thread.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 6) << line.toStdString();
        const int t = parts[2].toInt();
        const int i = parts[4].toInt();
        ASSERT_EQ(i, next[t]) << "out of order: " << line.toStdString();
        EXPECT_EQ(parts[5], QStringLiteral("/a/long/path/to/some/texture_%1.dds").arg(i));
        ++next[t];
    }
}

TEST(WaitWindow, ShowsTheCallersTextsWithoutBlocking)
{
    testApplication();
    TForm5 wait;
    EXPECT_EQ(wait.windowTitle(), QStringLiteral("Updating exclusions..."));
    EXPECT_EQ(wait.Label1->text(), QStringLiteral("Please wait..."));
    EXPECT_TRUE(wait.isHidden());
    wait.showWait(QStringLiteral("Removing hashes..."), QStringLiteral("Completed: 10%"), nullptr);
    EXPECT_TRUE(wait.isVisible());
    EXPECT_FALSE(wait.isModal());
    EXPECT_EQ(wait.windowTitle(), QStringLiteral("Removing hashes..."));
    EXPECT_EQ(wait.Label1->text(), QStringLiteral("Completed: 10%"));
    wait.hideWait();
    EXPECT_TRUE(wait.isHidden());
}

// Started with "debug", the Debug Log is shown and ignores being closed; closing the main
// window must still end the program's event loop.
TEST_F(WindowTest, ClosingTheMainWindowEndsTheProgramInDebugMode)
{
    start({QStringLiteral("debug")});
    form->show(); // the real first show: backup question (answered Yes), then the Debug Log
    ASSERT_NE(Form6, nullptr);
    QElapsedTimer waited;
    waited.start();
    while (!Form6->isVisible() && waited.elapsed() < 5000)
        QCoreApplication::processEvents();
    ASSERT_TRUE(Form6->isVisible());

    QTimer closer;
    closer.setSingleShot(true);
    // The close has to happen inside exec(), because without a running loop there would be nothing
    // for it to end. The zero timer fires as soon as the loop starts.
    QObject::connect(&closer, &QTimer::timeout, form, [this] { form->close(); });
    closer.start(0);
    bool hung = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Breaks a loop that did not end by itself. The nonzero exit code and the flag tell this from
    // the normal end with code 0.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        hung = true;
        QCoreApplication::exit(99);
    });
    watchdog.start(5000);
    const int code = QCoreApplication::exec();
    watchdog.stop();
    EXPECT_FALSE(hung) << "the event loop kept running after the main window closed";
    EXPECT_EQ(code, 0);
}
