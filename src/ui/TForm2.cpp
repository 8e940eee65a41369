/*
 * Sets up the shared mask editor for textures by giving its base class a fixed description and the
 * program's user texture list.
 */
#include "ui/TForm2.h"

#include "app/Startup.h"
#include "exclusions/Exclusions.h"

namespace {
// Values are matched to the members of MaskEditorKind by position, so their order matters.
const qrvl::ui::MaskEditorKind kTextureEditor {
    "Form2",
    "Exclude textures from optimization by mask",
    qrvl::kTextureMasksFileName,
    " C:\\Program Files (x86)\\Steam\\Steamapps\\common\\skyrim\\Data\\textures\\water\\ocean.dds",
    "*\\water\\ocean.dds",
    "*\\water\\*",
};
} // namespace

TForm2::TForm2(QWidget* parent) : TMaskEditor(kTextureEditor, qrvl::ProgramExclusions().userTextures(), parent)
{
}
