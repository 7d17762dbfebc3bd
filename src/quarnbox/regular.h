// regular.h - scheduled manager commands (the regular setting): loaded at
// start-up and reload, run from the loop's minute tick when they are due.
#pragma once

namespace pop {

void regular_init();
void regular_execute();

}  // namespace pop
