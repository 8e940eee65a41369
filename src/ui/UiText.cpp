#include "ui/UiText.h"

#include "translation/Translation.h"

namespace qrvl::ui {

QString T(std::string_view english)
{
    return fromUtf8(qrvl::Translate(english));
}

QString withTrailingSeparator(const QString& folder)
{
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('/');
}

} // namespace qrvl::ui
