#include "ui/Hints.h"

#include <QApplication>
#include <QProxyStyle>
#include <QWidget>

namespace qrvl::ui {
namespace {

class HintTimingStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return kHintPauseMs;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

} // namespace

void installHintTiming(QApplication& app)
{
    // The application takes ownership of the style.
    app.setStyle(new HintTimingStyle);
}

THtmlHint::THtmlHint(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("htmlhint"));
}

void THtmlHint::setMargins(int horizontal, int vertical)
{
    m_horizontal = horizontal;
    m_vertical = vertical;
    restyle();
}

void THtmlHint::setHint(QWidget* control, const QString& html)
{
    control->setToolTip(html);
    control->setToolTipDuration(kHintHideMs);
}

void THtmlHint::restyle()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // A rounded balloon on the button face with a silver edge, Tahoma 13 px.
    const QString sheet = QStringLiteral(
        "QToolTip { background-color: palette(button); color: palette(tooltip-text);"
        " border: 1px solid silver; border-radius: 4px; font-family: Tahoma; font-size: 13px;"
        " padding: %1px %2px; }")
                              .arg(m_vertical)
                              .arg(m_horizontal);
    // Setting a sheet polishes every widget again; only do it when it changes.
    if (app->styleSheet() != sheet)
        app->setStyleSheet(sheet);
}

} // namespace qrvl::ui
