#include "ui/TForm3.h"

TForm3::TForm3(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form3"));
    setAttribute(Qt::WA_QuitOnClose, false);
}
