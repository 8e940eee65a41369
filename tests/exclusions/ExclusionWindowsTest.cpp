/*
 * Runs the exclusion editors and the log menu through live windows and compares the places that
 * must agree: the text in the memo, the rules that decide exclusion, and the files on disk. Form2
 * edits the texture masks kept in exclusions.txt, Form4 the mesh masks kept in exclusions2.txt.
 * Files a test wants loaded are written before start(), since the windows read them as they are
 * created. Questions and messages go through m_dialogs, which supplies the answers and records
 * what was said.
 */
#include "../ui/WindowFixture.h"

#include "common/AtomicFile.h"
#include "exclusions/Exclusions.h"
#include "exclusions/ListFile.h"
#include "results/ProcessingLog.h"
#include "ui/OpenDocument.h"
#include "ui/TForm2.h"
#include "ui/TForm4.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class ExclusionWindowsTest : public WindowTest {
protected:
    // The name is appended with no separator between, so this counts on dataFolder() ending in
    // one.
    std::string dataFile(const char* name) const { return (dataFolder() + QString::fromLatin1(name)).toStdString(); }

    void putFile(const char* name, std::string_view bytes)
    {
        // Tests call this before start(), when the folder may not exist yet. A failed ASSERT
        // leaves just this helper; the test body runs on.
        QDir().mkpath(dataFolder());
        ASSERT_TRUE(qrvl::writeFileAtomically(dataFile(name), bytes).ok);
    }

    std::string fileBytes(const char* name) const
    {
        std::string bytes;
        qrvl::readWholeFile(dataFile(name), bytes);
        return bytes;
    }

    // Clicks Button4 and notes which modal editor came up, closing it at once.
    QString editorOpenedByButton4()
    {
        QString opened;
        QObject guard; // cancels the check when no editor came up
        // Queued before the click because a modal editor holds Button4Click() in its own event
        // loop. The timer fires inside that loop, notes the window's name and closes it, which
        // lets the click return. With no modal loop the timer is still pending at return, and the
        // end of guard keeps it from writing to a dead local.
        QTimer::singleShot(0, &guard, [&opened] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                opened = modal->objectName();
                modal->close();
            }
        });
        form->Button4Click();
        return opened;
    }
};

TEST_F(ExclusionWindowsTest, EditorsLoadTheirListsAtCreationInTheirEncodings)
{
    putFile("exclusions.txt", qrvl::EncodeListText({"*\\one\\*", "", "*\\two\\*"}, qrvl::TextEncoding::Utf16LE));
    putFile("exclusions2.txt", "*\\grassy\\*\n");
    start();
    // The empty line between the masks must come through as a line of its own, while the line end
    // that closes exclusions2.txt must not add one to the other memo.
    EXPECT_EQ(Form2->Memo1->toPlainText(), QStringLiteral("*\\one\\*\n\n*\\two\\*"));
    EXPECT_EQ(Form4->Memo1->toPlainText(), QStringLiteral("*\\grassy\\*"));
    EXPECT_EQ(qrvl::ProgramExclusions().userTextures().lines(), (Lines {"*\\one\\*", "", "*\\two\\*"}));
    EXPECT_TRUE(qrvl::IsMeshExcluded("/g/Data/meshes/grassy/a.nif"));

    // Save && Close writes the edited text back as UTF-16 LE with CR LF.
    Form2->Memo1->setPlainText(QStringLiteral("*\\three\\*\n"));
    Form2->show();
    Form2->Button1->click();
    EXPECT_FALSE(Form2->isVisible());
    // The memo's text ended in a line break, yet one line is saved, not a mask followed by an
    // empty line.
    EXPECT_EQ(fileBytes("exclusions.txt"), qrvl::EncodeListText({"*\\three\\*"}, qrvl::TextEncoding::Utf16LE));
}

TEST_F(ExclusionWindowsTest, ClosingWithoutSavingKeepsTheEditInEffectOnly)
{
    start();
    // Checked before the edit, so that the later true can be put down to the new mask.
    EXPECT_FALSE(qrvl::IsTextureExcluded("/g/Data/textures/armor/a.dds"));
    Form2->show();
    Form2->Memo1->setPlainText(QStringLiteral("*\\armor\\*"));
    Form2->close();
    EXPECT_TRUE(qrvl::IsTextureExcluded("/g/Data/textures/armor/a.dds"));
    EXPECT_EQ(Form2->Memo1->toPlainText(), QStringLiteral("*\\armor\\*"));
    EXPECT_FALSE(QFile::exists(dataFolder() + QStringLiteral("exclusions.txt")));

    // After a restart the unsaved mask is gone.
    stop();
    // The windows are built anew from disk, where no exclusions.txt was written, so both the rule
    // and the memo come back empty.
    start();
    EXPECT_FALSE(qrvl::IsTextureExcluded("/g/Data/textures/armor/a.dds"));
    EXPECT_TRUE(Form2->Memo1->toPlainText().isEmpty());
}

TEST_F(ExclusionWindowsTest, FailedSaveKeepsTheEditorOpenAndSaysWhy)
{
    start();
    // Made after start(), so the save meets the folder but the load at creation does not.
    QDir().mkpath(dataFolder() + QStringLiteral("exclusions2.txt")); // a folder in the file's place
    Form4->show();
    Form4->Memo1->setPlainText(QStringLiteral("*\\x\\*"));
    Form4->Button1->click();
    EXPECT_TRUE(Form4->isVisible());
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    // Only the start is compared, which leaves the wording of the cause open.
    EXPECT_TRUE(m_dialogs.messages[0].startsWith(QStringLiteral("Failed to save the exclusion list: ")));
    Form4->close();
}

TEST_F(ExclusionWindowsTest, EditorLayoutAndTexts)
{
    start();
    Form4->show();
    EXPECT_EQ(Form4->windowTitle(), QStringLiteral("Exclude meshes from optimization by mask"));
    // The design's 479 x 386, wider where the example path needs it (DejaVu is wider than
    // Tahoma), and two lines on sets under the design's lines.
    EXPECT_EQ(Form4->height(), 420);
    // QRect::right() is the last pixel inside the label, so + 1 steps past it and 8 is the margin.
    // A label with right() at 520 gives a width of 529; one ending at 470 or less leaves 479.
    EXPECT_EQ(Form4->width(), std::max(479, Form4->Label3->geometry().right() + 1 + 8));
    EXPECT_EQ(Form2->width(), 479);
    EXPECT_TRUE(Form4->Label6->text().startsWith(QStringLiteral("Sets: [abc] ")));
    EXPECT_EQ(Form4->Label6->text().count(QLatin1Char('\n')), 1);
    EXPECT_GE(Form4->Label6->y(), Form4->Label5->geometry().bottom());
    EXPECT_EQ(Form4->Memo1->geometry(), QRect(8, 8, Form4->width() - 16, 264));
    // The 151 is the button's 143 plus the margin of 8: at a width of 479 it starts at 328 and
    // ends 8 short of the edge.
    EXPECT_EQ(Form4->Button1->geometry(), QRect(Form4->width() - 151, 353, 143, 25));
    // Qt takes a single ampersand as a shortcut mark; the doubled one is drawn as one.
    EXPECT_EQ(Form4->Button1->text(), QStringLiteral("Save && Close"));
    EXPECT_TRUE(Form4->Label1->font().bold());
    EXPECT_EQ(Form4->Label3->text(),
        QStringLiteral(" C:\\Program Files (x86)\\Steam\\Steamapps\\common\\skyrim\\Data\\meshes\\effects\\troughwater.nif"));
    EXPECT_EQ(Form4->Label4->text(), QStringLiteral("Mask to exclude this file will be: *\\effects\\troughwater.nif"));
    EXPECT_EQ(Form4->Label5->text(), QStringLiteral("Mask to exclude the whole folder: *\\effects\\*"));
    Form4->close();
    Form2->show();
    EXPECT_EQ(Form2->windowTitle(), QStringLiteral("Exclude textures from optimization by mask"));
    EXPECT_EQ(Form2->Label5->text(), QStringLiteral("Mask to exclude the whole folder: *\\water\\*"));
    Form2->close();
}

TEST_F(ExclusionWindowsTest, ExclusionsButtonOpensTheEditorOfTheTab)
{
    start();
    form->pages->setCurrentIndex(0);
    EXPECT_EQ(editorOpenedByButton4(), QStringLiteral("Form2"));
    form->pages->setCurrentIndex(1);
    EXPECT_EQ(editorOpenedByButton4(), QStringLiteral("Form4"));
    form->pages->setCurrentIndex(2);
    // isVisibleTo() asks whether the button would show if the form did, so the answer does not
    // depend on the form being on screen.
    EXPECT_FALSE(form->Button4->isVisibleTo(form));
    EXPECT_EQ(editorOpenedByButton4(), QString());
}

TEST_F(ExclusionWindowsTest, LogMenuOpensAndClears)
{
    std::vector<QString> opened;
    // The opener is shared state and holds a reference to the local vector, so it has to be
    // replaced before this test ends.
    qrvl::ui::setDocumentOpener([&opened](const QString& path) {
        opened.push_back(path);
        return true;
    });
    start();
    form->Open1Click();
    form->Clear1Click();
    putFile("processinglog.htm", "<table>\r\n");
    form->Open1Click();
    // Clearing asks first; No keeps the log, and a missing log asks nothing.
    m_dialogs.answers = {false, true};
    form->Clear1Click();
    EXPECT_TRUE(QFile::exists(dataFolder() + QStringLiteral("processinglog.htm")));
    // This call takes the second answer, true, and clears the log. The next one finds no log, so
    // the count of questions stays at two.
    form->Clear1Click();
    form->Clear1Click();
    EXPECT_EQ(m_dialogs.questions.size(), 2u);
    // No program to open it with: said, with the log's path.
    putFile("processinglog.htm", "<table>\r\n");
    qrvl::ui::setDocumentOpener([](const QString&) { return false; });
    form->Open1Click();
    qrvl::ui::setDocumentOpener({});
    // In call order: open and clear without a log, the confirmed clear, the clear after it, and
    // the failed open. The open that worked and the clear answered No add no message.
    EXPECT_EQ(m_dialogs.messages,
        (QStringList {QStringLiteral("Log is empty"), QStringLiteral("Log is already empty"),
            QStringLiteral("Log successfully cleared"), QStringLiteral("Log is already empty"),
            QStringLiteral("No program could open the log: ") + dataFolder() + QStringLiteral("processinglog.htm")}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dataFolder() + QStringLiteral("processinglog.htm"));
}

TEST_F(ExclusionWindowsTest, WorkersReadTheBaseListStoreOpenedAtStartUp)
{
    // There is no exclude2, so reading ends after exclude1 and the mask under exclude3 has no
    // effect.
    putFile("exclusions_base.txt", "7\r\n[DDS]\r\nexclude1=*\\armor\\*\r\nexclude3=*\\gap\\*\r\n");
    start();
    EXPECT_TRUE(qrvl::IsTextureExcluded("/g/Data/textures/armor/a.dds"));
    EXPECT_FALSE(qrvl::IsTextureExcluded("/g/Data/textures/gap/a.dds"));
}

} // namespace
