/*
 * Supplies the shared mask editor with the mesh wording, the mesh mask file's name and the user
 * mesh list; all behaviour comes from TMaskEditor.
 */
#include "ui/TForm4.h"

#include "app/Startup.h"
#include "exclusions/Exclusions.h"

namespace {
const qrvl::ui::MaskEditorKind kMeshEditor {
    "Form4",
    "Exclude meshes from optimization by mask",
    qrvl::kMeshMasksFileName,
    " C:\\Program Files (x86)\\Steam\\Steamapps\\common\\skyrim\\Data\\meshes\\effects\\troughwater.nif",
    "*\\effects\\troughwater.nif",
    "*\\effects\\*",
};
} // namespace

TForm4::TForm4(QWidget* parent) : TMaskEditor(kMeshEditor, qrvl::ProgramExclusions().userMeshes(), parent)
{
}
