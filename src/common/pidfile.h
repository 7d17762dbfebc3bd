// pidfile.h - the SMTP server's side of the watchdog handshake.
//
// The watchdog finds a running server by its pid file "quarnmta.pid"
// ("smtp.pid" under a neutral product name) in quarnguard_path (else
// quarnmta_path) and stops it cleanly by creating the exit file next to it.
// Start-up calls quarnguard_removepid before it detaches and
// quarnguard_pacify right after; every orderly stop calls
// quarnguard_unpacify.  The polling for the exit file belongs to
// housekeeping, which builds its name with quarnguard_exitname.
#pragma once

#include <string>

namespace qn {

// What this unit needs of the server's main program.
struct PidHooks {
    // The orderly stop (do_die); called when the pid file cannot be made.
    void (*die)() = nullptr;
    // 1 in a forked child (the schizo mark): unpacify then does nothing.
    int (*in_child)() = nullptr;
    // Every hook is named here, so that a check after start-up finds one
    // left unset.
    bool complete() const { return die && in_child; }
};
void quarnguard_set_hooks(const PidHooks& hooks);
const PidHooks& quarnguard_hooks();

std::string quarnguard_pidname();
std::string quarnguard_exitname();

// Removes a stale pid file and logs what it found.
void quarnguard_removepid();
// Writes the pid file (through a temporary name) and removes a pending exit
// file.  0 success; on failure the message is printed and logged, the die
// hook runs, and -1 is returned when it comes back (or none is installed).
[[nodiscard]] int quarnguard_pacify();
// Removes the pid file that quarnguard_pacify wrote (whatever the settings
// say by now), unless in a forked child.
void quarnguard_unpacify();

}  // namespace qn
