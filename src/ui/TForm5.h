#pragma once

#include <QWidget>

class QLabel;

// The wait window: a small tool window that long operations on the user-interface thread
// show (not modally) while they work. The caller sets caption and text before showing it.
class TForm5 : public QWidget {
    Q_OBJECT
public:
    explicit TForm5(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;

    // Sets the texts (already translated), centres the window on `owner` and shows it.
    void showWait(const QString& caption, const QString& text, const QWidget* owner);
    void hideWait();
};
