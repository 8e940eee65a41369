// bsaunpak "<archive>" "<output folder>": writes every file of the archive below the
// output folder. Exit 0 when every file was written; otherwise nothing it wrote is left.

#include "BsaReader.h"
#include "Unpack.h"
#include "common/ToolLife.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    // Started by a run: ends with it (its parent may already be gone).
    if (!qrvl::tieToParent())
        return 143;
    // Stopped or orphaned: what it was writing goes with it.
    qrvl::removeTempFilesWhenStopped();
    if (argc != 3) {
        std::cerr << "usage: bsaunpak <archive> <output folder>\n"
                     "Writes every file of a BSA archive (versions 103, 104, 105) below the output folder,\n"
                     "keeping the archive's folder layout. Exits with 0 when every file was written; on a\n"
                     "failure it removes what it wrote. An archive whose records point outside it, or whose\n"
                     "files would not fit in the free space of the output folder, is refused before writing.\n";
        return 2;
    }
    try {
        const auto archive = qrvl::bsa::Archive::open(argv[1]);
        const auto report = qrvl::bsa::unpackArchive(archive, argv[2], 0, true);
        for (const auto& line : report.errors)
            std::cerr << "bsaunpak: " << argv[1] << ": " << line << "\n";
        if (!report.ok()) {
            std::cerr << "bsaunpak: " << report.errors.size() << " of " << archive.files().size()
                      << " files not written\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bsaunpak: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
}
