// The main window's part of a run: Button2, LockControls, the three run timers, the grids
// fed from the rows the workers decide, and the log menu's hash clearing. The decisions
// are the run controller's; this file only shows them.

#include "ui/TForm1.h"

#include "app/DebugTrace.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "archives/ArchiveWorkflow.h"
#include "backups/KeptOriginals.h"
#include "backups/UndoTexts.h"
#include "exclusions/Exclusions.h"
#include "hashes/HashStore.h"
#include "front/FrontStart.h"
#include "run/RunController.h"
#include "translation/Translation.h"
#include "ui/Dialogs.h"
#include "ui/ProblemsWindow.h"
#include "ui/Forms.h"
#include "ui/TForm5.h"
#include "ui/TForm1Texts.h"
#include "ui/UiText.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <cmath>

namespace {

// Converts by explicit length, so a zero byte inside the text does not cut it short; bytes that
// are not valid UTF-8 become replacement characters instead of raising an error.
QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One side of a row's tooltip: "Before: DXT5, 1024 x 512, 699192 bytes".
QString sideText(const char* label, const std::string& format, std::int64_t width, std::int64_t height,
                 std::int64_t bytes)
{
    // Each part is left out when its value is unknown: an empty format, a width or height that is
    // not positive, a negative byte count. A size of 0 is still shown. With no part left, the
    // result is empty without even the label, which lets rowToolTip drop the whole line.
    QStringList parts;
    if (!format.empty())
        parts << fromUtf8(format);
    if (width > 0 && height > 0)
        parts << QStringLiteral("%1 x %2").arg(width).arg(height);
    if (bytes >= 0)
        parts << QString::number(bytes) + fromUtf8(qrvl::Translate(" bytes"));
    return parts.isEmpty() ? QString() : fromUtf8(qrvl::Translate(label)) + parts.join(QStringLiteral(", "));
}

// Builds up to four lines: the path, the two sides, and a note when the file grew. Missing pieces
// leave no blank line behind.
QString rowToolTip(const qrvl::RowDetail& detail)
{
    QStringList lines;
    if (!detail.path.empty())
        lines << fromUtf8(detail.path);
    for (const QString& side :
         {sideText("Before: ", detail.formatBefore, detail.widthBefore, detail.heightBefore, detail.sizeBefore),
          sideText("After: ", detail.formatAfter, detail.widthAfter, detail.heightAfter, detail.sizeAfter)})
        if (!side.isEmpty())
            lines << side;
    if (detail.grew())
        lines << fromUtf8(qrvl::Translate("The file grew; it is not counted among the optimized files."));
    return lines.join(QLatin1Char('\n'));
}

// Rows reach the grids as queued calls on the user-interface thread, posted under
// ResultsLock, so they arrive in the order their indexes were given and a worker never
// waits for the window.
class GridRowSink final : public qrvl::RowSink {
public:
    // The form is borrowed, not owned; it is also the receiver of the queued calls, so they run in
    // its thread.
    explicit GridRowSink(TForm1* form) : m_form(form) {}

    void gridCleared(qrvl::GridId grid) override
    {
        // The grid id is captured by value because the lambda runs later, when this call's
        // arguments are gone.
        post([grid](TForm1& form) {
            QTableWidget* table = form.gridOf(grid);
            table->clearContents();
            // An emptied grid keeps one blank row; rowChanged fills it when row 1 arrives.
            table->setRowCount(1);
            form.resetSizeColumns(table);
        });
    }
    void rowChanged(qrvl::GridId grid, int row, const qrvl::ResultRow& content, bool) override
    {
        // The row's content is copied into the call: it runs after the caller has moved on, and
        // must show the row as it was when posted.
        post([grid, row, content](TForm1& form) {
            QTableWidget* table = form.gridOf(grid);
            // Rows count from 1 here and from 0 in the table. Row 5 reaching a one-row table grows
            // it to 5 rows and fills table row 4. The table only grows here, so a change to an
            // earlier row cuts nothing off.
            if (table->rowCount() < row)
                table->setRowCount(row);
            const std::string* cells[] = {&content.name, &content.before, &content.after};
            const QString tip = rowToolTip(content.detail);
            for (int column = 0; column < 3; ++column) {
                // An empty "after" text leaves the third cell as it is, while empty name and
                // "before" texts are written as blanks.
                if (cells[column]->empty() && column == 2)
                    continue;
                auto* item = new QTableWidgetItem(fromUtf8(*cells[column]));
                item->setToolTip(tip);
                // The table takes ownership of the item and deletes the one it replaces, so
                // nothing is freed here.
                table->setItem(row - 1, column, item);
            }
            form.fitSizeColumns(table, fromUtf8(content.before), fromUtf8(content.after));
        });
    }
    void rowsDiscarded(qrvl::GridId grid, int firstRow) override
    {
        post([grid, firstRow](TForm1& form) {
            QTableWidget* table = form.gridOf(grid);
            // firstRow is the first row to go, counted from 1. With firstRow 4, a table of 6 rows
            // shrinks to 3, and one of 3 rows stays as it is. Discarding from row 1 leaves the
            // single blank row of an emptied grid.
            if (firstRow <= 1) {
                table->clearContents();
                table->setRowCount(1);
            } else if (table->rowCount() >= firstRow) {
                table->setRowCount(firstRow - 1);
            }
        });
    }
    void selectLastRow(qrvl::GridId grid) override
    {
        post([grid](TForm1& form) {
            QTableWidget* table = form.gridOf(grid);
            // The last row is looked up when the call runs, not when it is posted, so rows queued
            // earlier are already in the table.
            table->selectRow(table->rowCount() - 1);
            table->scrollToBottom();
        });
    }

private:
    // Wraps a change to the form as a queued call. The wrapping lambda is not mutable, so the
    // change is called as a const object: one that modifies its own captures would not compile.
    template <typename F> void post(F&& change)
    {
        // Dropped with the window: nothing posted outlives it.
        QMetaObject::invokeMethod(
            m_form, [form = m_form, change = std::forward<F>(change)] { change(*form); }, Qt::QueuedConnection);
    }
    TForm1* m_form;
};

class WindowRunHost final : public qrvl::RunHost {
public:
    explicit WindowRunHost(TForm1* form) : m_form(form) {}
    void LockControls(bool enable) override { m_form->LockControls(enable); }
    // Timer2's ticks go back to the controller through TForm1::Timer2Timer, so the controller
    // switches on and off its own polling.
    void setDrainWatcher(bool on) override
    {
        if (on)
            m_form->Timer2->start();
        else
            m_form->Timer2->stop();
    }
    void stopProgressTimer() override { m_form->Timer3->stop(); }
    void setProgressText(const std::string& text) override { m_form->queue->setText(fromUtf8(text)); }
    void showMessage(const std::string& text) override { ShowMessageBox(fromUtf8(text), m_form); }
    // The run's notices come as one text that can be long: a box that scrolls.
    void showNotice(const std::string& text) override { qrvl::ui::dialogs().showLongMessage(m_form, fromUtf8(text)); }
    void repaintGrid(qrvl::GridId grid) override { m_form->gridOf(grid)->viewport()->update(); }
    void setProgress(const qrvl::ProgressView& view) override { m_form->showProgress(view); }
    void showProblems() override { m_form->Problems1Click(); }
    void stopping() override
    {
        m_form->Button2->setText(fromUtf8(qrvl::Translate(qrvl::ui::text::kStopping)));
        // Disabled so that a second click cannot ask for another stop; LockControls enables the
        // button again.
        m_form->Button2->setEnabled(false);
        // Painted now: the jobs in hand may keep this thread busy before it paints again.
        m_form->Button2->repaint();
    }
    void post(std::function<void()> call) override
    {
        // Queued even when called from the window's own thread, so the call runs only after
        // control is back in the event loop. It is dropped if the window is destroyed first.
        QMetaObject::invokeMethod(m_form, std::move(call), Qt::QueuedConnection);
    }

private:
    TForm1* m_form;
};

class WaitWindowUi final : public qrvl::ClearHashesUi {
public:
    explicit WaitWindowUi(TForm1* form) : m_form(form) {}
    void showWait(const std::string& caption, const std::string& label) override
    {
        // Without Form5 the work goes on with no wait window.
        if (Form5)
            Form5->showWait(fromUtf8(caption), fromUtf8(label), m_form);
        // Delivers pending events now, so the wait window can be painted before the work goes on
        // in this thread. Other handlers can therefore run before this returns.
        QApplication::processEvents();
    }
    void setWaitLabel(const std::string& label) override
    {
        if (Form5)
            Form5->Label1->setText(fromUtf8(label));
        QApplication::processEvents();
    }
    void hideWait() override
    {
        if (Form5)
            Form5->hideWait();
    }
    void showMessage(const std::string& text) override { ShowMessageBox(fromUtf8(text), m_form); }

private:
    TForm1* m_form;
};

} // namespace

QTableWidget* TForm1::gridOf(qrvl::GridId grid) const
{
    // Every grid id other than Nif and Bsa ends at sg.
    return grid == qrvl::GridId::Nif ? sg2 : grid == qrvl::GridId::Bsa ? sg3 : sg;
}

// Builds the sink, the host and the controller on first use and returns the same controller
// afterwards. The sink is attached before the controller exists, so no row can be decided without
// a grid to show it. The controller works with the host and m_results by reference, so both have
// to outlive it; the member order in the class sees to that.
qrvl::RunController& TForm1::ensureRun()
{
    if (!m_run) {
        m_rowSink = std::make_unique<GridRowSink>(this);
        m_results.setSink(m_rowSink.get());
        m_runHost = std::make_unique<WindowRunHost>(this);
        m_run = qrvl::makeRunController(*m_runHost, qrvl::programRunEnvironment(m_context.get(), m_results));
    }
    return *m_run;
}

void TForm1::releaseRun()
{
    m_run.reset(); // waits for the jobs in hand
    // Detached only after the controller is gone, since the jobs it waited for may still report
    // rows. A later ensureRun replaces the sink object, which m_results then no longer points to.
    m_results.setSink(nullptr);
}

// One button starts and stops. The controller's state decides which, not the button's caption or
// its "Tag" property.
void TForm1::Button2Click()
{
    qrvl::RunController& run = ensureRun();
    if (run.running()) {
        run.stop();
        return;
    }
    startRun(false);
}

void TForm1::Button5Click()
{
    // Unlike Button2, this button does not stop a run; during one the click has no effect.
    if (ensureRun().running())
        return;
    startRun(true);
}

void TForm1::startRun(bool preview)
{
    // The controller and its environment are kept from run to run, so whatever depends on the
    // settings has to be refreshed before each start. The choices are read from the controls
    // before start is called, so the run works on a snapshot.
    qrvl::RunController& run = ensureRun();
    const qrvl::RunChoices choices = currentChoices(preview);
    // DebugMode is switched on after start-up, so the trace is chosen per run.
    qrvl::refreshRunEnvironment(run.environment(), SettingsFile());
    run.start(choices);
}

qrvl::RunChoices TForm1::currentChoices(bool preview) const
{
    qrvl::RunChoices choices;
    choices.kind = currentKind();
    choices.standalone = Standalonefolder1->isChecked();
    choices.folderText = skyrim->text().toStdString();
    // Only a NIF run takes its thread count from nmthreads2; DDS and BSA runs take it from
    // nmthreads. Both counts are also passed separately below. A text that is not a number gives
    // 0.
    const QComboBox* threads = choices.kind == qrvl::RunKind::Nif ? nmthreads2 : nmthreads;
    choices.threads = threads->currentText().toInt();
    choices.ddsThreads = nmthreads->currentText().toInt();
    choices.nifThreads = nmthreads2->currentText().toInt();
    choices.contentOption = bsaopt->currentIndex();
    choices.modelSpaceNormals = msn->isChecked();
    choices.keepOriginals = KeepOriginals1->isChecked();
    choices.useBC7 = UseBC71->isChecked();
    choices.preview = preview;
    choices.edition =
        SpecialEdition1->isChecked() ? qrvl::GameEdition::SpecialEdition : qrvl::GameEdition::OriginalEdition;
    return choices;
}

void TForm1::LockControls(bool enable)
{
    // Disabling pages also disables everything on its tabs and keeps the active tab, and with it
    // currentKind, from changing by a click. The menu actions are not in this list, which is why
    // Undolastrun1Click asks the controller itself.
    for (QWidget* control : std::initializer_list<QWidget*>{nmthreads, nmthreads2, bsaopt, langbox, Button1,
                                                            Button3, Button4, Button5, SpeedButton2, SpeedButton3,
                                                            SpeedButton4, pages})
        control->setEnabled(enable);
    Button2->setProperty("Tag", enable ? 0 : 1);
    // Enabled in both directions: while running it is the way to stop, and back at idle this
    // undoes the disabling done by stopping().
    Button2->setEnabled(true);
    if (enable) {
        Button2->setText(fromUtf8(qrvl::Translate(qrvl::ui::text::kOptimize)));
        // Gives one tick after the return to idle, because Timer1Timer stops the timer at once.
        Timer1->start();
    } else {
        Button2->setText(fromUtf8(qrvl::Translate("Stop")));
        // Runs until the controller calls stopProgressTimer; LockControls(true) does not stop it.
        Timer3->start();
    }
}

void TForm1::showProgress(const qrvl::ProgressView& view)
{
    // Rounded to the nearest step rather than cut off: a fraction of 0.2567 gives 256.7 and shows
    // as 257 of 1000.
    ProgressBar1->setValue(static_cast<int>(std::lround(view.fraction * kProgressSteps)));
    // The bar's format treats % specially; the time left has none.
    ProgressBar1->setFormat(view.secondsLeft >= 0
                                ? QStringLiteral("%p%  ") + fromUtf8(qrvl::timeLeftText(view.secondsLeft))
                                : QStringLiteral("%p%"));
    QString file = fromUtf8(view.currentFile);
    QString tip = file;
    if (!view.archive.empty()) {
        // Inside an archive the unpack folder means nothing to the user: the archive's
        // name and the path inside it.
        const QString archive = fromUtf8(view.archive);
        // For archive "/data/a.bsa" and file "/tmp/u/textures/armor/b.dds", the label reads
        // "a.bsa: textures/armor/b.dds" and the tooltip gives the archive's full path with the
        // inner path below it. "/meshes/" is tried only when "/textures/" is not found; with
        // neither, the archive alone is shown.
        int cut = file.indexOf(QStringLiteral("/textures/"), 0, Qt::CaseInsensitive);
        if (cut < 0)
            cut = file.indexOf(QStringLiteral("/meshes/"), 0, Qt::CaseInsensitive);
        const QString inner = cut >= 0 ? file.mid(cut + 1) : QString();
        tip = inner.isEmpty() ? archive : archive + QStringLiteral("\n") + inner;
        file = QFileInfo(archive).fileName() + (inner.isEmpty() ? QString() : QStringLiteral(": ") + inner);
    }
    currentfile->setToolTip(tip);
    // Shortened in the middle, so the archive's name at the front and the file's name at the end
    // stay readable. The cut fits the label's width at this moment.
    currentfile->setText(currentfile->fontMetrics().elidedText(file, Qt::ElideMiddle, currentfile->width()));
}

void TForm1::Timer1Timer()
{
    // Stopped before the controller is called, so that a restart of the timer from inside its
    // handler would hold.
    Timer1->stop();
    if (m_run)
        m_run->Timer1Timer();
}

void TForm1::Timer2Timer()
{
    // There is no controller before the first run or after releaseRun; a tick is then ignored.
    if (m_run)
        m_run->Timer2Timer();
}

void TForm1::Timer3Timer()
{
    if (m_run)
        m_run->Timer3Timer();
}

void TForm1::clearHashes(qrvl::HashKind kind)
{
    qrvl::TThreadsafeInifile* store = HashStore();
    if (!store)
        return;
    // Indexed by the numeric value of kind, so the order must follow HashKind's: DDS, NIF, BSA,
    // all. A new kind needs its question here too.
    static const char* const questions[] = {
        "Forget the recorded DDS hashes? The next run checks every texture again, also those it has optimized.",
        "Forget the recorded NIF hashes? The next run hands every mesh to the mesh tool again.",
        "Forget the recorded BSA hashes? The next run unpacks and checks every archive again.",
        "Forget all recorded hashes? The next runs check every texture, mesh and archive again.",
    };
    if (!qrvl::ui::dialogs().askYesNo(this, qrvl::ui::T(qrvl::ui::text::kClearHashes), qrvl::ui::T(questions[static_cast<int>(kind)]),
                                      qrvl::ui::Dialogs::Icon::Warning))
        return;
    WaitWindowUi ui(this);
    try {
        qrvl::ClearHashes(kind, *store, ui, m_context ? m_context->Fingerprints.get() : nullptr);
    } catch (const std::exception& error) {
        // An exception can leave ClearHashes with the wait window still up, so it is hidden before
        // the error is shown.
        ui.hideWait();
        reportError(error);
    }
}

void TForm1::DDShashes1Click()
{
    clearHashes(qrvl::HashKind::Dds);
}

void TForm1::NIFhashes1Click()
{
    clearHashes(qrvl::HashKind::Nif);
}

void TForm1::BSAhashes1Click()
{
    clearHashes(qrvl::HashKind::Bsa);
}

void TForm1::Allhashes1Click()
{
    clearHashes(qrvl::HashKind::All);
}

void TForm1::Problems1Click()
{
    // Created and placed once, as a child of the main window; later calls keep it where the user
    // has moved it and only refresh the list.
    if (!m_problems) {
        m_problems = new TProblemsWindow(this);
        // Beside the main window, so the grid stays in view, and on the screen.
        QPoint at(frameGeometry().right() + 8, frameGeometry().top());
        if (const QScreen* screen = this->screen()) {
            const QRect room = screen->availableGeometry();
            // std::clamp needs its lower bound not above its upper one, which the inner std::max
            // ensures when the view is wider than the screen. With room from 0 to 1279 and a width
            // of 1400, the upper bound is max(0, -121) = 0, so the view starts at the left edge.
            at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - m_problems->width())));
            at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - m_problems->height())));
        }
        m_problems->move(at);
    }
    // The folder is the one the last run was started with, not what the folder box holds now;
    // without a controller it is empty.
    m_problems->showFiles(m_results.failedFiles(), m_run ? m_run->choices().folderText : std::string());
    m_problems->show();
    m_problems->raise();
}

void TForm1::Undolastrun1Click()
{
    // Refused while a run is active, so that files are not put back while workers may be changing
    // them.
    if (!m_context || (m_run && m_run->running()))
        return;
    const std::string& dataFolder = m_context->dataFolder;
    const auto last = qrvl::lastKeptRun(dataFolder);
    if (!last) {
        ShowMessageBox(qrvl::ui::T(qrvl::kNoRunToUndoText), this);
        return;
    }
    try {
        const qrvl::UndoReport report = qrvl::undoKeptRun(dataFolder, *last, HashStore());
        ShowMessageBox(fromUtf8(qrvl::undoSummaryText(*last, report)), this);
    } catch (const std::exception& error) {
        reportError(error);
    }
}
