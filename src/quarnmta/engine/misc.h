// misc.h - periodic housekeeping and the smart reload.
//
// misc_background runs first in the background work of every loop pass: it
// sends the periodic event to the command processor, lets the queue's scans
// and retries go on a slice (que_background), watches for the exit
// file, advances a smart reload, and every five seconds or more runs the
// timed jobs (lock release, statistics, per-address ageing, cache checks,
// mail-bomb decay, log flushing and data-dump rotation, bad-address pruning,
// alias reloads, the queue scan and the spool import).  The smart reload
// collates the settings file and its includes into "temp.conf" a slice at a
// time, then reloads from it.
#pragma once

namespace mta {

void misc_background();
void misc_init(int reload);
void check_exit();
// The exit file's orderly stop, once it was found.
[[noreturn]] void exit_by_request();
void reload_start(int monitor);
void reload_tick();
void reload_scrub();
int reload_in_progress();
void alias_relayhook();

}  // namespace mta
