// Start-up's part of the texture feature, through the real main window.

#include "WindowFixture.h"

#include "textures/TextureDevice.h"
#include "ui/Forms.h"

#include <QDir>
#include "ui/Forms.h"

namespace {

class TextureStartup : public WindowTest {
protected:
    void startWith(std::function<bool()> initDirect3D)
    {
        TForm1Options options;
        options.programFolder = m_program.path() + QLatin1Char('/');
        options.gameRegistry = m_registry;
        options.initDirect3D = std::move(initDirect3D);
        m_windows = std::make_unique<qrvl::ui::ProgramWindows>(std::move(options));
        form = m_windows->form1.get();
    }
};

TEST_F(TextureStartup, EncoderContextIsMadeBeforeAnythingElse)
{
    startWith({});
    EXPECT_TRUE(m_dialogs.messages.isEmpty());
    EXPECT_FALSE(form->endRequested());
    EXPECT_NE(qrvl::Direct3DDevice(), nullptr);
}

TEST_F(TextureStartup, FailureIsReportedOnceAndNothingIsAskedAfterwards)
{
    bool calledBeforeDataFolder = false;
    startWith([&] {
        calledBeforeDataFolder = !QDir(dataFolder()).exists();
        return false;
    });
    EXPECT_TRUE(calledBeforeDataFolder);
    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral(
            "Error initializing Direct3D, check if DirectX is installed properly (9 or later)") });
    EXPECT_TRUE(form->endRequested());
    // The rest of start-up still ran.
    EXPECT_TRUE(form->startedUp());
    // The ending program does not wait on the backup question.
    showMainWindow();
    EXPECT_TRUE(m_dialogs.questions.empty());
}

} // namespace
