#pragma once

#include <QDialog>

// The about box. Created at start-up in its place among the six windows; its
// controls and handlers come with the feature that uses it.
class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
};
