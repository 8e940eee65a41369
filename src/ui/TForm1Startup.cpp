// The main window's creation, show and destruction handlers, and its language handling.
#include "ui/TForm1.h"

#include "app/DebugTrace.h"
#include "app/Folders.h"
#include "app/GameRegistry.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "run/RunController.h"
#include "common/Version.h"
#include "exclusions/Exclusions.h"
#include "platform/SystemInfo.h"
#include "textures/TextureDevice.h"
#include "translation/Translation.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"
#include "ui/Hints.h"
#include "ui/TForm1Texts.h"
#include "ui/TForm6.h"
#include "ui/QtTranslations.h"
#include "ui/UiText.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

#include <vector>

using namespace qrvl::ui;

qrvl::IniFile* TForm1::SettingsFile() const
{
    return m_context ? m_context->SettingsFile.get() : nullptr;
}

qrvl::TThreadsafeInifile* TForm1::HashStore() const
{
    return m_context ? m_context->HashStore.get() : nullptr;
}

void TForm1::FormCreate()
{
    // Qt paints every window double-buffered, so there is no composited style to add.
    // Without the encoder context no texture can be re-encoded: say so, and let the rest
    // of start-up run as it would; the program entry then ends instead of entering the loop.
    const bool encoderReady = m_options.initDirect3D ? m_options.initDirect3D() : qrvl::InitDirect3D();
    if (!encoderReady) {
        ShowMessageBox(T(qrvl::kDirect3DErrorText), this);
        m_endRequested = true;
    }
    if (!openFolders())
        return;
    // The workers' exclusion tests read the base list through this store.
    qrvl::ProgramExclusions().useBaseListStore(m_context->BaseListStore);

    // A store that cannot be read or written is reported; start-up goes on with defaults.
    try {
        fillLanguageBox();
    } catch (const std::exception& error) {
        reportError(error);
    }
    langboxChange();
    QApplication::setApplicationName(T(text::kProduct));

    try {
        restoreChoices();
    } catch (const std::exception& error) {
        reportError(error);
    }
    ApplyLanguage();

    // Folder picking, with the folder browse button as the only user.
    od1->setFileMode(QFileDialog::Directory);
    od1->setOption(QFileDialog::ShowDirsOnly, true);

    try {
        m_context->readStartState();
        std::shared_ptr<const qrvl::GameRegistry> registry = m_options.gameRegistry;
        if (!registry)
            registry = std::make_shared<qrvl::SteamGameRegistry>();
        skyrim->setText(fromUtf8(m_context->resolveGameFolder(*registry)));
        // Its default is the edition of the game just found, so it comes after the folder.
        (m_context->storedEdition() == qrvl::GameEdition::SpecialEdition ? SpecialEdition1 : OriginalEdition1)
            ->setChecked(true);
    } catch (const std::exception& error) {
        reportError(error);
    }
    updateFolderHint();
    m_startedUp = true;
}

bool TForm1::openFolders()
{
    m_context = std::make_unique<qrvl::AppContext>();
    try {
        qrvl::StartupFolders folders = qrvl::StartupFolders::fromSystem();
        if (!m_options.programFolder.isEmpty())
            folders.program = withTrailingSeparator(m_options.programFolder).toStdString();
        m_context->openFolders(folders);
    } catch (const std::exception& error) {
        // Without its data folder the window cannot work: say why and stop here.
        ShowMessageBox(fromUtf8(error.what()), this);
        return false;
    }
    m_programFolder = fromUtf8(m_context->programFolder);
    return true;
}

void TForm1::fillLanguageBox()
{
    const qrvl::LanguageList list =
        m_context->selectStartupLanguage(qrvl::platform::systemPrimaryLanguageId());
    langbox->clear();
    for (const std::string& entry : list.entries)
        langbox->addItem(fromUtf8(entry));
    langbox->setCurrentIndex(list.selected);
}

void TForm1::restoreChoices()
{
    const qrvl::StoredChoices choices =
        m_context->restoreChoices(qrvl::platform::processorCount());
    // A stored value that is no entry leaves the box without a selection (-1).
    nmthreads->setCurrentIndex(choices.ddsThreads);
    nmthreads2->setCurrentIndex(choices.nifThreads);
    bsaopt->setCurrentIndex(choices.bsaOption);
    (choices.standalone ? Standalonefolder1 : Skyrimoriginal1)->setChecked(true);
    msn->setChecked(choices.msn);
    if (qrvl::IniFile* settings = SettingsFile()) {
        KeepOriginals1->setChecked(qrvl::readKeepOriginals(*settings));
        UseBC71->setChecked(qrvl::readUseBC7(*settings));
    }
}

void TForm1::FormShow()
{
    // An ending program asks nothing, so the backup question cannot keep it alive.
    if (!m_startedUp || m_destroyed || m_endRequested)
        return;
    try {
        if (m_context->needsBackupConfirmation()) {
            m_context->confirmBackup([this](const qrvl::BackupQuestion& question) {
                return dialogs().askYesNo(this, fromUtf8(question.caption), fromUtf8(question.text),
                                          question.first ? Dialogs::Icon::Warning
                                                         : Dialogs::Icon::Error);
            });
        }
    } catch (const std::exception& error) {
        reportError(error);
    }
    // Said once: the legacy folder is never taken over again.
    if (!m_context->startupNotice.empty()) {
        ShowMessageBox(fromUtf8(m_context->startupNotice), this);
        m_context->startupNotice.clear();
    }

    if (!m_options.parameters.isEmpty() && m_options.parameters.constFirst() == QLatin1String("debug")) {
        qrvl::switchDebugModeOn();
        if (Form6)
            Form6->show();
        // Selected by the program, so the stored counts stay as they are.
        nmthreads->setCurrentIndex(0);
        nmthreads2->setCurrentIndex(0);
        nmthreads->setEnabled(false);
        nmthreads2->setEnabled(false);
    }
}

void TForm1::FormDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    abandonBaseListUpdate();
    // The run's dispatcher goes first (it waits for the jobs in hand); then the stores
    // and the language, in the context's order.
    releaseRun();
    if (m_context)
        m_context->release();
}

void TForm1::writeSetting(const char* key, const std::string& value)
{
    qrvl::IniFile* settings = SettingsFile();
    if (!settings)
        return;
    try {
        settings->WriteString(qrvl::kSectionMain, key, value);
    } catch (const std::exception& error) {
        reportError(error);
    }
}

void TForm1::reportError(const std::exception& error)
{
    ShowMessageBox(fromUtf8(error.what()), this);
}

// ---------------------------------------------------------------------------- language

void TForm1::langboxChange()
{
    if (!m_context)
        return;
    try {
        const qrvl::LanguageChoice choice =
            m_context->changeLanguage(langbox->currentText().toStdString());
        m_crashTextFile = QString::fromStdString(choice.crashTextFile.string());
        qrvl::ui::useQtTranslations(QString::fromStdString(choice.name));
    } catch (const std::exception& error) {
        reportError(error);
    }
    ApplyLanguage();
    queue->clear();
}

void TForm1::fitControlsToTexts()
{
    // Always from the design, so a language with shorter texts gets the design back.
    QWidget* const fitted[] = {Button1, skyrim, link, Label1, nmthreads, nmthreads2, queue};
    if (m_designRects.empty())
        for (QWidget* control : fitted)
            m_designRects.emplace(control, m_anchors.designRect(control));
    for (const auto& [control, rect] : m_designRects)
        m_anchors.setDesignRect(control, rect);
    const auto needed = [](const QWidget* control, QString text, int padding) {
        text.replace(QStringLiteral("&&"), QStringLiteral("&"));
        return QFontMetrics(control->font()).horizontalAdvance(text) + padding;
    };

    // The browse button takes room from the folder box beside it.
    QRect browse = m_designRects.at(Button1);
    const int browseGrowth = std::max(0, needed(Button1, Button1->text(), 14) - browse.width());
    if (browseGrowth > 0) {
        browse.setWidth(browse.width() + browseGrowth);
        QRect box = m_designRects.at(skyrim);
        box.setLeft(box.left() + browseGrowth);
        m_anchors.setDesignRect(Button1, browse);
        m_anchors.setDesignRect(skyrim, box);
    }

    // The bottom row: the thread label pushes its boxes right, and the status label
    // starts after whichever of them ends last.
    QRect threads = m_designRects.at(Label1);
    const int threadsGrowth = std::max(0, needed(Label1, Label1->text(), 2) - threads.width());
    threads.setWidth(threads.width() + threadsGrowth);
    m_anchors.setDesignRect(Label1, threads);
    QRect boxes = m_designRects.at(nmthreads).translated(threadsGrowth, 0);
    m_anchors.setDesignRect(nmthreads, boxes);
    m_anchors.setDesignRect(nmthreads2, boxes);
    QRect readThis = m_designRects.at(link);
    readThis.setWidth(std::max(readThis.width(), needed(link, link->text(), 2)));
    m_anchors.setDesignRect(link, readThis);
    QRect status = m_designRects.at(queue);
    status.setLeft(std::max({status.left(), boxes.right() + 11, readThis.right() + 11}));
    m_anchors.setDesignRect(queue, status);

    m_anchors.apply(size());
}

void TForm1::ApplyLanguage()
{
    QApplication::setApplicationName(T(text::kProduct));
    setWindowTitle(T(text::kProduct) + QLatin1Char(' ') + QLatin1String(qrvl::kVersion) +
                   QLatin1Char(' ') + T(text::kCredit));

    Button1->setText(T(text::kBrowse));
    Button2->setText(T(text::kOptimize));
    HTMLLogs1->setTitle(T(text::kHtmlLogs));
    Button3->setText(T(text::kLogsHashes));

    Button4->setText((currentKind() == qrvl::RunKind::Nif ? QStringLiteral("NIF ") : QStringLiteral("DDS ")) +
                     T(text::kExclusions));

    link->setText(T(text::kReadThis));
    Label1->setText(T(text::kThreads));
    Panel1->setText(T(text::kNifWarning));

    Clearhashes1->setTitle(T(text::kClearHashes));
    DDShashes1->setText(QStringLiteral("DDS ") + T(text::kHashes));
    NIFhashes1->setText(QStringLiteral("NIF ") + T(text::kHashes));
    BSAhashes1->setText(QStringLiteral("BSA ") + T(text::kHashes));
    Allhashes1->setText(T(text::kAllHashes));

    THtmlHint::setHint(nmthreads, T(text::kHintDdsThreads));
    THtmlHint::setHint(nmthreads2, T(text::kHintNifThreads));
    THtmlHint::setHint(Button4, T(text::kHintExclusions));
    THtmlHint::setHint(Button3, T(text::kHintLogs));
    THtmlHint::setHint(Button2, T(text::kHintOptimize));
    THtmlHint::setHint(Button1, T(text::kHintFolder));
    THtmlHint::setHint(bsaopt, T(text::kHintBsaContent));

    const int option = bsaopt->currentIndex();
    bsaopt->clear();
    bsaopt->addItems(T(text::kBsaEntries).split(QStringLiteral("\r\n")));
    bsaopt->setCurrentIndex(option);

    updateFolderHint();

    THtmlHint::setHint(SpeedButton1, T(text::kHintAbout));
    THtmlHint::setHint(SpeedButton2, T(text::kHintUpdate));
    THtmlHint::setHint(SpeedButton3, T(text::kHintFolderMode));
    THtmlHint::setHint(SpeedButton4, T(text::kHintOptions));

    msn->setText(T(text::kMsn));
    KeepOriginals1->setText(T(text::kKeepOriginals));
    UseBC71->setText(T(text::kUseBC7));
    Undolastrun1->setText(T(text::kUndoLastRun));
    Problems1->setText(T(text::kProblems));
    Button5->setText(T(text::kPreview));
    THtmlHint::setHint(Button5, T(text::kHintPreview));
    Skyrimoriginal1->setText(T(text::kRootFolder));
    Standalonefolder1->setText(T(text::kStandalone));
    OriginalEdition1->setText(T(text::kOriginalEdition));
    SpecialEdition1->setText(T(text::kSpecialEdition));
    Open1->setText(T(text::kOpen));
    Clear1->setText(T(text::kClear));

    htmlhint->setMargins(5, 10);

    // One line per header cell; a translation with more lines than columns adds none.
    const auto cells = [](const char* english) {
        return T(english).split(QStringLiteral("\r\n")).mid(0, 3);
    };
    sg->setHorizontalHeaderLabels(cells(text::kGridHeader));
    sg2->setHorizontalHeaderLabels(cells(text::kGridHeader));
    sg3->setHorizontalHeaderLabels(cells(text::kArchiveGridHeader));
    fitControlsToTexts();
}
