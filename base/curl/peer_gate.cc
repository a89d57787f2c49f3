#include "base/curl/peer_gate.h"

#include "base/curl/url.h"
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
  // The transport's own parser: the peer counted is the one dialled.
  ParsedURL parsed;
  if (!parsed.Parse(std::string(url))) return ToLower(url);
  std::string peer =
      parsed.Get(CURLUPART_SCHEME) + "://" + parsed.Get(CURLUPART_HOST);
  if (std::string port = parsed.Get(CURLUPART_PORT); !port.empty())
    peer += ":" + port;
  return ToLower(peer);
}

}  // namespace base::curl
