/*
 * Reads what the file system shows of a disk-cache store. stamp_of takes stat(2) fields, so that
 * stamps taken at different times can be compared. database_open_elsewhere looks in the kernel's
 * table of file locks for a lock covering the index's open byte. ValueFileReader::fill reads a
 * value file in chunks and counts each chunk, and sums it when asked. only_cache_files walks a
 * directory tree and accepts only the files and directory shapes of a store.
 */
#include "ostrel/store_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "ostrel/checksum.hpp"

namespace ostrel {

namespace fs = std::filesystem;

FileStamp stamp_of(const std::string& path) {
  FileStamp out;
  struct stat st;
  // A file that cannot be stat'ed gives the default stamp, so two missing files compare equal.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
  return out;
}

// The byte of the log's index that every connection to the database holds a
// shared lock on while it is open.
constexpr unsigned long long kIndexOpenByte = 128;

bool database_open_elsewhere(const FileStamp& index) {
  if (!index.exists) return false;  // a connection to the database keeps its index file
  std::ifstream table("/proc/locks");
  // A table that cannot be read counts as a database held open.
  if (!table) return true;
  std::string line;
  while (std::getline(table, line)) {
    // "1: POSIX  ADVISORY  READ 1234 fe:00:2155459 128 128" ("1: -> ..." for a waiter)
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // Only the first field on a line with exactly two colons is looked at; its part after the last
    // colon must be all digits and equal the inode, else the line is skipped. The next two fields
    // are the locked range, with EOF meaning up to the file's end: 0 EOF covers byte 128, and 129
    // 130 does not.
    for (size_t i = 0; i + 2 < fields.size(); ++i) {
      const std::string& id = fields[i];
      if (std::count(id.begin(), id.end(), ':') != 2) continue;
      char* rest = nullptr;
      unsigned long long ino = std::strtoull(id.c_str() + id.rfind(':') + 1, &rest, 10);
      if (*rest != '\0' || ino != static_cast<unsigned long long>(index.ino)) break;
      unsigned long long first = std::strtoull(fields[i + 1].c_str(), nullptr, 10);
      unsigned long long last = fields[i + 2] == "EOF" ? ~0ull : std::strtoull(fields[i + 2].c_str(), nullptr, 10);
      if (first <= kIndexOpenByte && kIndexOpenByte <= last) return true;
      break;
    }
  }
  return false;
}

ValueFileReader::~ValueFileReader() {
  if (fd >= 0) ::close(fd);
}

bool ValueFileReader::fill(unsigned char* p, size_t n, size_t& got) {
  constexpr size_t kChunk = 1u << 20;  // summed while it is still in the cache
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, std::min(n - got, kChunk));
    if (r < 0) {
      // An interrupted read is retried. Zero bytes means the file's end, where true is returned
      // with got below n.
      if (errno == EINTR) continue;
      // Bytes read before the error stay counted and summed.
      return false;
    }
    if (r == 0) break;
    if (summing) state = crc32c_extend(state, p + got, static_cast<size_t>(r));
    got += static_cast<size_t>(r);
    count += static_cast<unsigned long long>(r);
  }
  return true;
}

namespace {

bool is_hex2(const std::string& name) {
  return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// Value-file directories of a store ("ab/cd/<name>.val").
bool only_value_files(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    std::string name = it->path().filename().string();
    // Directories are allowed only above depth 2 and must be named with two lowercase hex digits;
    // files only at depth 2, with a name before ".val". symlink_status keeps links from being
    // followed, so a link fails like any other entry.
    if (fs::is_directory(st) && depth < 2 && is_hex2(name)) {
      if (!only_value_files(it->path(), depth + 1)) return false;
    } else if (fs::is_regular_file(st) && depth == 2 && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".val") == 0) {
      continue;
    } else {
      return false;
    }
  }
  // An error while iterating fails the check as well.
  return !ec;
}

}  // namespace

// `sub_store` is null below the top level, where no sub-store may be.
bool only_cache_files(const fs::path& dir, const char* sub_store) {
  std::error_code ec;
  fs::file_status self = fs::symlink_status(dir, ec);
  // The directory itself must be a directory and not a symbolic link; an empty one passes.
  if (ec || !fs::is_directory(self)) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (fs::is_regular_file(st) &&
        (name == "cache.db" || name == "cache.db-wal" || name == "cache.db-shm" || name == "cache.db-journal")) {
      continue;
    }
    if (fs::is_directory(st) && sub_store != nullptr && name == sub_store) {
      // Recursed with no sub-store name, so a sub-store never holds one of its own.
      if (!only_cache_files(it->path(), nullptr)) return false;
      continue;
    }
    if (fs::is_directory(st) && is_hex2(name)) {
      // Entered at depth 1, since this entry is already the first hex level.
      if (!only_value_files(it->path(), 1)) return false;
      continue;
    }
    return false;
  }
  return !ec;
}

}  // namespace ostrel
