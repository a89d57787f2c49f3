#include "base/curl/peer_gate.h"

#include <fmt/format.h>

#include "base/curl/url.h"
#include "base/strings.h"

namespace base::curl {

PeerGate& PeerGate::Process() {
  // Never destroyed: a transfer on a thread that ends only with the process
  // (a probe joined by a static's destructor) may still enter it at exit.
  static PeerGate& gate = *new PeerGate({.per_peer = 512, .total = 768});
  return gate;
}

std::string PeerGate::Refusal::Text() const {
  if (total) {
    return fmt::format(
        "{} calls already wait for answers of peers, so none goes to {}", bound,
        peer);
  }
  return fmt::format("{} calls already wait for an answer of {}", bound, peer);
}

void PeerGate::Ticket::Release() {
  if (gate_ == nullptr) return;
  PeerGate* gate = std::exchange(gate_, nullptr);
  std::lock_guard lock(gate->mu_);
  --gate->total_;
  auto it = gate->waiting_.find(peer_);
  if (it != gate->waiting_.end() && --it->second == 0) gate->waiting_.erase(it);
}

std::expected<PeerGate::Ticket, PeerGate::Refusal> PeerGate::Enter(
    std::string_view url) {
  std::string peer = PeerOf(url);
  std::lock_guard lock(mu_);
  if (bounds_.total != 0 && total_ >= bounds_.total)
    return std::unexpected(Refusal{true, bounds_.total, std::move(peer)});
  size_t& waiting = waiting_[peer];
  if (bounds_.per_peer != 0 && waiting >= bounds_.per_peer)
    return std::unexpected(Refusal{false, bounds_.per_peer, std::move(peer)});
  ++waiting;
  ++total_;
  return Ticket(this, std::move(peer));
}

std::string PeerGate::PeerOf(std::string_view url) {
  // The transport's own parser: the peer counted is the one dialled. An
  // address without a scheme (a proxy's "host:port", mostly) is dialled as
  // http.
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  ParsedURL parsed;
  if (!parsed.Parse(text)) return ToLower(url);
  std::string host = parsed.Get(CURLUPART_HOST);
  // "h." names the host "h" does (a fully qualified name).
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  std::string peer = parsed.Get(CURLUPART_SCHEME) + "://" + host;
  if (std::string port = parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
      !port.empty())
    peer += ":" + port;
  return ToLower(peer);
}

}  // namespace base::curl
