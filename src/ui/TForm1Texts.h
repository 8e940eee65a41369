/*
 * Supplies the English wording that the main window puts on its controls, menus, hints and table
 * headers. TForm1::ApplyLanguage passes these strings through T() and sets the results again on
 * every language change, so a control's text comes from here and not from the form. Some entries
 * are only fragments that the code joins to a prefix, and some pack several entries into one
 * string, split at "\r\n". After the texts are set, fitControlsToTexts measures a few of them and
 * moves the neighbouring controls to make room.
 */
#pragma once

// English texts of the main window, as the program passes them to Translate.
namespace qrvl::ui::text {

inline constexpr const char* kProduct = "Quarvell";
inline constexpr const char* kCredit = "by the Quarvell team";
// A longer translation widens the button at the cost of the folder box. With a design width of 100
// and a text of 120 pixels, the 14 of padding makes 134, so the box's left edge moves 34 to the
// right.
inline constexpr const char* kBrowse = "Browse directory";
inline constexpr const char* kOptimize = "Optimize!";
inline constexpr const char* kHtmlLogs = "HTML Logs";
// The doubled ampersand shows as one on a Qt button; a single one would mark a shortcut key
// instead.
inline constexpr const char* kLogsHashes = "Logs && Hashes";
// Follows "NIF " or "DDS ", chosen by the current run kind, hence the lower case.
inline constexpr const char* kExclusions = "exclusions";
inline constexpr const char* kReadThis = "Read This";
// Growth of this label shifts both thread boxes right by the same amount, as they share one
// rectangle.
inline constexpr const char* kThreads = "Threads:";
inline constexpr const char* kNifWarning = "NIF optimization is experimental and can cause CTDs!";
inline constexpr const char* kClearHashes = "Clear hashes";
inline constexpr const char* kHashes = "hashes";
inline constexpr const char* kAllHashes = "All hashes";
// The order matters: ApplyLanguage refills the box and selects the old index again, and the stored
// choice is an index too. Index 1 must stay "DDS Only" in every translation; -1, no selection, is
// also kept.
inline constexpr const char* kBsaEntries = "DDS + NIF\r\nDDS Only\r\nNIF Only";
inline constexpr const char* kMsn = "Convert Model Space Normals (*_msn.dds) to R5G6B5";
inline constexpr const char* kRootFolder = "Skyrim root folder";
inline constexpr const char* kStandalone = "Standalone folder";
inline constexpr const char* kOriginalEdition = "Original edition (2011)";
inline constexpr const char* kSpecialEdition = "Special Edition / Anniversary Edition";
// Followed by the edition's name (GameEdition.h) in the folder box's hint.
inline constexpr const char* kGameEditionHint = "Game edition: ";
inline constexpr const char* kOpen = "Open";
inline constexpr const char* kClear = "Clear";
// Shared by two tables, one line per column. Lines after the third are dropped.
inline constexpr const char* kGridHeader = "Filename\r\nBefore\r\nAfter";
inline constexpr const char* kArchiveGridHeader = "BSA\\Filename\r\nBefore\r\nAfter";
inline constexpr const char* kUseBC7 = "Use BC7 for the Special Edition";
// Quotes the caption in kUndoLastRun, so the two should change together.
inline constexpr const char* kKeepOriginals = "Keep originals for \"Undo last run\"";
inline constexpr const char* kUndoLastRun = "Undo last run";
inline constexpr const char* kPreview = "Preview";
inline constexpr const char* kStopping = "Stopping...";
inline constexpr const char* kProblems = "Problems";
inline constexpr const char* kHintPreview =
    "<b>Preview</b><br/><br/>Shows what a run would change and the sizes it would give,<br/>without writing anything.";

inline constexpr const char* kHintDdsThreads =
    "<b>Multithreading</b><br/><br/>Select value that is equal to the number of CPU cores.\r\n"
    "You may use even higher values to boost optimization speed\r\n"
    "but it can slow down other programs and cause very high CPU load.";
inline constexpr const char* kHintNifThreads =
    "<b>Multithreading</b><br/><br/>Select value that is equal to the number of CPU cores minus 1.\r\n"
    "Don't use higher values because this process is very CPU intensive\r\n"
    "and can slow down other programs significantly.";
// Adjacent literals join without a separator, so the space after "during" has to stay inside the
// first piece.
inline constexpr const char* kHintExclusions =
    "<b>Exclusions</b><br/><br/>A list of masks that are used to ignore some files/folder during "
    "optimization.";
inline constexpr const char* kHintLogs =
    "<b>HTML Logs</b><br/><br/>Will be opened in your default browser.<br/><br/>"
    "<b>Clearing hashes</b><br/><br/>Forces unmodified files to be rechecked<br/>"
    "(and optimized if necessary) during the next run.";
inline constexpr const char* kHintOptimize = "<b>Optimization</b><br/><br/>Begin the fun!";
inline constexpr const char* kHintFolder =
    "<b>Directory with files to optimize</b><br/><br/>It is Skyrim root folder (where TESV.exe and "
    "SkyrimLauncher.exe are located) or any other folder if Standalone option is selected.";
inline constexpr const char* kHintBsaContent =
    "<b>BSA content</b><br/><br/>Choose what file types to optimize inside BSA archives";
inline constexpr const char* kHintAbout = "<b>About window</b>";
inline constexpr const char* kHintUpdate = "<b>Update base exclusions</b>";
inline constexpr const char* kHintFolderMode =
    "<b>Treat selected folder as</b><br/><br/><i>- Skyrim root </i><br/>Each file type has its own "
    "subfolder<br/><br/><i>- Standalone </i><br/>Any file type can be in any subfolder";
// Repeats the label in kMsn, which is translated separately; reword both together.
inline constexpr const char* kHintOptions =
    "<b>Additional options</b><br/><br/><i>- Convert Model Space Normals (*_msn.dds) to R5G6B5 "
    "</i><br/>Reduces the normal's size by 1.5 times,<br/>but produces slightly visible grid on "
    "texture.";

inline constexpr const char* kReadThisNote =
    "BSA compression uses thread settings from DDS and NIF tabs and was made using Bethesda's "
    "TESArchive tool. You will see its window pops up to repack optimized files from every BSA "
    "because I tried almost everything and failed to hide it :)\r\n\r\nTESArchive also creates one "
    "backup file for every BSA it overwrites. Backups are stored in the same directory as .bsa, but "
    "with .bak extension.";

inline constexpr const char* kReadThisHere =
    "In this program: archives are unpacked and packed again by its own tools (tools/bsaunpak and "
    "tools/Archive); no window pops up. The first time an archive is replaced, its original is kept "
    "beside it as <name>.bsa.bak; a later run keeps that first backup.";

} // namespace qrvl::ui::text
