// folder.h - the folder extension RAVORUVID: list folders, make one
// current, move a message into one, delete an empty one.
#pragma once

namespace pop {

void cmd_ravoruvid(int c, const char* text);

}  // namespace pop
