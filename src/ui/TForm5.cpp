/*
 * Builds one fixed-size wait window that showWait fills and places and hideWait merely hides, so
 * it can be reused.
 */
#include "ui/TForm5.h"

#include "ui/UiText.h"

#include <QLabel>

TForm5::TForm5(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setObjectName(QStringLiteral("Form5"));
    // A wait window left open must not keep the application running once the other windows have
    // closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(QStringLiteral("Updating exclusions..."));
    setFont(qrvl::ui::windowFont(11));
    setFixedSize(308, 31);

    Label1 = new QLabel(QStringLiteral("Please wait..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 8, 292, 13);
}

void TForm5::showWait(const QString& caption, const QString& text, const QWidget* owner)
{
    setWindowTitle(caption);
    Label1->setText(text);
    // Without an owner the window keeps its position.
    if (owner) {
        const QRect frame = owner->frameGeometry();
        move(frame.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
}

void TForm5::hideWait()
{
    hide();
}
