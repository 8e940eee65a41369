#pragma once

#include <QPixmap>

// The program's own pictures, drawn in code so they scale with no image files to ship.
namespace qrvl::ui {

// The product's logo, 91 x 81: a texture tile squeezed by two arrows.
QPixmap productLogo();
// 16 x 16 icons of the about box's bottom row.
QPixmap downloadIcon(); // a globe, beside the download-page link
QPixmap contactIcon(); // a speech bubble, beside the contact line
QPixmap mailIcon(); // an envelope, beside the mail address

} // namespace qrvl::ui
