#pragma once

#include <QObject>

class QApplication;
class QWidget;

namespace qrvl::ui {

// A hint shows this long after the pointer comes to rest, and stays until it leaves.
inline constexpr int kHintPauseMs = 400;
inline constexpr int kHintHideMs = 99'999'999;

// Application-wide hint timing (the pause before a hint shows).
void installHintTiming(QApplication& app);

// The hint balloons of the main window: Qt's rich-text tool tips (bold, italic, <br/>)
// drawn with the look the window asks for.
class THtmlHint : public QObject {
    Q_OBJECT
public:
    explicit THtmlHint(QObject* parent = nullptr);

    // Inner margins of the balloon.
    void setMargins(int horizontal, int vertical);
    int horizontalMargin() const { return m_horizontal; }
    int verticalMargin() const { return m_vertical; }

    // Gives `control` the hint `html`, shown without a time-out.
    static void setHint(QWidget* control, const QString& html);

private:
    void restyle();

    int m_horizontal = 0;
    int m_vertical = 0;
};

} // namespace qrvl::ui
