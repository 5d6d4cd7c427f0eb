// The files of a disk-cache store as the file system shows them: stamps of a
// database's files, whether another process has a database open (the
// system's table of file locks), reads of value files, and whether a
// directory holds nothing but a cache. Plain C++: no Python in it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel {

// What stat(2) tells of one of a database's files; `exists` is false when
// there is none.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path);

// A database file, its log ("-wal") and the log's index ("-shm").
struct DatabaseStamp {
  FileStamp db, log, index;

  explicit DatabaseStamp(const std::string& db_path)
      : db(stamp_of(db_path)), log(stamp_of(db_path + "-wal")), index(stamp_of(db_path + "-shm")) {}
  bool operator==(const DatabaseStamp& o) const { return db == o.db && log == o.log && index == o.index; }
};

// A log of this size holds its header and no frame.
constexpr off_t kLogHeaderBytes = 32;

// False when no process has the database of the log's index `index` open:
// the system's table of file locks shows no lock on its open byte. True when
// one does, or when the table cannot be read. Locks are matched by inode
// number only, as some file systems show another device number there than
// stat does. Locks of processes in another PID namespace are not shown: a
// database open there counts as closed, and its reader then finds the files
// changed if that process writes meanwhile.
bool database_open_elsewhere(const FileStamp& index);

// A value file being read: every byte is counted and, when `summing`,
// summed (CRC-32C) as it lands where the reader puts it.
struct ValueFileReader {
  int fd = -1;
  bool summing = false;
  uint32_t state = 0xFFFFFFFFu;  // the CRC-32C register
  unsigned long long count = 0;  // bytes read
  unsigned long long size = 0;   // the file's size when it was opened

  ValueFileReader() = default;
  ValueFileReader(const ValueFileReader&) = delete;
  ValueFileReader& operator=(const ValueFileReader&) = delete;
  ~ValueFileReader();

  unsigned long long left() const { return count < size ? size - count : 0; }

  // Reads up to `n` bytes into `p`, fewer only at the file's end; false, with
  // errno set, on an error.
  bool fill(unsigned char* p, size_t n, size_t& got);
};

// True when `dir` is a real directory holding nothing but a component cache
// (main store, the sub-store named `sub_store`, their value files) or nothing
// at all.
bool only_cache_files(const std::filesystem::path& dir, const char* sub_store);

}  // namespace ostrel
