// The Problems view through the real main window (offscreen), with the real texture worker
// and the real mesh tool: after a run with a damaged texture, and after one with a damaged
// mesh, the list names the file and its reason, opens itself after the summary, is there
// again from "Logs & Hashes", and "Open folder" opens the file's folder.
#include "WindowFixture.h"

#include "textures/DdsFixtures.h"
#include "ui/OpenDocument.h"
#include "ui/ProblemsWindow.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class ProblemsWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        testApplication();
        writeSettings("[Main]\nBackupWarn=1\n");
        const fs::path tools = fs::path(m_program.path().toStdString()) / "tools" / "nifskope";
        fs::create_directories(tools);
        fs::create_symlink(fs::path(QRVL_PROGRAM_DIR) / "tools" / "nifskope" / "NifSkope", tools / "NifSkope");
        start();
        ASSERT_TRUE(form->startedUp());
        m_game = fs::path(m_home.path().toStdString()) / "game";
        form->Skyrimoriginal1->setChecked(true);
        form->skyrim->setText(QString::fromStdString(m_game.string() + "/"));
        qrvl::ui::setDocumentOpener([this](const QString& path) {
            m_opened << path;
            return true;
        });
    }
    void TearDown() override { qrvl::ui::setDocumentOpener({}); }

    void put(const fs::path& file, const std::string& bytes)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    bool runTab(int tab)
    {
        form->pages->setCurrentIndex(tab);
        m_dialogs.messages.clear();
        form->Button2Click();
        QElapsedTimer clock;
        clock.start();
        while (m_dialogs.messages.isEmpty()) {
            if (clock.elapsed() > 60000)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    QStringList rows() const
    {
        QStringList out;
        const QTableWidget* list = form->problemsWindow()->List;
        for (int row = 0; row < list->rowCount(); ++row)
            out << list->item(row, 0)->text() + QStringLiteral(": ") + list->item(row, 1)->text();
        return out;
    }

    fs::path m_game;
    QStringList m_opened;
};

} // namespace

TEST_F(ProblemsWindowTest, ListsTheFailedFilesOfTheLastRunWithTheirReasonsAndFolders)
{
    using namespace qrvl::testing_dds;
    const fs::path texture = m_game / "Data/textures/armor/broken.dds";
    put(texture, makeDds({Layout::A8R8G8B8, 16, 16}).substr(0, 300));
    put(m_game / "Data/textures/armor/good.dds", makeDds({Layout::A8R8G8B8, 16, 16}));
    const fs::path mesh = m_game / "Data/meshes/clutter/broken.nif";
    fs::create_directories(mesh.parent_path());
    fs::copy_file(fs::path(QRVL_TESTDATA_DIR) / "nif/se_nifly_Corrupted.nif", mesh);
    fs::permissions(mesh, fs::perms::owner_write, fs::perm_options::add);

    struct Run {
        int tab;
        fs::path file;
        QString reason;
    };
    const Run runs[] = {{0, texture, QStringLiteral("truncated")}, {1, mesh, QStringLiteral("damaged mesh")}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.file.string());
        ASSERT_TRUE(runTab(run.tab));
        // After the summary the list is there on its own, beside the window, not modal.
        ASSERT_NE(form->problemsWindow(), nullptr);
        EXPECT_TRUE(form->problemsWindow()->isVisible());
        EXPECT_FALSE(form->problemsWindow()->isModal());
        const QStringList listed = rows();
        ASSERT_EQ(listed.size(), 1) << listed.join(QLatin1Char('\n')).toStdString();
        // Named below the run's folder, the whole path in the tooltip.
        const QString relative = QString::fromStdString(fs::relative(run.file, m_game).string());
        EXPECT_TRUE(listed[0].startsWith(relative + QStringLiteral(": "))) << listed[0].toStdString();
        EXPECT_EQ(form->problemsWindow()->List->item(0, 0)->toolTip(), QString::fromStdString(run.file.string()));
        EXPECT_TRUE(listed[0].contains(run.reason)) << listed[0].toStdString();
        EXPECT_EQ(form->problemsWindow()->Label1->text(), QStringLiteral("Files the last run could not optimize: 1"));

        m_opened.clear();
        form->problemsWindow()->OpenFolder->click();
        EXPECT_EQ(m_opened, QStringList{QString::fromStdString(run.file.parent_path().string())});

        // Closed, it comes back from "Logs & Hashes" with the same list.
        form->problemsWindow()->close();
        form->Problems1->trigger();
        EXPECT_TRUE(form->problemsWindow()->isVisible());
        EXPECT_EQ(rows(), listed);
        form->problemsWindow()->close();
    }

    // A run without failures leaves the view closed, and the menu says there were none.
    fs::remove(texture);
    ASSERT_TRUE(runTab(0));
    EXPECT_FALSE(form->problemsWindow()->isVisible());
    form->Problems1->trigger();
    EXPECT_EQ(form->problemsWindow()->List->rowCount(), 0);
    EXPECT_EQ(form->problemsWindow()->Label1->text(), QStringLiteral("The last run had no problems."));
    EXPECT_FALSE(form->problemsWindow()->OpenFolder->isEnabled());
}
