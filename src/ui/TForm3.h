#pragma once

#include <QDialog>

class QLabel;

// The about box: name, version and build width, the tools it uses, a credit line, the
// contact line and two links (the download page and the maker's mail address). Shown
// modally by the main window's about button; its texts are set anew at every showing.
class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);

    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Image4 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* Label5 = nullptr;

    // The caption and texts in the loaded language; runs each time the box is shown.
    void FormShow();
    // The mail link: the maker's address as a "mailto:" link, to the desktop's mail program.
    void Label5Click();
    // The download-page link, to the desktop's browser.
    void Label8Click();
    void Label5MouseEnter();
    void Label5MouseLeave();
    void Label8MouseEnter();
    void Label8MouseLeave();

    // " x64" or " x86", by the width of a pointer of this build.
    static QString buildWidthSuffix();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
