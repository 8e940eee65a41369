/*
 * Paints the about box's logo and icons with QPainter at run time. Each public function takes a
 * cleared canvas from transparentPixmap, draws on it from back to front with antialiasing and
 * returns it by value. Later shapes cover earlier ones, so the order of the draw calls is part of
 * the picture. Coordinates are plain pixels fitted to the canvas sizes, so changing a size means
 * moving the shapes too. QPixmap needs the application object, so call these after it has been
 * created.
 */
#include "ui/AboutArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace qrvl::ui {

namespace {

const QColor kTileDark(0x1B, 0x4F, 0x72);
const QColor kTileLight(0x2E, 0x86, 0xAB);
const QColor kArrow(0xF3, 0x9C, 0x12);
const QColor kOutline(0x14, 0x3A, 0x55);

QPixmap transparentPixmap(int width, int height)
{
    // A new QPixmap starts with undefined pixels, so it must be filled before antialiased edges
    // are blended into it.
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// An arrow pointing along +x (or -x) with its tip at `tip`.
QPainterPath arrow(QPointF tip, qreal length, qreal direction)
{
    // Multiplying the x offsets by direction mirrors the shape about its tip. With the tip at x
    // 21, length 20 and +1, the head's base lies at 10 and the tail at 1; with the tip at 70 and
    // -1 they lie at 81 and 90. length must exceed head, or the shaft folds back into the head.
    const qreal head = 11, shaft = 5;
    QPainterPath path;
    path.moveTo(tip);
    path.lineTo(tip.x() - direction * head, tip.y() - 9);
    path.lineTo(tip.x() - direction * head, tip.y() - shaft);
    path.lineTo(tip.x() - direction * length, tip.y() - shaft);
    path.lineTo(tip.x() - direction * length, tip.y() + shaft);
    path.lineTo(tip.x() - direction * head, tip.y() + shaft);
    path.lineTo(tip.x() - direction * head, tip.y() + 9);
    path.closeSubpath();
    return path;
}

} // namespace

QPixmap productLogo()
{
    QPixmap pixmap = transparentPixmap(91, 81);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // The texture tile: a rounded square of pixels, lighter ones in a checker.
    const QRectF tile(23, 10, 45, 45);
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, kTileLight);
    fill.setColorAt(1, kTileDark);
    p.setPen(QPen(kOutline, 1.5));
    p.setBrush(fill);
    p.drawRoundedRect(tile, 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 46));
    // Cells are 9 wide. Starting at row % 2 fills columns 0, 2 and 4 in even rows and 1 and 3 in
    // odd ones; the inset of 1 leaves 7 x 7 squares.
    const qreal cell = tile.width() / 5;
    for (int row = 0; row < 5; ++row)
        for (int column = row % 2; column < 5; column += 2)
            p.drawRect(QRectF(tile.left() + column * cell, tile.top() + row * cell, cell, cell)
                           .adjusted(1, 1, -1, -1));

    // A "Q" over the tile.
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    // Without this the ellipse would be filled with the checker's translucent white.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(45.5, 31), 12, 12);
    p.drawLine(QPointF(50, 37), QPointF(58, 45));

    // Two arrows squeeze it from the sides.
    p.setPen(QPen(kOutline, 1));
    p.setBrush(kArrow);
    // Height 32.5 is the tile's middle (10 + 22.5), and both tips stop 2 short of its edges at 23
    // and 68.
    p.drawPath(arrow(QPointF(21, 32.5), 20, +1));
    p.drawPath(arrow(QPointF(70, 32.5), 20, -1));

    // A smaller tile below: what is left after the squeeze.
    const QRectF small(33, 62, 25, 17);
    p.setPen(QPen(kOutline, 1.2));
    p.setBrush(kArrow);
    p.drawRoundedRect(small, 4, 4);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(39, 70.5), QPointF(52, 70.5));
    return pixmap;
}

QPixmap downloadIcon()
{
    QPixmap pixmap = transparentPixmap(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kTileDark, 1.2));
    p.setBrush(kTileLight);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(5, 1.5, 6, 13));
    p.drawLine(QPointF(2, 8), QPointF(14, 8));
    p.drawLine(QPointF(3, 5), QPointF(13, 5));
    p.drawLine(QPointF(3, 11), QPointF(13, 11));
    return pixmap;
}

QPixmap contactIcon()
{
    QPixmap pixmap = transparentPixmap(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1, 1.5, 14, 10), 3, 3);
    QPainterPath tail;
    tail.moveTo(4, 10);
    tail.lineTo(4, 15);
    tail.lineTo(9, 10);
    tail.closeSubpath();
    p.setPen(QPen(kOutline, 1));
    p.setBrush(kArrow);
    // Uniting the paths gives one outline, so no line is drawn where the tail, starting at y 10,
    // overlaps the bubble ending at 11.5.
    p.drawPath(bubble.united(tail));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (qreal x : { 5.0, 8.0, 11.0 })
        p.drawEllipse(QPointF(x, 6.5), 1.1, 1.1);
    return pixmap;
}

QPixmap mailIcon()
{
    QPixmap pixmap = transparentPixmap(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF envelope(1.5, 3.5, 13, 9);
    p.setPen(QPen(kOutline, 1));
    p.setBrush(QColor(0xFD, 0xF6, 0xE3));
    p.drawRect(envelope);
    p.setPen(QPen(kTileDark, 1.1));
    // Both flap lines meet at x 8, the envelope's middle (1.5 + 6.5).
    p.drawLine(envelope.topLeft(), QPointF(8, 9));
    p.drawLine(envelope.topRight(), QPointF(8, 9));
    return pixmap;
}

} // namespace qrvl::ui
