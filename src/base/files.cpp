#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zel::base {

const Error ErrNotExist = Error::New("no such file or directory");

bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(errnum);
  if (errnum == ENOENT) {
    // Lower-case like the rest of the system's messages.
    return ErrNotExist.WithText(std::string(op) + " " + std::string(path) + ": no such file or directory");
  }
  // strerror starts with a capital; messages in this system are lower case.
  size_t colon = text.rfind(": ");
  if (colon != std::string::npos && colon + 2 < text.size() && text[colon + 2] >= 'A' && text[colon + 2] <= 'Z') {
    text[colon + 2] = static_cast<char>(text[colon + 2] - 'A' + 'a');
  }
  return Error::New(text);
}

namespace {

Result<std::string> ReadAll(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ErrnoError("read", path, EISDIR);
  }
  std::string out;
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Error::New("read " + path + ": file larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteAllFd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadAll(path, static_cast<size_t>(-1) / 2); }

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) { return ReadAll(path, limit); }

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAllFd(fd, data);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  if (err) return err.Wrap("write " + path);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  Error err = WriteAllFd(fd, data);
  if (!err && ::fsync(fd) != 0) err = Error::New(std::strerror(errno));
  if (!err && ::fchmod(fd, mode) != 0) err = Error::New(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = Error::New(std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err.Wrap("write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + tmp, path, e);
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace zel::base
