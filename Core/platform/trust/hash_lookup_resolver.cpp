/*
 * Decides whether a name is listed by sending a DNS A query through the system resolver and
 * classifying the reply. A first answer exactly equal to kListedAddress means listed, NXDOMAIN
 * means not listed, and anything else means no answer. ParseHashLookupReply does the
 * classification on raw reply bytes, and Lookup wraps it with a resolver state of its own for each
 * call.
 */
#include "Core/platform/trust/hash_lookup_resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <array>
#include <cstring>

namespace kestrune::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kListedAddress = {127, 0, 0, 2};
constexpr std::size_t kReplyBytes = 4096;

}  // namespace

HashLookupAnswer ParseHashLookupReply(std::span<const std::uint8_t> reply) {
  ns_msg message{};
  // This check keeps the size within range before it is narrowed to int for ns_initparse.
  if (reply.size() > static_cast<std::size_t>(INT32_MAX) ||
      ns_initparse(reply.data(), static_cast<int>(reply.size()), &message) != 0) {
    return HashLookupAnswer::kNoAnswer;
  }
  const int rcode = ns_msg_getflag(message, ns_f_rcode);
  if (rcode == ns_r_nxdomain) return HashLookupAnswer::kNotListed;
  // A successful reply with an empty answer section is no answer, not "not listed".
  if (rcode != ns_r_noerror || ns_msg_count(message, ns_s_an) == 0) {
    return HashLookupAnswer::kNoAnswer;
  }
  ns_rr record{};
  // Only the first answer record is examined.
  if (ns_parserr(&message, ns_s_an, 0, &record) != 0) return HashLookupAnswer::kNoAnswer;
  if (ns_rr_type(record) != ns_t_a || ns_rr_rdlen(record) != kListedAddress.size() ||
      std::memcmp(ns_rr_rdata(record), kListedAddress.data(), kListedAddress.size()) != 0) {
    return HashLookupAnswer::kNoAnswer;
  }
  return HashLookupAnswer::kListed;
}

HashLookupAnswer SystemHashLookupResolver::Lookup(const std::string& name) const {
  struct __res_state state {};
  // Each lookup opens its own resolver state and closes it before returning, so concurrent calls
  // share none.
  if (res_ninit(&state) != 0) return HashLookupAnswer::kNoAnswer;
  std::array<std::uint8_t, kReplyBytes> reply{};
  const int length =
      res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, reply.data(), static_cast<int>(reply.size()));
  HashLookupAnswer answer = HashLookupAnswer::kNoAnswer;
  if (length >= 0) {
    // The reply length is clamped to the buffer size before the bytes are parsed.
    answer = ParseHashLookupReply(
        std::span<const std::uint8_t>(reply.data(), std::min<std::size_t>(length, reply.size())));
  } else if (state.res_h_errno == HOST_NOT_FOUND) {
    // Only a server's "no such name" counts; a name the resolver refuses
    // to encode (NO_RECOVERY) is no answer.
    answer = HashLookupAnswer::kNotListed;
  }
  res_nclose(&state);
  return answer;
}

const HashLookupResolver& SystemHashLookup() {
  // A function-local static, so every caller gets the same resolver.
  static const SystemHashLookupResolver resolver;
  return resolver;
}

}  // namespace kestrune::platform
