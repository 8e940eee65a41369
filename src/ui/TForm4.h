#pragma once

#include <QDialog>

// The mesh mask editor. Created at start-up in its place among the six windows; its
// controls and handlers come with the feature that uses it.
class TForm4 : public QDialog {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);
};
