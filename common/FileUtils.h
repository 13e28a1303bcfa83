#pragma once
// File and directory helpers of MiscUtils: path tests and metadata, directory creation, temporary files,
// whole-file reads and writes, byte ranges of open streams, ownership hand-over, file-system space, archive
// unpacking, and whole-tree move, copy, count and removal. No operation keeps state; all may be called from
// any thread (UntarStringToDir excepted, see there).

#include <cstdio>
#include <functional>
#include <cstdint>
#include <string>

namespace MiscUtils {

// ---- Path tests and metadata: never throw; a path that cannot be examined counts as absent. ----
bool ValidDir(const std::string& path);     // a directory (links followed)
bool ValidFile(const std::string& path);    // a regular file (links followed)
// Why `path` cannot be read as a regular file (links followed): the system's text when it cannot be examined,
// "not a regular file" for a directory, FIFO, device or socket; empty when it can. Tools check an input that
// must be a file before opening it, so a FIFO handed in is refused instead of blocking the open for ever.
std::string RegularFileError(const std::string& path);
// The same for a file to be written: empty when `path` is a regular file or names nothing yet (a new file),
// "not a regular file" for anything else, so that a FIFO with no reader is refused before an open that
// would wait for one.
std::string OutputFileError(const std::string& path);
// Opens a file to be written (O_WRONLY, close-on-exec; created with `mode` when new, emptied when `truncate`)
// that OutputFileError admits. The open does not wait and the descriptor is examined before anything is
// written, so a FIFO or device put at the name after the check is refused as well, without blocking; writes
// block as usual afterwards. Returns the descriptor, or -1 with `why` ("not a regular file" or the system's
// text).
int OpenOutputFile(const std::string& path, bool truncate, unsigned mode, std::string& why);
bool ValidSocket(const std::string& path);  // a socket (links followed)
bool ValidSymlink(const std::string& path); // the path itself is a symbolic link
bool EmptyFile(const std::string& path);    // a regular file of size 0
long FileSize(const std::string& path);     // size of a regular file, else -1
int ModifyTime(const std::string& path);    // seconds, cut to 32 bits; 0 when absent
int CreateTime(const std::string& path);    // status-change time, likewise
// Free share of the file system for unprivileged users, in whole percent; 0 when it cannot be told.
long GetFreeDiskPercentage(const std::string& path);
// Total and available bytes of the file system; both 0 when it cannot be examined.
void GetFSInfo(const std::string& path, long& total, long& avail);
// The device and inode `path` names now (links followed), which tell a file replaced under a kept handle;
// false when it cannot be examined.
bool FileIdentity(const std::string& path, uint64_t& device, uint64_t& inode);

// Why writing `path` failed, for a library that lost or never kept the system's error ("disk I/O error"):
// "the file-size limit is reached" when the file has grown to the process's RLIMIT_FSIZE, "the disk is full"
// when its file system has no block left for unprivileged users; "" when neither is the case.
std::string WriteLimitReached(const std::string& path);

// Writes every byte, going on after short writes and signals; false (errno set) when a write fails.
bool WriteAll(int fd, const char* data, size_t length);

// ---- Creation and paths ----
// True when `path` is a directory already or mkdir (0775) made it.
bool EnsureDirExists(const std::string& path);
// The same, creating missing parents first.
bool EnsureDirExists_P(const std::string& path);
// Creates a new empty file from a template holding "XXXXXX" (an empty template means
// "/tmp/Dpi.Pipe.XXXXXX"); the text after the first "XXXXXX" is kept as suffix. Returns its path; throws
// std::runtime_error with the system text when no file could be made.
std::string MksTemp(const std::string& templ);
std::string Dirname(const std::string& path);
// Canonical path; throws std::domain_error "realpath() cannot convert to canonical: ...".
std::string RealPath(const std::string& path);
// An empty or absolute path unchanged; else joined to the working directory and made canonical when it
// can be.
std::string AbsolutePathFromCwd(const std::string& path);
// Gives a regular file or directory to uid and gid. A symbolic link is never followed (it is neither a
// file nor a directory here). changed tells whether the owner was changed; false unless the path is a
// regular file or directory, or when the change was refused.
bool TransferFileOwner(const char* path, int uid, int gid, bool& changed);

// ---- Whole files ----
// The whole file; throws std::runtime_error "<system text> : <path>" when it cannot be opened or read, and
// "not a regular file : <path>" (errno EINVAL) for anything else at the name: it is opened without waiting,
// so a FIFO there is refused, never waited on. Links are followed (/proc/self/fd/N names an open file), and
// /proc's files, regular ones, read whole.
std::string File2String(const char* path);
// The same for a file at a name another account can write: a link there is refused as "not a regular file", and
// of a longer file only the first `maxBytes` are read.
std::string File2StringNoFollow(const char* path, size_t maxBytes);
// Replaces the file's contents (created 0644 when missing); throws like File2String.
void String2File(const std::string& data, const char* path);
// A decimal number read from the file (0 when it holds none); throws like File2String.
long File2Int(const std::string& path);
// Writes the number in decimal without a line end; throws like String2File.
void Int2File(long value, const std::string& path);
// False when the source cannot be opened, the target cannot be created (0644), or a read or write fails;
// errno then tells why.
bool CopyFile(const std::string& source, const std::string& target);
// Appends the source to a regular-file target, or copies it when the target is not one.
bool AppendFile(const std::string& source, const std::string& target);
// Appends to a regular file, or creates it (0600, the process umask untouched). A symbolic link at the
// final name, or a name that is not a regular file, is refused (false).
bool AppendBuffer(const std::string& data, const std::string& path);
// Writes at `offset` of an existing regular file, or creates the file (0600) holding `data` alone; refuses
// as AppendBuffer.
bool WriteBuffer(const std::string& data, const std::string& path, long offset);
// CopyFile and AppendFile for files that scripts name: a created target is 0600 and a symbolic link or a
// name that is not a regular file at the final name is refused, as AppendBuffer does.
bool CopyFilePrivate(const std::string& source, const std::string& target);
bool AppendFilePrivate(const std::string& source, const std::string& target);
// Unpacks a gzip tar archive (as received from a peer) into `directory`. The archive is refused as a whole,
// leaving nothing behind, when a member has an absolute name or a ".." component, is a link that leads
// outside the directory (through other links too, those standing in the directory included), is a device,
// FIFO or socket, or would be written through a link or over a directory standing there. tar runs without a
// shell into a staging directory and does not restore owners; setuid and setgid bits are dropped. True when
// every member was put in place; false, with a log line, when the archive was refused or tar failed. Changes the process's working directory while tar runs, so it is called from
// one thread while nothing else depends on the working directory. Throws when the temporary file cannot
// be made or `directory` cannot be entered. An archive that unpacks to more than `limits` allow is refused
// before anything is written.
struct UntarLimits {
  uint64_t maxBytes = uint64_t{512} << 20;  // the uncompressed tar stream
  size_t maxMembers = 10000;
};
bool UntarStringToDir(const std::string& archive, const std::string& directory, const UntarLimits& limits = {});

// ---- Byte ranges of open C streams ----
// Offset of the next occurrence of `pattern` (the stream positioned at it); 0 when there is none.
long Seek_To_Pattern(FILE* stream, const char* pattern, size_t length);
// Copies [offset, end) of `in` to `out`; end 0 means the end of `in`. False on a read error.
bool WriteFileRange(FILE* in, FILE* out, long offset, long end);
// Reads [offset, end) into buf; end 0 means the end of the file. False when the range is longer than size
// (nothing read) or on a read error.
bool ReadFileRange(FILE* stream, char* buf, size_t size, long offset, long end);

// ---- Trees: throw std::domain_error; what was done before a failure stays done. ----
using PathCallback = std::function<void(const std::string&)>;
// Renames a regular file or symbolic link to target; a directory is moved entry by entry into target.
void RecursiveMove(const std::string& source, const std::string& target, const PathCallback& callback);
// Moves the entries of an existing directory into an existing target and removes the emptied source;
// callback gets the old path of every regular file.
void RecursiveMoveDirectory(const std::string& source, const std::string& target,
                            const PathCallback& callback);
// The tree copies never follow a link: a link, at the top or inside, is copied as a link, as a move carries
// it (following one could copy data from outside the tree, or loop). Each entry is opened relative to its
// directory's handle and must still be what was listed, so a tree changed while it is copied cannot lead the
// copy elsewhere. Regular files keep their permission bits; a name already at the target is replaced (a
// directory there is merged into), as a rename would.
//
// Copies a regular file or a link, or a directory with RecursiveCopyDirectory; the source stays.
void RecursiveCopy(const std::string& source, const std::string& target, const PathCallback& callback);
// Copies /a/x into an existing /b/x (merging) or into /b/y/x; callback gets every copied file's source
// path.
void RecursiveCopyDirectory(const std::string& source, const std::string& target,
                            const PathCallback& callback);
// How CopyTreeAt makes its copy.
struct TreeCopy {
  // A regular file is hard-linked rather than copied where the file system allows it (the same mount).
  bool link = false;
  // Every entry made is given to uid and gid (-1: left as made). A regular file that another user owns and
  // that has more than one name is then refused: it may be a link planted to a file this owner may not read.
  int uid = -1;
  int gid = -1;
  // Gets the source path of every regular file once it is in place.
  PathCallback callback;
};
// Copies every entry of the directory open at `source` into the directory open at `target`, as above (the
// paths name them in callbacks and errors); directories made get their source's permission bits once full.
void CopyTreeAt(int source, const std::string& sourcePath, int target, const std::string& targetPath,
                const TreeCopy& how);
// One entry `name` of the directory open at `source` into the directory open at `target` under the same
// name, as CopyTreeAt copies each (the paths name the entry's source and target).
void CopyEntryAt(int source, const std::string& name, int target, const std::string& sourcePath,
                 const std::string& targetPath, const TreeCopy& how);
// Moves; when the move crosses file systems, copies what is left (as RecursiveCopy does, links as links) so
// that it lands where the move would have put it, then removes the source.
void MoveOrCopy(const std::string& source, const std::string& target, const PathCallback& callback);
void MoveOrCopy(const std::string& source, const std::string& target);
// Removes whatever `path` names (a file, link, socket, FIFO or device node) or a whole directory tree with
// everything in it. Links are removed as links and never followed, and the walk goes through directory
// handles, so it cannot be led outside the tree. A missing path is passed over; any entry that cannot be
// removed throws, naming it.
void RecursiveRm(const std::string& path);
// The same for the entry `name` of the directory open at `dir` (`path` names it in errors).
void RecursiveRmAt(int dir, const std::string& name, const std::string& path);
// The same, asking `stop` before each entry of the tree: true ends the removal there, with what is left in
// place, and false is returned (true once the whole tree is gone).
bool RecursiveRmAt(int dir, const std::string& name, const std::string& path, const std::function<bool()>& stop);
// The same for a directory, which must exist (and not be a link).
void RecursiveRmDirectory(const std::string& directory);
// Unlinks the regular files directly in `directory` and answers whether it could then be removed.
bool RmDirectoryAndFiles(const std::string& directory);
// Entries below `directory` that are not directories (links counted, not followed).
unsigned RecursiveCountFiles(const std::string& directory);
// The disk space `path` and everything below it take, in bytes, as "du -s" reports it (in whole KiB, rounded
// up): the blocks allocated to each entry, the directories' own included, a file of several hard links once,
// links counted as links and never followed (a link at `path` itself too). Walked through directory handles;
// an entry removed during the walk is passed over. Throws std::runtime_error naming an entry that cannot be
// examined or a directory that cannot be read, and a tree deeper than kMaxDiskUseDepth.
int64_t DiskUsageBytes(const std::string& path);
constexpr int kMaxDiskUseDepth = 256;

}  // namespace MiscUtils
