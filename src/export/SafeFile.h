// Writing a file so that a failure never leaves a half-written file behind nor
// destroys an earlier good one: the bytes go to a temporary file in the target
// folder, which replaces the target only once it is complete.
#pragma once

#include <cstdio>
#include <string>

namespace quarvel {

class SafeFile {
 public:
  explicit SafeFile(std::string path);
  ~SafeFile();  // discards the temporary unless Commit succeeded
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // The stream to write to (buffered), or null when the temporary could not be made.
  std::FILE* Stream() const { return stream; }
  bool Write(const void* data, size_t size);
  // Flushes, closes and renames over the target. False on any failure.
  bool Commit();
  // The first failure, "name: reason", or empty.
  const std::string& Error() const { return error; }

 private:
  void Fail(const std::string& what, int errnum);

  std::string path;
  std::string temporary;
  std::FILE* stream = nullptr;
  std::string error;
  bool committed = false;
};

}  // namespace quarvel
