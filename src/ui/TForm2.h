#pragma once

#include "ui/MaskEditor.h"

// The texture mask editor: the user texture list, kept in exclusions.txt.
class TForm2 : public qrvl::ui::TMaskEditor {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
};
