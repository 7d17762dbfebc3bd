// fdio_internal.h - the loop behind write_all, send_all and pwrite_all,
// with the single write it repeats given by the caller, so that tests can
// show how it meets short writes, EINTR and a write that takes nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace qn {

// step(data, len) writes at most len bytes of data as write(2) does.
using WriteStep = std::function<ssize_t(const char* data, std::size_t len)>;
bool write_loop(const WriteStep& step, std::string_view data);

}  // namespace qn
