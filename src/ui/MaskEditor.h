#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qrvl {
class UserListFile;
class UserMaskList;
} // namespace qrvl

namespace qrvl::ui {

// What tells the two mask editors apart.
struct MaskEditorKind {
    const char* objectName;   // "Form2", "Form4"
    const char* caption;      // English, shown through Translate
    const char* fileName;     // the list file in the data folder
    const char* examplePath;  // Label3, never translated
    const char* fileExample;  // after "Mask to exclude this file will be: "
    const char* folderExample; // after "Mask to exclude the whole folder: "
};

// A mask editor: its text is the user list itself. Every edit is in effect at once;
// "Save && Close" also writes the list file, any other close only hides the editor.
class TMaskEditor : public QDialog {
    Q_OBJECT
public:
    TMaskEditor(const MaskEditorKind& kind, UserMaskList& list, QWidget* parent = nullptr);
    ~TMaskEditor() override;

    QPlainTextEdit* Memo1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    // Under the design's lines: the sets the matcher knows, with an example.
    QLabel* Label6 = nullptr;
    QPushButton* Button1 = nullptr;

    // Reads the list file of the data folder into the editor (start-up).
    void FormCreate();
    // The caption and texts in the loaded language; runs each time the editor is shown.
    void FormShow();
    // Saves the list file, then closes (hides) the editor. A failed save is reported and
    // keeps the editor open, so the text is not lost.
    void Button1Click();

    // The list file; empty when the program has no data folder.
    QString listFile() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void memoChanged();

    const MaskEditorKind& m_kind;
    UserMaskList& m_list;
    std::unique_ptr<UserListFile> m_file;
    bool m_loading = false;
};

} // namespace qrvl::ui
