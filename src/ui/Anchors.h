#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

namespace qrvl::ui {

// Which window edges a control keeps its distance to when the window is resized.
enum Anchor : unsigned { AnchorLeft = 1, AnchorTop = 2, AnchorRight = 4, AnchorBottom = 8 };

// Places controls at fixed design positions and moves or stretches them with the window.
class AnchorSet {
public:
    explicit AnchorSet(QSize designSize) : m_designSize(designSize) {}

    void place(QWidget* control, QRect designRect, unsigned anchors = AnchorLeft | AnchorTop);
    // A placed control's design rectangle, and a new one for it (texts that need more room
    // than the design gave them); an empty rectangle for a control never placed.
    QRect designRect(const QWidget* control) const;
    void setDesignRect(const QWidget* control, QRect designRect);
    // Lays every control out for the parent's new client size.
    void apply(QSize clientSize) const;

private:
    struct Entry {
        QWidget* control;
        QRect rect;
        unsigned anchors;
    };
    QSize m_designSize;
    std::vector<Entry> m_entries;
};

} // namespace qrvl::ui
