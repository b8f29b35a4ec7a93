#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace Kestrune::CHE::V3 {

// A table of owned records keyed by text id that looks up by hash and
// iterates in insertion order. A record stored under an id already present
// replaces the old one in its place; an erase keeps the order of the
// others. Each entry carries an order number (rising with each new id, kept
// by a replacement), so callers can keep side indexes in table order.
//
// Threading: a plain value; the owner guards it.
template <typename T>
class InsertionOrderedTable {
 public:
  struct Entry {
    std::uint64_t order = 0;
    std::unique_ptr<T> value;
  };
  using List = std::list<Entry>;
  using const_iterator = typename List::const_iterator;

  // Stores `value` under `id`; returns the record it replaced, if any.
  std::unique_ptr<T> Put(const std::string& id, std::unique_ptr<T> value) {
    auto found = index_.find(id);
    if (found != index_.end()) {
      std::unique_ptr<T> old = std::move(found->second->value);
      found->second->value = std::move(value);
      return old;
    }
    entries_.push_back(Entry{next_order_++, std::move(value)});
    index_.emplace(id, std::prev(entries_.end()));
    return nullptr;
  }

  T* Find(const std::string& id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : found->second->value.get();
  }

  // The order number of `id`'s entry; only valid when the id is present.
  std::uint64_t OrderOf(const std::string& id) const { return index_.find(id)->second->order; }

  // Removes `id`'s record and returns it; nothing when absent.
  std::unique_ptr<T> Erase(const std::string& id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return nullptr;
    std::unique_ptr<T> old = std::move(found->second->value);
    entries_.erase(found->second);
    index_.erase(found);
    return old;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }
  void swap(InsertionOrderedTable& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
    std::swap(next_order_, other.next_order_);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  List entries_;
  std::unordered_map<std::string, typename List::iterator> index_;
  std::uint64_t next_order_ = 0;
};

}  // namespace Kestrune::CHE::V3
