#pragma once

// The texts "Undo last run" shows, shared by the window and qrvl-cli (translated).

#include <string>

#include "backups/KeptOriginals.h"

namespace qrvl {

inline constexpr const char* kNoRunToUndoText = "There is no run with kept originals to undo.";

// "Run <id> undone: n files restored." and, when some were not, each of them with its
// reason, one per line.
std::string undoSummaryText(const std::string& runId, const UndoReport& report);

} // namespace qrvl
