#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace qrvl {
struct FailedFile;
}

// The files the last run could not handle, each with its reason, and a way to their
// folders. Not modal: it stays open beside the main window while the user looks.
class TProblemsWindow : public QDialog {
    Q_OBJECT
public:
    explicit TProblemsWindow(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;          // how many, or that there were none
    QTableWidget* List = nullptr;      // file, reason
    QPushButton* OpenFolder = nullptr; // the selected file's folder
    QPushButton* CloseButton = nullptr;

    // Shows these files (the folder text of their run finds the folder of a file inside an
    // archive); texts in the loaded language.
    void showFiles(const std::vector<qrvl::FailedFile>& files, const std::string& runFolder);
    // The folder "Open folder" opens for row `row`: the file's own, or the nearest one
    // above it that still exists, else the run's folder.
    QString folderOf(int row) const;
    void OpenFolderClick();

private:
    void updateTexts();
    std::vector<std::string> m_paths;
    std::string m_runFolder;
};
