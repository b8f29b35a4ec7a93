/*
 * Builds zip and gzip-compressed tar archives in memory for tests. File, Folder, Symlink and
 * Special append to entries_, and Stored sets a flag; nothing is written until Build or
 * BuildTarGz. Both run Write, which drives libarchive's writer into a std::string through
 * AppendZipBuilderOutput, giving every entry the same modification time. Build then rewrites the
 * central directory Unix mode of each Special entry with PatchZipCentralMode, so those entries
 * carry type bits the writer itself would not accept.
 */
#include "tests/support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kestrune::testing {

namespace {

// PatchZipCentralMode looks for the end record exactly this many bytes before the end of the
// archive, so it only works when nothing follows that record.
constexpr std::size_t kZipEndRecordBytes = 22;
// Fixed part of a central directory record; the name, extra field and comment follow it in that
// order.
constexpr std::size_t kZipCentralRecordBytes = 46;

// libarchive write callback: appends each block to the std::string passed as client data and
// reports the whole length as written, so the writer never sees a short write.
la_ssize_t AppendZipBuilderOutput(archive*, void* client_data, const void* buffer, std::size_t length) {
  static_cast<std::string*>(client_data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Reads `width` bytes little-endian, so bytes 0x34 0x12 with width 2 give 0x1234. It throws rather
// than read past the end, which bounds every field read from a malformed archive.
std::uint32_t ZipBuilderLe(const std::string& bytes, std::size_t offset, std::size_t width) {
  if (offset + width > bytes.size()) throw std::runtime_error("zip builder: record past the end");
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Replaces the upper half of the external attributes (the Unix mode, as the
// writer marks its records "made by Unix") of `name`'s central directory
// record.
void PatchZipCentralMode(std::string& zip, const std::string& name, unsigned mode) {
  // Too short to hold even an end record.
  if (zip.size() < kZipEndRecordBytes) throw std::runtime_error("zip builder: no end record");
  const std::size_t end_record = zip.size() - kZipEndRecordBytes;
  if (zip.compare(end_record, 4, "PK\x05\x06") != 0) throw std::runtime_error("zip builder: no end record");
  // In the end record, offset 10 holds the total number of central records and offset 16 the
  // offset of the first one.
  const std::uint32_t records = ZipBuilderLe(zip, end_record + 10, 2);
  std::size_t at = ZipBuilderLe(zip, end_record + 16, 4);
  // Walks the records in order and patches only the first whose name matches, so with duplicate
  // names a later entry's mode lands on the earlier record.
  for (std::uint32_t i = 0; i < records; ++i) {
    if (zip.compare(at, 4, "PK\x01\x02") != 0) throw std::runtime_error("zip builder: bad central record");
    const std::size_t name_length = ZipBuilderLe(zip, at + 28, 2);
    const std::size_t extra_length = ZipBuilderLe(zip, at + 30, 2);
    const std::size_t comment_length = ZipBuilderLe(zip, at + 32, 2);
    // compare() matches only when the stored name has exactly name_length bytes equal to `name`.
    if (zip.compare(at + kZipCentralRecordBytes, name_length, name) == 0 && name_length == name.size()) {
      // Bytes 40 and 41 are the upper half of the four-byte external attributes at offset 38, low
      // byte first: mode 010644 (octal), which is 0x11A4, gives 0xA4 then 0x11.
      zip[at + 40] = static_cast<char>(mode & 0xff);
      zip[at + 41] = static_cast<char>((mode >> 8) & 0xff);
      return;
    }
    // Step over the variable-length tail to the next record.
    at += kZipCentralRecordBytes + name_length + extra_length + comment_length;
  }
  // Reached only when no record bears the name.
  throw std::runtime_error("zip builder: no central record for " + name);
}

}  // namespace

ZipBuilder& ZipBuilder::File(std::string name, std::string content, unsigned mode) {
  entries_.push_back({Kind::kFile, std::move(name), std::move(content), mode});
  return *this;
}

ZipBuilder& ZipBuilder::Folder(std::string name, unsigned mode) {
  entries_.push_back({Kind::kFolder, std::move(name), {}, mode});
  return *this;
}

ZipBuilder& ZipBuilder::Symlink(std::string name, std::string target) {
  // Links are always stored with mode 0777; `target` travels in the content field.
  entries_.push_back({Kind::kSymlink, std::move(name), std::move(target), 0777});
  return *this;
}

ZipBuilder& ZipBuilder::Special(std::string name, unsigned mode) {
  // No content: the entry is written as an empty regular file and only gets its real mode when
  // Build patches the zip.
  entries_.push_back({Kind::kSpecial, std::move(name), {}, mode});
  return *this;
}

// Read only by the zip path; BuildTarGz ignores it.
ZipBuilder& ZipBuilder::Stored() {
  stored_ = true;
  return *this;
}

std::string ZipBuilder::Build() const {
  // Each Special entry is patched by name after the whole archive exists, since its central record
  // is written last.
  std::string zip = Write(true);
  for (const Entry& entry : entries_) {
    if (entry.kind == Kind::kSpecial) PatchZipCentralMode(zip, entry.name, entry.mode);
  }
  return zip;
}

// No patching here, so Special entries come out as empty regular files with only their permission
// bits.
std::string ZipBuilder::BuildTarGz() const { return Write(false); }

std::string ZipBuilder::Write(bool zip) const {
  // The unique_ptr frees the writer on every exit, including the throws from check.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  if (!writer) throw std::runtime_error("zip builder: archive_write_new failed");
  // Any result other than ARCHIVE_OK, warnings included, becomes a runtime_error carrying
  // libarchive's message when it has one.
  auto check = [&](int result) {
    if (result != ARCHIVE_OK) {
      const char* text = archive_error_string(writer.get());
      throw std::runtime_error(std::string("zip builder: ") + (text != nullptr ? text : "libarchive failed"));
    }
  };
  if (zip) {
    check(archive_write_set_format_zip(writer.get()));
    if (stored_) check(archive_write_set_format_option(writer.get(), "zip", "compression", "store"));
  } else {
    check(archive_write_set_format_pax_restricted(writer.get()));
    check(archive_write_add_filter_gzip(writer.get()));
  }
  // No padding after the archive: a zip's end record must end the file.
  check(archive_write_set_bytes_in_last_block(writer.get(), 1));
  std::string output;
  // `output` is the client data handed to AppendZipBuilderOutput; no open or close callbacks are
  // needed.
  check(archive_write_open(writer.get(), &output, nullptr, &AppendZipBuilderOutput, nullptr));

  for (const Entry& entry : entries_) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(),
                                                                          &archive_entry_free);
    archive_entry_copy_pathname(header.get(), entry.name.c_str());
    archive_entry_set_mtime(header.get(), kModificationTime, 0);
    // Stays null for every kind but kFile, so the size is 0 and no data is written.
    const std::string* data = nullptr;
    switch (entry.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(header.get(), AE_IFREG);
        data = &entry.content;
        break;
      case Kind::kFolder:
        archive_entry_set_filetype(header.get(), AE_IFDIR);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(header.get(), AE_IFLNK);
        archive_entry_copy_symlink(header.get(), entry.content.c_str());
        break;
      case Kind::kSpecial:
        // Written as a regular file because the zip writer refuses other kinds; Build restores the
        // intended type bits afterwards.
        archive_entry_set_filetype(header.get(), AE_IFREG);
        break;
    }
    // Masking keeps the permission, set-id and sticky bits but drops type bits, so the file type
    // set above is the one written.
    archive_entry_set_perm(header.get(), entry.mode & 07777);
    archive_entry_set_size(header.get(), data != nullptr ? static_cast<la_int64_t>(data->size()) : 0);
    check(archive_write_header(writer.get(), header.get()));
    // Empty content skips the write; a short write is turned into a throw through check.
    if (data != nullptr && !data->empty() &&
        archive_write_data(writer.get(), data->data(), data->size()) != static_cast<la_ssize_t>(data->size())) {
      check(ARCHIVE_FATAL);
    }
  }
  // Closing flushes the remaining data and, for a zip, the central directory and end record into
  // `output`.
  check(archive_write_close(writer.get()));
  return output;
}

}  // namespace kestrune::testing
