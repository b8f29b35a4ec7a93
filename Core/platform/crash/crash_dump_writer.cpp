/*
 * Assembles the crash dump using a static CrashText and raw descriptor writes. The header lines,
 * the signal details, the registers and the frame addresses are built in one buffer and flushed
 * together. After that the proc files are copied straight into the descriptor. DumpOut carries the
 * descriptor and a success flag through every section, so later sections are still written after a
 * failed one.
 */
#include "Core/platform/crash/crash_dump_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>


#include "Core/platform/crash/crash_io.h"

namespace kestrune::platform {
namespace {

// Listed in the order of the x86-64 signal context's general-register array. The loop prints
// gregs[i] under kRegisterNames[i], so the two must line up.
constexpr const char* kRegisterNames[NGREG] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14",    "r15",    "rdi",     "rsi",    "rbp",    "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err",    "trapno",  "oldmask", "cr2"};

// Keeps writing sections after a failed write (a partial dump still helps)
// but remembers that one failed.
class DumpOut {
 public:
  explicit DumpOut(int fd) : fd_(fd) {}
  // The write comes before `&& ok_`, so it still runs after an earlier failure.
  void Flush(const CrashText& text) { ok_ = WriteFully(fd_, text.view()) && ok_; }
  void Copy(const char* path) { ok_ = CopyFileToFd(path, fd_) && ok_; }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = true;
};

void WriteThreadStatLines(DumpOut& out) {
  // Each numeric entry of this folder is one thread id of the process.
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[4096];
  while (true) {
    // The raw getdents64 call reads entries into the stack buffer; opendir would allocate its
    // stream.
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      // Skips "." and "..", and any other entry that does not start with a digit.
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      // Static, so the path buffer stays off the small handler stack.
      static CrashText path;
      path.Clear();
      path.Append("/proc/self/task/").Append(entry->d_name).Append("/stat");
      out.Copy(path.c_str());
    }
  }
  ::close(dir);
}

}  // namespace

bool WriteCrashDump(int fd, const CrashDumpContent& content) noexcept {
  DumpOut out(fd);
  // Static: a crash handler's stack is small, and only one report runs at a
  // time (the handlers' latches see to that).
  static CrashText text;
  text.Clear();
  text.Append("KESTRUNE-LINUX-DUMP 1\n");
  text.Append("kind: ").Append(content.kind == CrashDumpKind::kFull ? "full" : "exception");
  text.Append("\nreason: ").Append(content.reason != nullptr ? content.reason : "");
  text.Append("\npid: ").AppendDecimal(static_cast<std::uint64_t>(::getpid()));
  text.Append("\nthread: ").AppendDecimal(static_cast<std::uint64_t>(CurrentThreadId()));
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  text.Append("\ntime: ").AppendDecimal(static_cast<std::uint64_t>(now.tv_sec)).Append('.');
  // The milliseconds are padded to three digits, so 12 s and 5 ms prints as "12.005" rather than
  // "12.5".
  text.AppendPadded(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3).Append('\n');
  if (content.info != nullptr) {
    const siginfo_t& info = *content.info;
    text.Append("signal: ").AppendDecimal(static_cast<std::uint64_t>(info.si_signo));
    text.Append(" code: ");
    // si_code can be negative and AppendDecimal takes only unsigned values, so the sign is written
    // separately.
    if (info.si_code < 0) text.Append('-');
    text.AppendDecimal(static_cast<std::uint64_t>(info.si_code < 0 ? -info.si_code : info.si_code));
    text.Append(" errno: ").AppendDecimal(static_cast<std::uint64_t>(info.si_errno));
    text.Append(" address: 0x").AppendHexLower(reinterpret_cast<std::uintptr_t>(info.si_addr));
    text.Append('\n');
  }
  if (content.ucontext != nullptr) {
    const auto* context = static_cast<const ucontext_t*>(content.ucontext);
    text.Append("registers:\n");
    for (int i = 0; i < NGREG; ++i) {
      text.Append("  ").Append(kRegisterNames[i]).Append(" 0x");
      text.AppendHexUpper(static_cast<std::uint64_t>(context->uc_mcontext.gregs[i]), 16);
      text.Append('\n');
    }
  }
  // A null frame array or a count of zero or less prints "frames: 0" and no addresses.
  const int frames = content.frames != nullptr && content.frame_count > 0 ? content.frame_count : 0;
  text.Append("frames: ").AppendDecimal(static_cast<std::uint64_t>(frames)).Append('\n');
  for (int i = 0; i < frames; ++i) {
    text.Append("  0x").AppendHexUpper(reinterpret_cast<std::uintptr_t>(content.frames[i]), 16);
    text.Append('\n');
  }
  text.Append("--- maps ---\n");
  // Everything before the maps section goes out in this one flush; after it the buffer carries
  // only section headers.
  out.Flush(text);
  out.Copy("/proc/self/maps");
  if (content.kind == CrashDumpKind::kFull) {
    text.Clear();
    text.Append("--- status ---\n");
    out.Flush(text);
    out.Copy("/proc/self/status");
    text.Clear();
    text.Append("--- threads ---\n");
    out.Flush(text);
    WriteThreadStatLines(out);
  }
  text.Clear();
  text.Append("--- end ---\n");
  out.Flush(text);
  return out.ok();
}

}  // namespace kestrune::platform
