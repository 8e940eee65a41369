// BSA runs through the real main window (offscreen) with the real unpacker, workers and
// packer, in both folder modes; the window stays responsive while the workflow runs.

#include "RealArchives.h"
#include "WindowFixture.h"
#include "run/RunController.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

using namespace qrvl;
using namespace qrvl::test;

namespace {

class ArchiveRunWindow : public WindowTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        testApplication();
        writeSettings("[Main]\nBackupWarn=1\n");
        const fs::path tools = m_program.path().toStdString() + "/tools";
        fs::create_directories(tools);
        for (const char* tool : {"bsaunpak", "Archive"})
            fs::copy_file(kRealTools / tool, tools / tool);
        if (fs::exists(kRealTools / "nifskope"))
            fs::copy(kRealTools / "nifskope", tools / "nifskope", fs::copy_options::recursive);
        start();
        ASSERT_TRUE(form->startedUp());
        m_layout = layOut(m_home.path().toStdString() + "/game", GetParam());
        (GetParam() ? form->Standalonefolder1 : form->Skyrimoriginal1)->setChecked(true);
        form->skyrim->setText(QString::fromStdString(m_layout.folder.string() + "/"));
        form->pages->setCurrentIndex(2);
        form->bsaopt->setCurrentIndex(0);
    }

    // Presses "Optimize!" and lets the event loop run until the summary is shown. The
    // grid fills and the button stays pressable meanwhile.
    bool runToTheEnd()
    {
        m_dialogs.messages.clear();
        form->Button2Click();
        EXPECT_FALSE(form->pages->isEnabled());
        QElapsedTimer clock;
        clock.start();
        while (m_dialogs.messages.isEmpty() || form->runController()->running()) {
            if (clock.elapsed() > 120000)
                return false;
            EXPECT_TRUE(form->Button2->isEnabled());
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QApplication::processEvents();
        return true;
    }

    std::vector<Row> rows() const
    {
        std::vector<Row> out;
        for (int r = 0; r < form->sg3->rowCount(); ++r) {
            Row row;
            for (int c = 0; c < 3; ++c) {
                const QTableWidgetItem* item = form->sg3->item(r, c);
                row[c] = item ? item->text().toStdString() : std::string();
            }
            if (!row[0].empty())
                out.push_back(row);
        }
        return out;
    }

    Layout m_layout;
};

} // namespace

TEST_P(ArchiveRunWindow, FirstRunRepacksSecondRunSkipsEveryArchive)
{
    ASSERT_TRUE(runToTheEnd());
    ASSERT_GE(m_dialogs.messages.size(), 2);
    const std::string summary = m_dialogs.messages[0].toStdString();
    EXPECT_TRUE(summary.starts_with("BSA optimization completed!")) << summary;
    checkFirstRun(m_layout, rows(), summary, dataFolder().toStdString());
    // Every notice of the run is in one box after the summary: the archive that could not be
    // unpacked under its heading, each Special Edition archive (which the original edition
    // cannot load) once under the heading they share.
    ASSERT_EQ(m_dialogs.messages.size(), 2);
    const QString box = m_dialogs.messages[1];
    const auto listed = [&](const QString& heading, const std::string& name) {
        const qsizetype at = box.indexOf(QString::fromStdString(name));
        return box.count(heading) == 1 && at > box.indexOf(heading)
            && box.indexOf(QString::fromStdString(name), at + 1) < 0;
    };
    EXPECT_TRUE(listed(QStringLiteral("An archive could not be unpacked completely"), kUnpackable)) << box.toStdString();
    for (const auto& [relative, bytes] : m_layout.originals)
        if (archiveVersion(bytes) == 105 && relative.find("Skyrim - ") == std::string::npos)
            EXPECT_TRUE(listed(QString::fromLatin1(archive_text::kNotLoadableByOriginal), relative)) << relative;
    EXPECT_TRUE(fs::is_empty(dataFolder().toStdString() + "BSA"));
    EXPECT_TRUE(form->pages->isEnabled());

    const auto after = archivesNow(m_layout);
    ASSERT_TRUE(runToTheEnd());
    const std::vector<Row> again = rows();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0][0], std::string("--> ") + kUnpackable);
    checkUnchanged(m_layout, after);
}

TEST_P(ArchiveRunWindow, StopEndsTheRunWithEveryArchiveWhole)
{
    form->Button2Click();
    // Stop as soon as the first archive row is there.
    QElapsedTimer clock;
    clock.start();
    while (form->sg3->item(0, 0) == nullptr && form->runController()->running() && clock.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    form->Button2Click();
    while (form->runController()->running() && clock.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(form->runController()->running());
    EXPECT_TRUE(form->pages->isEnabled());
    EXPECT_EQ(form->Button2->text(), "Optimize!");
    for (const auto& [relative, bytes] : m_layout.originals) {
        // Each archive is either as it was or a whole archive our reader opens.
        const std::string now = readFile(m_layout.folder / relative);
        if (now != bytes) {
            EXPECT_NO_THROW(bsa::Archive::open(m_layout.folder / relative)) << relative;
        }
    }
    EXPECT_TRUE(fs::is_empty(dataFolder().toStdString() + "BSA"));
}

INSTANTIATE_TEST_SUITE_P(FolderModes, ArchiveRunWindow, testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "Standalone" : "GameRoot"; });
