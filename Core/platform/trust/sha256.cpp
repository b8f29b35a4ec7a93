/*
 * Computes MD5 or SHA-256 digests as lower-case hex through an EVP context held by unique_ptr.
 * Start creates and initialises the context, DigestHex or the byte-span Sha256 feeds it, and
 * Finish turns the raw digest into hex.
 */
#include "Core/platform/trust/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace kestrune::platform {
namespace {

constexpr std::size_t kChunkBytes = 8192;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

const EVP_MD* Algorithm(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
}

Context Start(DigestAlgorithm algorithm) {
  Context context(EVP_MD_CTX_new());
  // A failed allocation or init gives a null context, which every caller treats as failure.
  if (context && EVP_DigestInit_ex(context.get(), Algorithm(algorithm), nullptr) != 1) {
    context.reset();
  }
  return context;
}

std::optional<std::string> Finish(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  // Each byte gives two digits, high nibble first: 0x3a becomes "3a".
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace

std::optional<std::string> DigestHex(DigestAlgorithm algorithm, int fd, std::uint64_t limit,
                                     const std::function<bool()>& keep_going) {
  const Context context = Start(algorithm);
  if (!context) return std::nullopt;
  std::array<unsigned char, kChunkBytes> buffer{};
  std::uint64_t done = 0;
  // A limit of 0 reads nothing and gives the digest of empty input.
  while (done < limit) {
    // This is asked before every read, including the first and a retried interrupted one, so a
    // cancel is noticed within one chunk.
    if (keep_going && !keep_going()) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, limit - done));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the input, and the digest of the bytes read so far is still
    // returned.
    if (got <= 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::uint64_t>(got);
  }
  return Finish(context.get());
}

std::string Sha256(std::span<const std::uint8_t> bytes) {
  const Context context = Start(DigestAlgorithm::kSha256);
  // On any failure, the result is an empty string rather than a digest.
  if (!context || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) return {};
  return Finish(context.get()).value_or(std::string());
}

std::optional<std::string> Sha256(int fd, std::uint64_t limit,
                                  const std::function<bool()>& keep_going) {
  return DigestHex(DigestAlgorithm::kSha256, fd, limit, keep_going);
}

}  // namespace kestrune::platform
