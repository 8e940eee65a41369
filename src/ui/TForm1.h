#pragma once

#include "exclusions/BaseListUpdate.h"
#include "hashes/HashStore.h"
#include "results/RunResults.h"
#include "work/Workers.h"
#include "ui/Anchors.h"

#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QAction;
class TProblemsWindow;
class QActionGroup;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolButton;

namespace qrvl {
class AppContext;
class RunController;
struct ProgressView;
struct RunChoices;
class RunHost;
class GameRegistry;
class IniFile;
class TThreadsafeInifile;
} // namespace qrvl

namespace qrvl::ui {
class THtmlHint;
}

// What the main window is started with. The defaults are the running program's own.
struct TForm1Options {
    // Folder of the executable, with a trailing separator; empty: the running executable's.
    QString programFolder;
    // The command-line parameters after the program name.
    QStringList parameters;
    // Answers the game folder look-up; null: Steam's records under $HOME.
    std::shared_ptr<const qrvl::GameRegistry> gameRegistry;
    // Makes the texture encoder context; null: qrvl::InitDirect3D.
    std::function<bool()> initDirect3D;
    // The base-list update's time limits: the program's Timeout timer and the client's own.
    int baseListTimeoutMs = qrvl::kBaseListTimeoutMs;
    int baseListClientTimeoutMs = qrvl::kBaseListClientTimeoutMs;
};

// The main window. Controls keep their designer names as members and object names; the
// handlers are named after their control and event.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TForm1Options options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // ---- controls, top to bottom, left to right
    QPushButton* Button1 = nullptr;
    QLineEdit* skyrim = nullptr;
    QToolButton* SpeedButton3 = nullptr;
    QToolButton* SpeedButton4 = nullptr;
    QComboBox* langbox = nullptr;
    QToolButton* SpeedButton2 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    QLabel* Panel1 = nullptr;
    QTabWidget* pages = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet3 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QTableWidget* sg = nullptr;
    QTableWidget* sg2 = nullptr;
    QTableWidget* sg3 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button5 = nullptr; // "Preview"
    QLabel* link = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* nmthreads = nullptr;
    QComboBox* nmthreads2 = nullptr;
    QLabel* queue = nullptr;
    QComboBox* bsaopt = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button3 = nullptr;
    // The status row under the buttons: how far the run is, the time left, the file in work.
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* currentfile = nullptr;

    // ---- components without a place
    QFileDialog* od1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* Timer3 = nullptr;
    QTimer* Timer4 = nullptr;
    QTimer* Timeout = nullptr;
    QNetworkAccessManager* HttpCli1 = nullptr;
    qrvl::ui::THtmlHint* htmlhint = nullptr;
    QMenu* logpopup = nullptr;
    QMenu* HTMLLogs1 = nullptr;
    QAction* Open1 = nullptr;
    QAction* Clear1 = nullptr;
    QMenu* Clearhashes1 = nullptr;
    QAction* DDShashes1 = nullptr;
    QAction* NIFhashes1 = nullptr;
    QAction* BSAhashes1 = nullptr;
    QAction* Allhashes1 = nullptr;
    QAction* Undolastrun1 = nullptr;
    QAction* Problems1 = nullptr; // the last run's failed files
    QMenu* folderpopup = nullptr;
    QActionGroup* folderGroup = nullptr;
    QAction* Skyrimoriginal1 = nullptr;
    QAction* Standalonefolder1 = nullptr;
    // The edition runs are for when the game folder does not tell (a radio group of its own).
    QActionGroup* editionGroup = nullptr;
    QAction* OriginalEdition1 = nullptr;
    QAction* SpecialEdition1 = nullptr;
    QMenu* optionpopup = nullptr;
    QAction* msn = nullptr;
    QAction* KeepOriginals1 = nullptr;
    QAction* UseBC71 = nullptr; // "UseBC7": BC7 instead of DXT5 in Special Edition runs

    // ---- shared objects owned by the window (released by FormDestroy): the folders,
    // SettingsFile, HashStore and BaseListStore; null only while start-up has not made it.
    qrvl::AppContext* context() const { return m_context.get(); }
    qrvl::IniFile* SettingsFile() const;
    qrvl::TThreadsafeInifile* HashStore() const;

    // ---- life cycle
    // The start-up sequence; the constructor runs it.
    void FormCreate();
    // Backup confirmation and the debug switch; runs once, after the window is first shown.
    void FormShow();
    // Releases the shared objects in their order; the destructor runs it.
    void FormDestroy();
    // False when start-up could not finish (no data folder); the window is then unusable.
    bool startedUp() const { return m_startedUp; }
    // True when the encoder context could not be made: the program is ending.
    bool endRequested() const { return m_endRequested; }

    // ---- handlers
    void FormResize();
    void pagesChange();
    void langboxChange();
    void nmthreadsChange();
    void nmthreads2Change();
    void bsaoptChange();
    void msnClick();
    void KeepOriginals1Click();
    void UseBC71Click();
    void Skyrimoriginal1Click();
    void Standalonefolder1Click();
    void OriginalEdition1Click();
    void SpecialEdition1Click();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void linkClick();
    void linkMouseEnter();
    void linkMouseLeave();
    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    void Timer4Timer();
    void TimeoutTimer();
    void Open1Click();
    void Clear1Click();
    void DDShashes1Click();
    void NIFhashes1Click();
    void BSAhashes1Click();
    void Allhashes1Click();
    void Undolastrun1Click();
    // Shows (not modally) the files the last run could not handle.
    void Problems1Click();
    // The Problems view; null until first shown.
    TProblemsWindow* problemsWindow() const { return m_problems; }

    // The base-list update: sends the request and shows the wait window; does nothing while
    // a request is outstanding. The window stays usable meanwhile.
    void StartBaseListUpdate();
    // The request has ended (answer, failure or abort): stores a new list, reports.
    void HttpCli1RequestDone(QNetworkReply* reply);
    // True from StartBaseListUpdate until its request has ended.
    bool baseListUpdateRunning() const { return m_baseListReply != nullptr; }

    // The run state: controls off and "Stop" while running (false), back to idle (true).
    void LockControls(bool enable);
    // The status row: the bar's value (of kProgressSteps), the time left in its text and
    // the file in work, its full path as the tooltip.
    void showProgress(const qrvl::ProgressView& view);
    static constexpr int kProgressSteps = 1000;
    // The run controller behind Button2 and the timers; null until the first run.
    qrvl::RunController* runController() const { return m_run.get(); }
    // The rows and totals every run writes to; the grids show them.
    qrvl::RunResults& results() { return m_results; }
    // The grid of a run kind (0 sg, 1 sg2, 2 sg3).
    QTableWidget* gridOf(qrvl::GridId grid) const;
    // The run kind of the active tab (the tabs are in RunKind's order).
    qrvl::RunKind currentKind() const;

    // The size columns widen (never below the design's 130) to the widest text they hold,
    // the name column taking what is left; a cleared grid goes back to the design.
    void fitSizeColumns(QTableWidget* grid, const QString& before, const QString& after);
    void resetSizeColumns(QTableWidget* grid);
    // The choices "Optimize!" would start a run with, read from the controls.
    qrvl::RunChoices currentChoices(bool preview) const;
    // The folder box's hint: the folder button's, the edition a run would be for, then the
    // box's whole path (a long one shows only its tail in the box).
    void updateFolderHint();

    // Sets every text of the window in the loaded language.
    void ApplyLanguage();
    // Widens the controls whose translated text needs more room than the design gave it,
    // where the row has room, moving their neighbours; back to the design otherwise.
    void fitControlsToTexts();

    // The crash reporter text file named by the last language change.
    const QString& crashTextFile() const { return m_crashTextFile; }
    // Where a pop-up menu opened from `button` appears: its lower left corner, on screen.
    static QPoint popupPoint(const QWidget* button);
    // The program folder with its trailing separator.
    const QString& programFolder() const { return m_programFolder; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void createComponents();
    bool openFolders();
    void fillLanguageBox();
    void restoreChoices();
    // Writes one value of the section "Main"; a failure is shown, never thrown.
    void writeSetting(const char* key, const std::string& value);
    void reportError(const std::exception& error);

    qrvl::ui::AnchorSet m_anchors;
    std::map<QWidget*, QRect> m_designRects; // the fitted controls' design rectangles
    std::map<const QTableWidget*, std::pair<int, int>> m_sizeColumns; // widths the texts need
    TForm1Options m_options;
    std::unique_ptr<qrvl::AppContext> m_context;
    QString m_programFolder;
    QString m_crashTextFile;
    bool m_startedUp = false;
    // Declared after the stores' owner: the controller (and its workers) go first.
    qrvl::RunResults m_results;
    std::unique_ptr<qrvl::RowSink> m_rowSink;
    std::unique_ptr<qrvl::RunHost> m_runHost;
    std::unique_ptr<qrvl::RunController> m_run;
    void clearHashes(qrvl::HashKind kind);
    void releaseRun();
    qrvl::RunController& ensureRun();
    void startRun(bool preview);
    void abandonBaseListUpdate();
    QNetworkReply* m_baseListReply = nullptr;
    bool m_baseListTimedOut = false;
    bool m_baseListTooLarge = false;
    bool m_destroyed = false;
    bool m_endRequested = false;
    bool m_shown = false;
    bool m_blinkState = false;
    TProblemsWindow* m_problems = nullptr;
};
