/*
 * Frames a request incrementally. Append buffers bytes until the header terminator appears,
 * checking each new piece for NUL bytes and for the header cap. ParseHead then fills the Head and
 * chooses the failure statuses, after which Append accepts body bytes only up to Content-Length.
 * WantedBytes tells the caller how much to read next so the buffer never holds bytes past the
 * body. The state only moves from reading to complete or to failed. RequestText rebuilds the
 * handlers' text from the same buffer.
 */
#include "Bridge/browser/http-server/http_request_reader.h"

#include <algorithm>
#include <limits>

#include "Bridge/browser/http-server/http_text.h"

namespace kestrune::service {
namespace {

constexpr int kBadRequest = 400;
constexpr int kLengthRequired = 411;
constexpr int kPayloadTooLarge = 413;
constexpr int kHeaderTooLarge = 431;

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Where the header block ends (terminator included), or npos.
std::size_t FindHeaderEnd(std::string_view buffer) {
  // Both terminators are searched for and the earlier one wins, so "GET / HTTP/1.1\n\nx\r\n\r\n"
  // ends right after the two LFs.
  const std::size_t crlf = buffer.find("\r\n\r\n");
  const std::size_t lf = buffer.find("\n\n");
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
  return end;
}

// Plain decimal digits; values that do not fit saturate (they are far above
// any body cap anyway).
bool ParseLength(std::string_view text, std::size_t& value) {
  if (text.empty()) return false;
  std::size_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Checked before multiplying: a value that would pass SIZE_MAX is pinned at SIZE_MAX, which
    // any body cap below that then rejects with 413.
    if (result > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      result = std::numeric_limits<std::size_t>::max();
    } else {
      result = result * 10 + digit;
    }
  }
  value = result;
  return true;
}

}  // namespace

HttpRequestReader::HttpRequestReader(const HttpServerLimits& limits) : limits_(limits) {}

HttpRequestReader::State HttpRequestReader::Fail(int status) {
  state_ = State::kFailed;
  failure_status_ = status;
  return state_;
}

std::size_t HttpRequestReader::WantedBytes() const {
  // A complete or failed reader wants nothing, so a caller's read loop can stop on 0.
  if (state_ != State::kReading) return 0;
  // Before the head is complete it asks for one byte more than the cap leaves, so Append can see
  // the cap being exceeded. Example: cap 8192 with 8000 bytes buffered gives 193.
  if (!head_complete_)
    return limits_.max_header_bytes + 1 - std::min(buffer_.size(), limits_.max_header_bytes);
  // Cannot underflow: after the head, the buffer is trimmed to header_end_ + content_length and
  // only grows up to that total.
  return header_end_ + head_.content_length - buffer_.size();
}

bool HttpRequestReader::ContinueDue() const {
  // A body of length 0 completes together with the head, so no interim answer is ever due for it.
  return state_ == State::kReading && head_complete_ && head_.expect_continue && !continue_sent_ &&
         head_.content_length > 0;
}

HttpRequestReader::State HttpRequestReader::Append(std::string_view bytes) {
  // An empty piece is not counted, so received_anything() stays false on a connection that
  // delivered nothing.
  if (state_ != State::kReading || bytes.empty()) return state_;
  received_any_ = true;

  if (!head_complete_) {
    const std::size_t previous = buffer_.size();
    buffer_.append(bytes);
    // Search from a little before the new bytes so a terminator split over
    // two pieces is found.
    const std::size_t from = previous >= 3 ? previous - 3 : 0;
    std::size_t end = FindHeaderEnd(std::string_view(buffer_).substr(from));
    if (end != std::string_view::npos) end += from;
    // Without a terminator every buffered byte counts as header; once one is found, only the block
    // up to it counts, so body bytes that came in the same piece do not count against the cap.
    const std::size_t head_bytes = end == std::string_view::npos ? buffer_.size() : end;
    // Only the new bytes can hold a NUL the earlier rounds did not see.
    const std::size_t scan_end = std::min(head_bytes, limits_.max_header_bytes);
    // Only new bytes up to the cap are scanned, so body bytes in the same piece are not checked,
    // and a NUL beyond the cap in an oversized head gives 431 rather than 400.
    if (scan_end > previous &&
        std::string_view(buffer_).substr(previous, scan_end - previous).find('\0') !=
            std::string_view::npos) {
      return Fail(kBadRequest);
    }
    if (head_bytes > limits_.max_header_bytes) return Fail(kHeaderTooLarge);
    if (end == std::string_view::npos) return state_;

    header_end_ = end;
    head_complete_ = true;
    // ParseHead sets the failed state itself; head_complete_ stays true, so head_complete()
    // reports true even for a rejected head.
    if (!ParseHead(std::string_view(buffer_).substr(0, header_end_))) return state_;
    // Anything past the announced body belongs to a request we do not read.
    buffer_.resize(std::min(buffer_.size(), header_end_ + head_.content_length));
  } else {
    const std::size_t room = header_end_ + head_.content_length - buffer_.size();
    buffer_.append(bytes.substr(0, std::min(room, bytes.size())));
  }

  // With Content-Length 0, the request completes on the same Append that found the terminator.
  if (buffer_.size() >= header_end_ + head_.content_length) state_ = State::kComplete;
  return state_;
}

bool HttpRequestReader::ParseHead(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Splits on LF and strips one trailing CR, so CRLF and bare-LF heads parse alike; the empty
  // lines from the terminator have no colon and are skipped below.
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The request line: the first three tokens separated by white space.
  if (!lines.empty()) {
    // A missing token leaves its field empty; anything after the third token is ignored.
    std::string* tokens[] = {&head_.method, &head_.target, &head_.version};
    std::string_view rest = lines.front();
    for (std::string* token : tokens) {
      const std::size_t begin = rest.find_first_not_of(" \t");
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      const std::size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
      *token = std::string(rest.substr(0, stop));
      rest.remove_prefix(stop);
    }
  }

  bool has_length = false;
  bool transfer_encoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A line with no name, or with no colon, is skipped rather than rejected.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Content-Length")) {
      std::size_t length = 0;
      if (!ParseLength(value, length)) {
        Fail(kBadRequest);
        return false;
      }
      // A repeated Content-Length passes only when it has the same numeric value, so "10" and
      // "010" agree.
      if (has_length && length != head_.content_length) {
        Fail(kBadRequest);
        return false;
      }
      has_length = true;
      head_.content_length = length;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Any value counts, even "identity"; the header's presence alone leads to 411.
      transfer_encoding = true;
    } else if (EqualsIgnoreCase(name, "Expect")) {
      // A later Expect header overrides an earlier one.
      head_.expect_continue = EqualsIgnoreCase(value, "100-continue");
    } else if (EqualsIgnoreCase(name, "Host")) {
      // Every occurrence is kept, duplicates included; the values are not checked here.
      head_.hosts.emplace_back(value);
    } else if (EqualsIgnoreCase(name, "Origin")) {
      head_.origins.emplace_back(value);
    } else if (EqualsIgnoreCase(name, "Sec-Fetch-Site")) {
      head_.sec_fetch_sites.emplace_back(value);
    } else if (EqualsIgnoreCase(name, "Sec-Fetch-Mode")) {
      head_.sec_fetch_modes.emplace_back(value);
    }
  }
  // A malformed or conflicting Content-Length has already failed with 400 inside the loop;
  // otherwise Transfer-Encoding takes precedence over a length that is too large.
  if (transfer_encoding) {
    Fail(kLengthRequired);
    return false;
  }
  if (head_.content_length > limits_.max_body_bytes) {
    Fail(kPayloadTooLarge);
    return false;
  }
  return true;
}

std::string HttpRequestReader::RequestText() const {
  // The head has no NUL by now, since Append fails with 400 or 431 before any head holding one
  // could complete.
  std::string text = buffer_.substr(0, header_end_);
  std::string_view body = std::string_view(buffer_).substr(std::min(header_end_, buffer_.size()));
  // The body is cut at its first NUL: a body of "ab\0cd" reaches the handlers as "ab".
  const std::size_t nul = body.find('\0');
  if (nul != std::string_view::npos) body = body.substr(0, nul);
  text.append(body);
  return text;
}

}  // namespace kestrune::service
