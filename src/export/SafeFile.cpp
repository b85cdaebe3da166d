#include "export/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace quarvel {
namespace {

// A name no other file in the folder has, made by trying: ".name.XXXXXX".
// Created with mode 0666 so that the umask and the folder's default ACL give
// the saved result the usual permissions.
int CreateTemporary(const std::string& folder, const std::string& name, std::string& created) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "." + name + ".";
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

SafeFile::SafeFile(std::string target) : path(std::move(target)) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = CreateTemporary(folder, name, temporary);
  if (fd < 0) {
    Fail(path, errno);
    return;
  }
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
