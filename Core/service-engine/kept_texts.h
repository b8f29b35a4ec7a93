#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::service {

// Texts printed from one refresh of something the telemetry service
// refreshes (its published snapshot, its process views, its network
// snapshot), kept by key until the next refresh, so that each is printed
// once per refresh and not once per request.
//
// A refresh is named by the server it comes from and a number the server
// counts up; 0 names none and nothing is kept under it. The texts kept all
// belong to one refresh: keeping a text of a newer refresh (or of another
// server) drops the others, a text of an older refresh of the same server
// is not kept. Up to kMaxTexts keys are kept per refresh; a text under a
// further key is not kept, so whoever asks for it prints it each time.
//
// Threading: Find and Keep may be called from any thread at once; mutex_
// guards everything and is held only to look up, copy or store a text.
template <class Server>
class KeptTexts {
 public:
  static constexpr std::size_t kMaxTexts = 32;

  // Copies the text kept under `key` for refresh `refresh` of `server` into
  // `text`; false when none is.
  bool Find(const std::shared_ptr<Server>& server, std::uint64_t refresh, std::uint64_t key,
            std::string& text) const {
    if (refresh == 0) return false;
    std::lock_guard lock(mutex_);
    if (refresh != refresh_ || !SameServer(server)) return false;
    const auto kept = texts_.find(key);
    if (kept == texts_.end()) return false;
    text = kept->second;
    return true;
  }

  void Keep(const std::shared_ptr<Server>& server, std::uint64_t refresh, std::uint64_t key,
            const std::string& text) {
    if (refresh == 0) return;
    std::lock_guard lock(mutex_);
    if (!SameServer(server) || refresh > refresh_) {
      server_ = server;
      refresh_ = refresh;
      texts_.clear();
    } else if (refresh < refresh_) {
      return;
    }
    if (texts_.size() < kMaxTexts || texts_.contains(key)) texts_[key] = text;
  }

 private:
  // Whether the texts were printed from `server` (a server that is gone
  // never counts as a new one at the same address).
  bool SameServer(const std::shared_ptr<Server>& server) const {
    return !server_.owner_before(server) && !server.owner_before(server_);
  }

  mutable std::mutex mutex_;
  std::weak_ptr<Server> server_;           // guarded by mutex_
  std::uint64_t refresh_ = 0;              // guarded by mutex_; 0: nothing kept
  std::map<std::uint64_t, std::string> texts_;  // guarded by mutex_
};

}  // namespace kestrune::service
