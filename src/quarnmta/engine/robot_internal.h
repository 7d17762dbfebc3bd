// robot_internal.h - what the tests read of the robot unit: the running
// robots and the command-line splitter.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "common/monitor.h"
#include "quarnmta/engine/robot.h"

namespace mta {

// One started delivery program.
struct robots {
    pid_t pid = 0;
    long fpos = 0;  // offset of the next byte of the file to feed; -1 feeding is over
    int robread = -1;
    int robwrite = -1;
    time_t lastrite = 0;  // added, or last written to
    // feeding across passes
    qn::MonFile f;          // the message file while it is fed
    std::string out;        // bytes of the current line not yet written
    bool at_start = true;   // the next piece read from the file begins a line
    bool dot_sent = false;  // the final "." is in out or written
    long written = 0;       // bytes written so far
    // watching its end
    RobotDone done = nullptr;
    int done_id = 0;
    bool reaped = false;  // its wait status is in status
    int status = -1;
    bool unfed = false;   // feeding was given up, or its file could not be read
    bool killed = false;  // stopped by the server
};

// Closes both pipes of a record (each one still open) and marks them -1.
void robot_closehandles(robots& r);

// The list, newest first.
std::list<robots>& robot_list();

// A header line with the primary domain between blanks shown with dom there.
std::string robot_turn(const std::string& line, const std::string& primary, const std::string& dom);

// The result a watched robot reports, from what is known of its end.
int robot_result(const robots& r);

// Forgets the list without stopping anything; for tests.
void robot_reset_for_test();

}  // namespace mta
