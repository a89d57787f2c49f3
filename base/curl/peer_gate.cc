#include "base/curl/peer_gate.h"

#include "base/strings.h"

namespace base::curl {

void PeerGate::Ticket::Release() {
  if (gate_ == nullptr) return;
  PeerGate* gate = std::exchange(gate_, nullptr);
  std::lock_guard lock(gate->mu_);
  auto it = gate->waiting_.find(peer_);
  if (it != gate->waiting_.end() && --it->second == 0) gate->waiting_.erase(it);
}

std::optional<PeerGate::Ticket> PeerGate::Enter(std::string_view url) {
  std::string peer = PeerOf(url);
  std::lock_guard lock(mu_);
  size_t& waiting = waiting_[peer];
  if (max_waiting_ != 0 && waiting >= max_waiting_) return std::nullopt;
  ++waiting;
  return Ticket(this, std::move(peer));
}

std::string PeerGate::PeerOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string peer = ToLower(url.substr(0, start));
  peer += ToLower(authority);
  return peer;
}

}  // namespace base::curl
