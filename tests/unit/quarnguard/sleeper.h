// sleeper.h - the program the watch-loop tests watch: sleep(1), whose pid
// file is "sleep.pid", so that a pid counts as alive only while it is a
// sleep process.  Its start line runs one in the background and, as a
// server does, writes the pid file only once the process is the program
// (the shell's child is a shell until it has executed sleep).
#pragma once

#include <string>

inline std::string sleeper_start_line(const std::string& pidf) {
    return "sleep 60 >/dev/null 2>&1 & p=$!; i=0; while [ $i -lt 100000 ]; do "
           "case $(readlink /proc/$p/exe) in */sleep) break;; esac; i=$((i+1)); done; "
           "echo $p > " +
           pidf;
}
