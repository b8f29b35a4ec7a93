#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::platform {

// What a DNS-based hash registry says about a name.
enum class HashLookupAnswer {
  kListed,     // the first answer is the A record 127.0.0.2
  kNotListed,  // a server answered that the name does not exist
  kNoAnswer,   // anything else: another answer, a failure, a name that cannot be sent
};

// Reads a DNS reply to an A query.
HashLookupAnswer ParseHashLookupReply(std::span<const std::uint8_t> reply);

// Asks for the A record of a name. Callers pass the outbound-network gate
// first; this layer sends whatever it is given.
//
// Threading: implementations are safe to call from any thread.
class HashLookupResolver {
 public:
  virtual ~HashLookupResolver() = default;
  virtual HashLookupAnswer Lookup(const std::string& name) const = 0;
};

// The system resolver (glibc res_nquery with a resolver state per call, so
// calls share nothing).
class SystemHashLookupResolver final : public HashLookupResolver {
 public:
  HashLookupAnswer Lookup(const std::string& name) const override;
};

const HashLookupResolver& SystemHashLookup();

}  // namespace kestrune::platform
