/*
 * Lays controls out from their stored design rectangles plus the window's growth over the design
 * size, so repeated resizes do not accumulate errors. place() moves a control at once, while
 * setDesignRect() shows at the next apply(). Controls are held as plain pointers and must still
 * exist when apply() runs.
 */
#include "ui/Anchors.h"

namespace qrvl::ui {

void AnchorSet::place(QWidget* control, QRect designRect, unsigned anchors)
{
    control->setGeometry(designRect);
    m_entries.push_back({control, designRect, anchors});
}

QRect AnchorSet::designRect(const QWidget* control) const
{
    for (const Entry& e : m_entries)
        if (e.control == control)
            return e.rect;
    return {};
}

void AnchorSet::setDesignRect(const QWidget* control, QRect designRect)
{
    for (Entry& e : m_entries)
        if (e.control == control)
            e.rect = designRect;
}

void AnchorSet::apply(QSize clientSize) const
{
    const int dx = clientSize.width() - m_designSize.width();
    const int dy = clientSize.height() - m_designSize.height();
    for (const Entry& e : m_entries) {
        QRect r = e.rect;
        const bool left = e.anchors & AnchorLeft, right = e.anchors & AnchorRight;
        const bool top = e.anchors & AnchorTop, bottom = e.anchors & AnchorBottom;
        // With dx = 50, a control at x 10, width 100, becomes 150 wide with both anchors and moves
        // to x 60 with right alone.
        if (left && right)
            r.setWidth(std::max(0, r.width() + dx));
        else if (right)
            r.moveLeft(r.left() + dx);
        if (top && bottom)
            r.setHeight(std::max(0, r.height() + dy));
        else if (bottom)
            r.moveTop(r.top() + dy);
        e.control->setGeometry(r);
    }
}

} // namespace qrvl::ui
