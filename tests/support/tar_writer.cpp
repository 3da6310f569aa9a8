/*
 * Writes gzip-compressed tar files from a list of entries, for tests that need exact control over
 * names, types and modes. The entries go in as listed and without checks, so an archive can hold
 * duplicates, links to anywhere or a FIFO.
 */
#include "tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace tsy::testing {

// The ASSERT macros need a function that returns void. A failure leaves only this function, so the
// caller goes on unless it checks for it.
void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
    switch (item.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header carries the size, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
        break;
      case TarEntry::Type::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.data.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // The link target, not the file type, makes this entry a hard link; no size is set and no
        // bytes follow.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.data.c_str());
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    // For links, data is the target and is already in the header.
    if (item.type == TarEntry::Type::File && !item.data.empty()) {
      archive_write_data(writer, item.data.data(), item.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressed data.
  archive_write_close(writer);
  archive_write_free(writer);
}

std::vector<TarEntry> bundle_entries(const std::string& script) {
  // The script "exit 3" becomes "#!/bin/sh\nexit 3\n".
  return {{.name = "tsy-desktop", .data = "#!/bin/sh\n" + script + "\n", .mode = 0755},
          {.name = "backend/", .type = TarEntry::Type::Folder, .mode = 0755},
          {.name = "backend/app.js", .data = "// the backend\n"}};
}

}  // namespace tsy::testing
