/*
 * Gives the windows their shared text, font and colour helpers, converting between the program's
 * UTF-8 strings and Qt's types.
 */
#include "ui/UiText.h"

#include "translation/Translation.h"

#include <QStringList>
#include <QWidget>

namespace qrvl::ui {

QString T(std::string_view english)
{
    return fromUtf8(qrvl::Translate(english));
}

QFont windowFont(int pixels, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed")});
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
    // colour.name() has the form "#rrggbb" and drops alpha. This call replaces a style sheet the
    // widget already had.
    widget->setStyleSheet(QStringLiteral("color: %1").arg(colour.name()));
}

QString withTrailingSeparator(const QString& folder)
{
    // Adding "/" to an empty text would name the root folder.
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('/');
}

} // namespace qrvl::ui
