// A stand-in for a tool of ours: tied to the process that started it, then waiting until
// a signal ends it. Exits 143 at once when its parent was gone before the tie was made.

#include "common/ToolLife.h"

#include <unistd.h>

int main()
{
    if (!qrvl::tieToParent())
        return 143;
    for (;;)
        ::pause();
}
