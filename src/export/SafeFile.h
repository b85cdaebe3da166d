// Writing a file so that a failure never leaves a half-written file behind nor
// destroys an earlier good one: the bytes go to a temporary file in the folder
// of the file they replace, which takes its place only once complete.
//
// The replaced file keeps its permission bits; a symbolic link (or a chain of
// them) keeps pointing where it did, at the new contents; a target that exists
// and is not a regular file is refused before anything is written.
//
// SaveTransaction does the same for the files of one save together: none
// replaces its target until every one is complete.
//
// Threading: one SafeFile is used by one thread at a time; different SafeFiles
// are independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "numerics/Progress.h"

namespace quarvel {

// Whether two paths name one file: the same path once links, "." and ".."
// are resolved (the file need not exist), or the same existing file under
// two names (a hard link).
bool SameFile(const std::string& a, const std::string& b);

// write(2), or a stand-in with its contract (tests make writes fail with it).
using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;

class SafeFile {
 public:
  // Checks the target and creates the temporary; a failure is kept in Error().
  // `stop`, when given, is polled before every write to the disk: once it is
  // cancelled the file fails and Cancelled() is true. `write` replaces
  // write(2) when given.
  explicit SafeFile(std::string path, const Progress* stop = nullptr, WriteFunction write = {});
  ~SafeFile();  // removes the temporary unless it replaced the target
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // No failure so far (the temporary exists, nothing was refused or cancelled).
  bool Ok() const { return error.empty(); }
  // Buffered; large blocks go straight to the disk. False once anything failed.
  bool Write(const void* data, size_t size);
  // Bytes written so far.
  std::uint64_t Size();
  // A stdio stream onto the same bytes, for writers that take a FILE*; its
  // failures are reported by Error() with their real reason. Null when the
  // file had failed before the first call, and once finished. Owned by the
  // SafeFile; may be mixed with Write().
  std::FILE* Stream();

  // Writes out what is buffered and closes the temporary. False on any
  // failure. Repeating it is harmless.
  bool Finish();
  // Renames the finished temporary over the target: the point of no return.
  bool Replace();
  // Finish, then Replace: a file written on its own.
  bool Commit() { return Finish() && Replace(); }
  // Removes the temporary now; the target stays as it was.
  void Discard();

  // Records a failure of the writer itself (errno value), unless one is kept.
  void Fail(int errnum);
  // The stop was seen: the file failed because its save was cancelled.
  bool Cancelled() const { return cancelled; }
  // The first failure, "name: reason", or empty.
  const std::string& Error() const { return error; }
  // The target as given (a link, not the file it points to).
  const std::string& Path() const { return path; }
  // True once Replace succeeded.
  bool Replaced() const { return replaced; }

 private:
  void Refuse(const std::string& reason);
  bool Flush();
  bool Send(const char* data, size_t size);
  void CloseStream();
  static ssize_t StreamWrite(void* cookie, const char* data, size_t size);
  static int StreamSeek(void* cookie, off64_t* offset, int whence);
  friend class SaveTransaction;

  // Told of every chunk this file sends from `reportingThread` (see
  // SaveTransaction::ReportTo).
  Progress* reports = nullptr;
  std::thread::id reportingThread;
  std::string path;       // as given, for messages
  std::string target;     // the regular file replaced: links followed
  std::string temporary;  // empty once renamed or removed
  int fd = -1;
  const Progress* stop;
  WriteFunction write;
  std::unique_ptr<char[]> buffer;
  size_t buffered = 0;
  std::uint64_t sent = 0;  // bytes handed to the disk
  std::FILE* stream = nullptr;
  std::string error;
  Progress* abandon = nullptr;  // cancelled when this file fails: its save's other files stop
  bool cancelled = false;
  bool finished = false;
  bool replaced = false;
};

// Writes the file at `path` on its own: body(file), then Commit. Returns an
// empty string on success, otherwise "file: reason".
template <typename Body>
std::string WriteAlone(const std::string& path, Body body) {
  SafeFile file(path);
  if (file.Ok()) body(file);
  file.Commit();
  return file.Error();
}

// The files of one save replace their targets together or not at all: every
// temporary is complete before the first rename, and a failure or a cancel up
// to that moment removes them all and leaves every target as it was.
//
// Threading: Add and Commit on one thread; the files added may be written on
// other threads in between.
class SaveTransaction {
 public:
  // `stop` and `write` go to every file (see SafeFile); the stop is also
  // looked at once more just before the first rename.
  explicit SaveTransaction(const Progress* stop = nullptr, WriteFunction write = {});
  ~SaveTransaction();  // removes every temporary not renamed
  SaveTransaction(const SaveTransaction&) = delete;
  SaveTransaction& operator=(const SaveTransaction&) = delete;

  // Checks the target and creates its temporary (see SafeFile); a failure
  // is kept in the file. When any file fails, the others stop at their next
  // write. The reference is valid as long as the transaction.
  SafeFile& Add(std::string path);
  // No file failed so far and the save was not cancelled. Not while files
  // are being written on other threads.
  bool Ok() const;
  // Finishes every file. When all are complete and the stop is not set,
  // renames them in the order added (a rename that fails does not keep the
  // others back: past the first one nothing can be undone); otherwise removes
  // every temporary. True when every file replaced its target.
  bool Commit();
  // The stop was seen before the first rename: nothing was replaced.
  bool Cancelled() const;
  // Makes the files still being written stop at their next write and the
  // commit replace nothing, as when a file fails (which does it itself). Any
  // thread may call it.
  void Abandon() { abandon.Cancel(); }
  // "file: reason" for each failed file in the order added; files stopped
  // by the cancel or by another file's failure are left out.
  std::vector<std::string> Errors() const;
  // The targets replaced by Commit, in the order added (as given to Add).
  std::vector<std::string> Replaced() const;
  // Every chunk that the files added after this call send from the calling
  // thread sets `progress` to its fraction again: its observer then runs
  // during long writes (a Python caller looks at Ctrl-C there).
  void ReportTo(Progress* progress) {
    reports = progress;
    reportingThread = std::this_thread::get_id();
  }

 private:
  Progress* reports = nullptr;
  std::thread::id reportingThread;
  const Progress* stop;
  Progress abandon;  // the files' stop: the caller's stop, Abandon() or a file's failure
  WriteFunction write;
  std::vector<std::unique_ptr<SafeFile>> files;
  bool committed = false;
  bool cancelled = false;
};

}  // namespace quarvel
