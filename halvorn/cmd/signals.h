// Interrupt and terminate delivery to a waiting task, through a self-pipe so
// the handler stays async-signal-safe whichever thread it lands on.
#pragma once

#include <optional>

namespace halvorn::cmd {

class SignalWaiter {
 public:
  // Installs handlers for SIGINT and SIGTERM. Before this, both keep their
  // default action.
  SignalWaiter();
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Blocks until a signal arrives or Cancel is called; the signal number or
  // nullopt.
  std::optional<int> Wait();
  void Cancel();

 private:
  int cancel_fd_[2] = {-1, -1};
};

}  // namespace halvorn::cmd
