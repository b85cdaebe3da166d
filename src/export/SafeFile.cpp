#include "export/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace quarvel {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Large blocks go to the disk in pieces of this size, the stop polled before each.
constexpr size_t kChunk = 1024 * 1024;
constexpr int kMaxLinks = 40;  // as the kernel: a longer chain is a loop

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links from `path` (relative ones from the link's folder)
// to the file a write would land in; `st` is its lstat, `exists` false when
// there is none yet. False with errno on failure.
bool FollowLinks(std::string& path, struct stat& st, bool& exists) {
  for (int hops = 0;; ++hops) {
    if (lstat(path.c_str(), &st) != 0) {
      exists = false;
      return errno == ENOENT;  // the folder's absence shows when the temporary is made
    }
    exists = true;
    if (!S_ISLNK(st.st_mode)) return true;
    if (hops == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string link(std::max<size_t>(static_cast<size_t>(st.st_size), 64) + 1, '\0');
    for (;;) {
      const ssize_t length = readlink(path.c_str(), link.data(), link.size());
      if (length < 0) return false;
      if (static_cast<size_t>(length) < link.size()) {
        link.resize(static_cast<size_t>(length));
        break;
      }
      link.resize(2 * link.size());  // the link changed or st_size was not its length
    }
    path = !link.empty() && link.front() == '/' ? link : FolderOf(path) + link;
  }
}

// `name` cut to at most `limit` bytes, not inside a UTF-8 sequence.
std::string Shortened(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A name no other file in the folder has, made by trying: ".name.XXXXXX",
// the name part shortened so that the name and the path fit wherever the
// target's do. Created with mode 0666 so that the umask and the folder's
// default ACL give a new file the usual permissions.
int CreateTemporary(const std::string& target, std::string& created) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kAdded = 8;  // the leading dot, the dot before the letters, six letters
  const std::string folder = FolderOf(target);
  const std::string name = target.substr(folder.size());
  const long nameMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  size_t limit = (nameMax > static_cast<long>(kAdded) ? static_cast<size_t>(nameMax) : NAME_MAX) - kAdded;
  if (folder.size() + kAdded < PATH_MAX - 1) limit = std::min(limit, PATH_MAX - 1 - folder.size() - kAdded);
  const std::string stem = folder + "." + Shortened(name, limit) + ".";
  std::random_device device;
  std::mt19937 random(device());
  std::uniform_int_distribution<int> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = stem;
    for (int k = 0; k < 6; ++k) candidate += kLetters[letter(random)];
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      if (fd >= 0) created = std::move(candidate);
      return fd;
    }
  }
  return -1;  // errno is EEXIST
}

}  // namespace

SafeFile::SafeFile(std::string givenPath, const Progress* stop, WriteFunction write)
    : path(std::move(givenPath)), target(path), stop(stop), write(std::move(write)) {
  struct stat st {};
  bool exists = false;
  if (!FollowLinks(target, st, exists)) {
    Fail(errno);
    return;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    Refuse("not a regular file");
    return;
  }
  if (stop && stop->Cancelled()) {
    cancelled = true;
    Refuse("cancelled");
    return;
  }
  fd = CreateTemporary(target, temporary);
  if (fd < 0) {
    Fail(errno);
    return;
  }
  // Before any byte is written: the contents are never more open than the
  // file they replace. Set-id and sticky bits are not carried over to new contents.
  if (exists && fchmod(fd, st.st_mode & 0777) != 0) {
    Fail(errno);
    Discard();
  }
}

SafeFile::~SafeFile() { Discard(); }

void SafeFile::Refuse(const std::string& reason) {
  if (!error.empty()) return;
  error = path + ": " + reason;
  if (abandon && !cancelled) abandon->Cancel();
}

void SafeFile::Fail(int errnum) {
  if (error.empty()) Refuse(std::strerror(errnum));
}

bool SafeFile::Send(const char* data, size_t size) {
  while (size > 0) {
    if (reports && std::this_thread::get_id() == reportingThread) reports->Set(reports->Fraction());
    if (stop && stop->Cancelled()) {
      cancelled = true;
      Refuse("cancelled");
      return false;
    }
    const size_t piece = std::min(size, kChunk);
    const ssize_t done = write ? write(fd, data, piece) : ::write(fd, data, piece);
    if (done < 0) {
      if (errno == EINTR) continue;  // the stop is looked at again
      Fail(errno);
      return false;
    }
    if (done == 0) {  // no reason given: not to be retried forever
      Fail(EIO);
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
    sent += static_cast<std::uint64_t>(done);
  }
  return true;
}

bool SafeFile::Flush() {
  if (!Ok()) return false;
  const size_t count = buffered;
  buffered = 0;
  return count == 0 || Send(buffer.get(), count);
}

bool SafeFile::Write(const void* data, size_t size) {
  if (stream) std::fflush(stream);  // what the stream holds comes first
  if (finished || !Ok()) return false;
  if (size == 0) return true;
  const char* bytes = static_cast<const char*>(data);
  if (size > kBufferSize - buffered) {
    if (!Flush()) return false;
    if (size >= kBufferSize) return Send(bytes, size);
  }
  if (!buffer) buffer = std::make_unique<char[]>(kBufferSize);
  std::memcpy(buffer.get() + buffered, bytes, size);
  buffered += size;
  return true;
}

std::uint64_t SafeFile::Size() {
  if (stream) std::fflush(stream);
  return sent + buffered;
}

ssize_t SafeFile::StreamWrite(void* cookie, const char* data, size_t size) {
  auto* self = static_cast<SafeFile*>(cookie);
  std::FILE* const stream = std::exchange(self->stream, nullptr);  // no flush of itself from Write
  const bool written = self->Write(data, size);
  self->stream = stream;
  if (written) return static_cast<ssize_t>(size);
  errno = EIO;  // the real reason is in Error()
  return 0;
}

// Only the position query of ftell.
int SafeFile::StreamSeek(void* cookie, off64_t* offset, int whence) {
  auto* self = static_cast<SafeFile*>(cookie);
  if (whence != SEEK_CUR || *offset != 0) {
    errno = ESPIPE;
    return -1;
  }
  *offset = static_cast<off64_t>(self->sent + self->buffered);
  return 0;
}

std::FILE* SafeFile::Stream() {
  if (!stream && !finished && Ok()) {
    const cookie_io_functions_t io{nullptr, &SafeFile::StreamWrite, &SafeFile::StreamSeek, nullptr};
    stream = fopencookie(this, "w", io);
    if (!stream) Fail(errno);
  }
  return stream;
}

void SafeFile::CloseStream() {
  if (!stream) return;
  std::FILE* s = stream;
  std::fflush(s);  // into Write while `stream` is still known
  stream = nullptr;
  std::fclose(s);
}

bool SafeFile::Finish() {
  if (finished) return Ok();
  CloseStream();
  finished = true;
  Flush();
  if (fd >= 0) {
    if (close(fd) != 0) Fail(errno);  // delayed write errors show here on some file systems
    fd = -1;
  }
  if (!Ok()) Discard();
  return Ok();
}

bool SafeFile::Replace() {
  if (!Finish() || temporary.empty()) return false;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    Fail(errno);
    Discard();
    return false;
  }
  temporary.clear();
  replaced = true;
  return true;
}

void SafeFile::Discard() {
  finished = true;  // what the stream still holds is dropped
  CloseStream();
  buffered = 0;
  if (fd >= 0) close(fd);
  fd = -1;
  if (!temporary.empty()) unlink(temporary.c_str());
  temporary.clear();
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
  if (!ea && !eb && ca == cb) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

SaveTransaction::SaveTransaction(const Progress* stop, WriteFunction write)
    : stop(stop), abandon(stop), write(std::move(write)) {}

SaveTransaction::~SaveTransaction() = default;  // each file removes its own temporary

SafeFile& SaveTransaction::Add(std::string path) {
  // Every target is checked, so that each refusal is reported; the writing
  // then stops at any file's failure.
  // Two files of one save on one target: the later would silently replace
  // the earlier.
  std::string earlier;
  for (const auto& f : files)
    if (SameFile(path, f->Path())) earlier = f->Path();
  files.push_back(std::make_unique<SafeFile>(std::move(path), stop, write));
  SafeFile& file = *files.back();
  if (!earlier.empty()) {
    file.Discard();
    file.Refuse("the same file as " + earlier + ", which this save writes too");
  }
  if (!file.Ok() && !file.Cancelled()) abandon.Cancel();
  file.stop = &abandon;
  file.abandon = &abandon;
  file.reports = reports;
  file.reportingThread = reportingThread;
  return file;
}

bool SaveTransaction::Ok() const {
  return !Cancelled() && std::all_of(files.begin(), files.end(), [](const auto& f) { return f->Ok(); });
}

bool SaveTransaction::Cancelled() const {
  if (committed) return cancelled;
  return stop && stop->Cancelled();
}

bool SaveTransaction::Commit() {
  if (committed)
    return !cancelled && std::all_of(files.begin(), files.end(), [](const auto& f) { return f->Replaced(); });
  bool complete = true;
  for (const auto& f : files) complete = f->Finish() && complete;
  // The last moment a cancel leaves every target as it was.
  cancelled = Cancelled();
  committed = true;
  if (!complete || cancelled || abandon.Cancelled()) {
    for (const auto& f : files) f->Discard();
    return false;
  }
  bool all = true;
  for (const auto& f : files) all = f->Replace() && all;
  return all;
}

std::vector<std::string> SaveTransaction::Errors() const {
  std::vector<std::string> errors;
  for (const auto& f : files)
    if (!f->Ok() && !f->Cancelled()) errors.push_back(f->Error());
  return errors;
}

std::vector<std::string> SaveTransaction::Replaced() const {
  std::vector<std::string> replaced;
  for (const auto& f : files)
    if (f->Replaced()) replaced.push_back(f->Path());
  return replaced;
}

}  // namespace quarvel
