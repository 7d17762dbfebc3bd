// monitor.h - the descriptor monitor.
//
// Every file stream, socket and pipe the SMTP server opens or closes goes
// through these wrappers, which record per descriptor what is open, of which
// kind, since when and which source line opened or closed it, and log every
// inconsistency.  Use the macros, which pass the caller's file and line.
#pragma once

#include <cstdio>

namespace qn {

void fd_init();
FILE* fopenmonitor(const char* unit, int line, const char* path, const char* mode);
int fclosemonitor(const char* unit, int line, FILE* f);
int socketopenmonitor(const char* unit, int line, int fd);
int socketclosemonitor(const char* unit, int line, int fd);
int openmonitor(const char* unit, int line, int fd);
int closemonitor(const char* unit, int line, int fd);
void show_files(int chan);

}  // namespace qn

#define FOPEN_M(path, mode) ::qn::fopenmonitor(__FILE_NAME__, __LINE__, (path), (mode))
#define FCLOSE_M(f) ::qn::fclosemonitor(__FILE_NAME__, __LINE__, (f))
#define SOCKOPEN_M(fd) ::qn::socketopenmonitor(__FILE_NAME__, __LINE__, (fd))
#define SOCKCLOSE_M(fd) ::qn::socketclosemonitor(__FILE_NAME__, __LINE__, (fd))
#define PIPEOPEN_M(fd) ::qn::openmonitor(__FILE_NAME__, __LINE__, (fd))
#define PIPECLOSE_M(fd) ::qn::closemonitor(__FILE_NAME__, __LINE__, (fd))
