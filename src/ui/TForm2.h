#pragma once

#include <QDialog>

// The texture mask editor. Created at start-up in its place among the six windows; its
// controls and handlers come with the feature that uses it.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
};
