#pragma once

#include <QString>

#include <string_view>

namespace qrvl::ui {

// Translate for the windows: the loaded language's text for an English one.
QString T(std::string_view english);

inline QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The folder with "/" at its end (an empty text stays empty).
QString withTrailingSeparator(const QString& folder);

} // namespace qrvl::ui
