#pragma once

#include "ui/MaskEditor.h"

// The mesh mask editor: the user mesh list, kept in exclusions2.txt.
class TForm4 : public qrvl::ui::TMaskEditor {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);
};
