// A private network namespace for tests that change packet-filter rules or
// addresses, or need fixed ports, without touching the machine's network.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` on a thread of its own inside a fresh network namespace whose
// loopback is up; sockets it opens, threads it starts and programs it runs
// share that namespace. Returns why when the kernel refuses one (empty when
// `body` ran), so the caller can skip with the reason.
std::string InPrivateNetwork(const std::function<void()>& body);

// Runs a shell command, quietly; true when it exits 0.
bool Shell(const std::string& command);

}  // namespace testing_support
