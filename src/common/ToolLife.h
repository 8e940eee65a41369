#pragma once

// The tools' lives are tied to the run that starts them: a tool the program starts is told
// its parent's process id, ends when that parent ends (a killed run leaves no tool going
// on, and so no archive replaced later), and holds the run's lock while it lives, so that
// no other run starts over its files. Linux only. Standard library only: the tools use it.

#include <string>

namespace qrvl {

// The environment variable that names the process a tool was started by.
inline constexpr const char* kToolParentVariable = "QRVL_PARENT_PID";
// Names the file where the packer records, before it replaces an archive, which file it
// put there (kept-originals runs: undo then knows the archive as the run's own output).
inline constexpr const char* kPackedReceiptVariable = "QRVL_PACKED_RECEIPT";

// Called first in a tool's main. When the program started the tool, the tool gets SIGTERM
// as soon as its parent ends; a parent already gone before that could be set (it died
// while the tool was starting) ends the tool here: false, and the tool exits at once.
bool tieToParent();

// For tools without a stop of their own: SIGTERM and SIGINT remove the temporary files
// the tool is writing (AtomicFile's TempFileBeside) and end it with 128 + the signal.
void removeTempFilesWhenStopped();

// The run lock's file in a data folder, and whether no process holds it now (no run, and no
// tool of a run, is going on over that data folder).
inline constexpr const char* kRunLockName = "run.lock";
bool runLockFree(const std::string& dataFolder);

// The descriptor of the run lock this process holds (run/RunLock.h), -1 when none: the
// tools a run starts hold it too.
int heldRunLockFd();
void setHeldRunLockFd(int fd);

// One line of the packer's receipt: the new archive's identity (device, inode, size,
// modification time), as the file has it after the rename, and its path.
std::string packedReceiptLine(int fd, const std::string& path);
// True when the file at path (links followed) is one a receipt line names.
bool namedByPackedReceipt(const std::string& receiptText, const std::string& path);

} // namespace qrvl
