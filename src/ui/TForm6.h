#pragma once

#include <QWidget>

class QPlainTextEdit;

// The "Debug Log" window: a read-only pane that receives the debug trace. Shown only in
// debug mode; once shown it stays until the program ends.
class TForm6 : public QWidget {
    Q_OBJECT
public:
    // Subscribes to the process's debug trace until destroyed.
    explicit TForm6(QWidget* parent = nullptr);
    ~TForm6() override;

    QPlainTextEdit* Memo1 = nullptr;

    // Adds `line` as the new last line of Memo1. Callable from any thread: lines are
    // handed to the user-interface thread whole and arrive in the order of the calls.
    void appendLine(const QString& line);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    int m_traceListener = 0;
};
