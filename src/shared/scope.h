// scope.h - a scope guard: runs its function when the scope is left, by any
// return, so that state a function set for its own work (a domain block,
// a channel for the log lines) is put back on every way out.
//
//     qn::qnc_set_did(p.did);
//     const qn::ScopeExit back([] { qn::qnc_set_did(0); });
#pragma once

#include <utility>

namespace qn {

template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

  private:
    F f_;
};

}  // namespace qn
