/*
 * Builds the undo summary by translating the fixed template before the id and count are put in,
 * then adds CR LF lines for the failures, which qrvl-cli turns into plain line feeds.
 */
#include "backups/UndoTexts.h"

#include "translation/Translation.h"

namespace qrvl {

std::string undoSummaryText(const std::string& runId, const UndoReport& report)
{
    std::string text = ReplaceAll(ReplaceAll(Translate("Run %s undone: %d files restored."), "%s", runId), "%d",
        std::to_string(report.restored.size()));
    if (!report.notRestored.empty()) {
        text += "\r\n\r\n" + Translate("Not restored:");
        for (const NotRestored& n : report.notRestored)
            text += "\r\n" + n.path + ": " + Translate(n.reason);
    }
    return text;
}

} // namespace qrvl
