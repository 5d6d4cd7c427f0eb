#include "ostrel/store_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/checksum.hpp"

namespace ostrel {

namespace fs = std::filesystem;

FileStamp stamp_of(const std::string& path) {
  FileStamp out;
  struct stat st;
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

bool lock_table_covers(std::istream& table, const std::vector<DeviceNumber>& devices, unsigned long long ino,
                       unsigned long long offset) {
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // The file is the first field of the form "major:minor:inode".
    for (size_t i = 0; i + 2 < fields.size(); ++i) {
      const char* id = fields[i].c_str();
      if (std::count(fields[i].begin(), fields[i].end(), ':') != 2) continue;
      char* rest = nullptr;
      DeviceNumber device;
      device.major = std::strtoul(id, &rest, 16);
      if (rest == id || *rest != ':') break;
      const char* minor = rest + 1;
      device.minor = std::strtoul(minor, &rest, 16);
      if (rest == minor || *rest != ':') break;
      const char* number = rest + 1;
      unsigned long long file = std::strtoull(number, &rest, 10);
      if (rest == number || *rest != '\0' || file != ino) break;
      if (std::find(devices.begin(), devices.end(), device) == devices.end()) break;
      unsigned long long first = std::strtoull(fields[i + 1].c_str(), nullptr, 10);
      unsigned long long last = fields[i + 2] == "EOF" ? ~0ull : std::strtoull(fields[i + 2].c_str(), nullptr, 10);
      if (first <= offset && offset <= last) return true;
      break;
    }
  }
  return false;
}

namespace {

// The device number of the file system of the mount `mount_id` (the third
// field of its line in /proc/self/mountinfo, "36 35 98:0 /mnt1 /mnt2 ...").
bool mount_device(unsigned long long mount_id, DeviceNumber& out) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    unsigned long long id = 0, parent = 0;
    char colon = 0;
    if (!(words >> id >> parent) || id != mount_id) continue;
    return static_cast<bool>(words >> out.major >> colon >> out.minor) && colon == ':';
  }
  return false;
}

}  // namespace

bool database_open_elsewhere(const std::string& index_path, const FileStamp& index) {
  if (!index.exists) return false;  // a connection to the database keeps its index file
  std::vector<DeviceNumber> devices{{major(index.dev), minor(index.dev)}};
#ifdef STATX_MNT_ID
  struct statx st;
  DeviceNumber mounted;
  if (::statx(AT_FDCWD, index_path.c_str(), 0, STATX_INO | STATX_MNT_ID, &st) == 0 && (st.stx_mask & STATX_MNT_ID) &&
      st.stx_ino == index.ino && mount_device(st.stx_mnt_id, mounted) && !(mounted == devices[0])) {
    devices.push_back(mounted);
  }
#else
  (void)index_path;
#endif
  std::ifstream table("/proc/locks");
  if (!table) return true;
  return lock_table_covers(table, devices, index.ino, kIndexOpenByte);
}

ValueFileReader::~ValueFileReader() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Sums the bytes of a long read on a thread of its own, a chunk behind the
// read, so that the sum takes no time of its own beside the read's copy from
// the page cache and the faults of memory the reader had not touched yet
// (which take about ten times as long as the sum with the processor's CRC-32C
// instruction, and twice as long as the sum by table). `running()` is false
// when no thread could be made; the caller sums itself then.
class SumBehind {
 public:
  SumBehind(uint32_t state, const unsigned char* start) : state_(state), next_(start) {
    // The thread takes no signal: they go to the process's other threads.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  SumBehind(const SumBehind&) = delete;
  SumBehind& operator=(const SumBehind&) = delete;
  ~SumBehind() {
    if (thread_.joinable()) finish();
  }

  bool running() const { return thread_.joinable(); }

  // `n` more bytes landed, right after those before.
  void landed(size_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ += n;
    }
    wake_.notify_one();
  }

  // The register once everything that landed is summed.
  uint32_t finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
    return state_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ready_ > 0 || closing_; });
      if (ready_ == 0) return;
      size_t n = ready_;
      ready_ = 0;
      const unsigned char* p = next_;
      next_ += n;
      lock.unlock();
      state_ = crc32c_extend(state_, p, n);
      lock.lock();
    }
  }

  uint32_t state_;  // read by finish() only once the thread has ended
  const unsigned char* next_;
  size_t ready_ = 0;
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// Reads of this many bytes or more are summed behind the read, by a process
// that can run on more than one processor (on one, the thread would sum
// everything at the end, from memory rather than from the cache).
constexpr size_t kSumBehindFrom = 8u << 20;

bool several_processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

bool ValueFileReader::fill(unsigned char* p, size_t n, size_t& got) {
  constexpr size_t kChunk = 1u << 20;  // summed while it is still in the cache
  std::optional<SumBehind> behind;
  if (summing && n >= kSumBehindFrom && several_processors()) {
    behind.emplace(state, p);
    if (!behind->running()) behind.reset();
  }
  got = 0;
  int error = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, std::min(n - got, kChunk));
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (r == 0) break;
    if (behind) {
      behind->landed(static_cast<size_t>(r));
    } else if (summing) {
      state = crc32c_extend(state, p + got, static_cast<size_t>(r));
    }
    got += static_cast<size_t>(r);
    count += static_cast<unsigned long long>(r);
  }
  if (behind) state = behind->finish();
  errno = error;
  return error == 0;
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
    if (fs::is_directory(st) && depth < 2 && is_hex2(name)) {
      if (!only_value_files(it->path(), depth + 1)) return false;
    } else if (fs::is_regular_file(st) && depth == 2 && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".val") == 0) {
      continue;
    } else {
      return false;
    }
  }
  return !ec;
}

}  // namespace

// `sub_store` is null below the top level, where no sub-store may be.
bool only_cache_files(const fs::path& dir, const char* sub_store) {
  std::error_code ec;
  fs::file_status self = fs::symlink_status(dir, ec);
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
      if (!only_cache_files(it->path(), nullptr)) return false;
      continue;
    }
    if (fs::is_directory(st) && is_hex2(name)) {
      if (!only_value_files(it->path(), 1)) return false;
      continue;
    }
    return false;
  }
  return !ec;
}

}  // namespace ostrel
