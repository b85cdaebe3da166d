#include "export/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarvel {
namespace {

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

SafeFile::SafeFile(std::string target) : path(std::move(target)) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<char> pattern(folder.begin(), folder.end());
  const std::string suffix = "." + name + ".XXXXXX";
  pattern.insert(pattern.end(), suffix.begin(), suffix.end());
  pattern.push_back('\0');
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    Fail(path, errno);
    return;
  }
  temporary = pattern.data();
  // mkstemp makes the file private; a saved result gets the usual permissions.
  fchmod(fd, 0666 & ~CurrentUmask());
  stream = fdopen(fd, "wb");
  if (!stream) {
    Fail(path, errno);
    close(fd);
    return;
  }
}

SafeFile::~SafeFile() {
  if (stream) std::fclose(stream);
  if (!committed && !temporary.empty()) unlink(temporary.c_str());
}

void SafeFile::Fail(const std::string& what, int errnum) {
  if (error.empty()) error = what + ": " + std::strerror(errnum);
}

bool SafeFile::Write(const void* data, size_t size) {
  if (!stream) return false;
  if (size && std::fwrite(data, 1, size, stream) != size) {
    Fail(path, errno ? errno : EIO);
    return false;
  }
  return true;
}

bool SafeFile::Commit() {
  if (!stream) return false;
  std::FILE* s = stream;
  stream = nullptr;
  errno = 0;
  const bool flushed = std::fflush(s) == 0 && !std::ferror(s);
  const int flushErrno = errno;
  const bool closed = std::fclose(s) == 0;
  if (!flushed || !closed) {
    Fail(path, flushErrno ? flushErrno : (errno ? errno : EIO));
    return false;
  }
  if (!error.empty()) return false;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    Fail(path, errno);
    return false;
  }
  committed = true;
  return true;
}

}  // namespace quarvel
