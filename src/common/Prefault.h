#pragma once

// Large buffers made ready before they are filled. A page's first touch costs the kernel a
// fault and a zeroed page (a fifth of a second for 256 MB on some virtual machines), and the
// thread that zeroes or fills a new buffer would take every fault of it alone; taken here in
// pieces that a splitter's helpers share, the filling then runs at memory speed.

#include <cstddef>

#include "common/WorkSplit.h"

namespace qrvl {

// Asks the system to back [data, data + size) with writable pages now, in pieces spread
// over split's helpers. Changes no byte. Does nothing without a splitter, for small sizes,
// or where the system cannot (the pages then come on first touch, as they would).
void prefaultForWriting(void* data, std::size_t size, WorkSplitter* split);
// The same for one piece on the calling thread, for a caller that shares out the pieces
// among other work (kPagePieceBytes at a time, say).
void prefaultHere(void* data, std::size_t size);

// The other end: gives the pages of a large buffer about to be freed back to the system
// side by side (its whole pages read as zeros then), so that the free that follows has
// little left to do on its one thread. Does nothing where prefaultForWriting does nothing.
void releasePages(void* data, std::size_t size, WorkSplitter* split);
// The same for one piece on the calling thread, for a caller that shares out the pieces of
// a buffer among other work: whole pages only, and nothing where releasePages does nothing.
void releasePagesHere(void* data, std::size_t size);
// The size of the pieces releasePages shares out.
constexpr std::size_t kPagePieceBytes = std::size_t(8) << 20;

} // namespace qrvl
