#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <string_view>

class QWidget;

namespace qrvl::ui {

// Translate for the windows: the loaded language's text for an English one.
QString T(std::string_view english);

inline QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The windows' font: Tahoma where installed, else a narrow face of similar width, so
// texts fit the controls' design sizes.
QFont windowFont(int pixels, bool bold = false);

// Sets a label's text colour. The hint balloon's application style sheet puts every widget
// under the style-sheet style, which takes label colours from a sheet rather than the
// palette, so both are set.
void setTextColour(QWidget* widget, const QColor& colour);

// The folder with "/" at its end (an empty text stays empty).
QString withTrailingSeparator(const QString& folder);

} // namespace qrvl::ui
