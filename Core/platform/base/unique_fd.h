#pragma once

namespace kestrune::platform {

// Owns one file descriptor and closes it exactly once: on destruction, on
// reset(), or never when release() hands it on. -1 means "no descriptor".
// Move-only.
//
// Threading: not synchronised; one owner at a time. get() on a const object
// may be called from several threads while nobody resets it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the object then holds -1.
  int release();

  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kestrune::platform
