/*
 * Lists the files a run failed on and opens the folder that holds the selected one. showFiles
 * keeps the full paths in m_paths, index for index with the table's rows, while the table shows
 * shortened names. OpenFolderClick takes the current row to folderOf, which looks the path up
 * there and searches the disk upward for an existing folder. The rows must therefore stay in the
 * order showFiles gave them; sorting the table would open wrong folders.
 */
#include "ui/ProblemsWindow.h"

#include "results/RunResults.h"
#include "ui/Dialogs.h"
#include "ui/OpenDocument.h"
#include "ui/UiText.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace qrvl::ui;

TProblemsWindow::TProblemsWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Problems"));
    setAttribute(Qt::WA_QuitOnClose, false);
    setModal(false);
    setFont(windowFont(11));
    resize(640, 300);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    List = new QTableWidget(0, 2, this);
    List->setObjectName(QStringLiteral("List"));
    List->verticalHeader()->hide();
    List->setSelectionBehavior(QAbstractItemView::SelectRows);
    List->setSelectionMode(QAbstractItemView::SingleSelection);
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List->horizontalHeader()->setStretchLastSection(true);
    List->setWordWrap(false);
    OpenFolder = new QPushButton(this);
    OpenFolder->setObjectName(QStringLiteral("OpenFolder"));
    OpenFolder->setAutoDefault(false);
    CloseButton = new QPushButton(this);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(OpenFolder);
    buttons->addStretch(1);
    buttons->addWidget(CloseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(List, 1);
    layout->addLayout(buttons);

    connect(OpenFolder, &QPushButton::clicked, this, &TProblemsWindow::OpenFolderClick);
    connect(List, &QTableWidget::cellDoubleClicked, this, &TProblemsWindow::OpenFolderClick);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::close);
    connect(List, &QTableWidget::itemSelectionChanged, this,
            [this] { OpenFolder->setEnabled(List->currentRow() >= 0); });
    // m_paths is still empty, so the label starts with the no-problems text.
    updateTexts();
}

void TProblemsWindow::updateTexts()
{
    setWindowTitle(T("Problems"));
    List->setHorizontalHeaderLabels({T("File"), T("Reason")});
    OpenFolder->setText(T("Open folder"));
    CloseButton->setText(T("Close"));
    const int count = static_cast<int>(m_paths.size());
    Label1->setText(count == 0 ? T("The last run had no problems.")
                               : T("Files the last run could not optimize: ") + QString::number(count));
}

void TProblemsWindow::showFiles(const std::vector<qrvl::FailedFile>& files, const std::string& runFolder)
{
    m_runFolder = runFolder;
    m_paths.clear();
    // Rows left from a longer earlier list are dropped here, and setItem below replaces the items
    // of the rows that stay.
    List->setRowCount(static_cast<int>(files.size()));
    for (int row = 0; row < static_cast<int>(files.size()); ++row) {
        const qrvl::FailedFile& file = files[static_cast<std::size_t>(row)];
        m_paths.push_back(file.path);
        // Below the run's folder, as the grids name files; the whole path in the tooltip.
        const bool below = !runFolder.empty() && file.path.size() > runFolder.size() &&
                           file.path.compare(0, runFolder.size(), runFolder) == 0;
        // The prefix test is plain text: with the run folder "/g/Sky/" the path
        // "/g/Sky/data/a.dds" shows as "data/a.dds", and a path outside it shows whole.
        auto* name = new QTableWidgetItem(fromUtf8(below ? file.path.substr(runFolder.size()) : file.path));
        name->setToolTip(fromUtf8(file.path));
        auto* reason = new QTableWidgetItem(fromUtf8(file.reason));
        reason->setToolTip(fromUtf8(file.reason));
        List->setItem(row, 0, name);
        List->setItem(row, 1, reason);
    }
    List->resizeColumnToContents(0);
    // A long name may take at most two thirds of the window, 426 of 640 pixels, which leaves room
    // for the reason.
    List->setColumnWidth(0, std::min(List->columnWidth(0), width() * 2 / 3));
    if (!files.empty())
        List->selectRow(0);
    OpenFolder->setEnabled(!files.empty());
    // Has to follow the filling of m_paths, whose size is the count in the label.
    updateTexts();
}

QString TProblemsWindow::folderOf(int row) const
{
    if (row < 0 || row >= static_cast<int>(m_paths.size()))
        return {};
    // A file inside an archive is named by the archive and the path in it; the nearest
    // folder that exists is the archive's.
    QString path = fromUtf8(m_paths[static_cast<std::size_t>(row)]);
    // An archive entry such as "/g/Data/a.bsa\meshes\x.nif" becomes one path with slashes, so the
    // loop below can climb out of it: "/g/Data/a.bsa/meshes" and "/g/Data/a.bsa" are no folders,
    // "/g/Data" is.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QFileInfo info(path);
    if (info.isAbsolute()) {
        for (QString folder = info.path(); !folder.isEmpty();) {
            if (QFileInfo(folder).isDir())
                return folder;
            const QString parent = QFileInfo(folder).path();
            // The root is its own parent, which ends the climb.
            if (parent == folder)
                break;
            folder = parent;
        }
    }
    QString run = fromUtf8(m_runFolder);
    // A lone "/" is kept, since cutting it would leave an empty path.
    if (run.endsWith(QLatin1Char('/')) && run.size() > 1)
        run.chop(1);
    // Archives lie in the game folder's Data folder, or in the standalone folder itself.
    for (const QString& data : QDir(run).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (data.compare(QStringLiteral("data"), Qt::CaseInsensitive) == 0)
            return run + QLatin1Char('/') + data;
    return run;
}

void TProblemsWindow::OpenFolderClick()
{
    // Without a selection currentRow is -1, for which folderOf gives an empty text and nothing is
    // opened.
    const QString folder = folderOf(List->currentRow());
    if (folder.isEmpty())
        return;
    // The folder is captured by value because the failure may be reported after this method has
    // returned.
    openDocument(folder, this,
        [this, folder] { ShowMessageBox(T("No program could open the folder: ") + folder, this); });
}
