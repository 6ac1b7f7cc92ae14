/**
 * \brief  File input and all-or-nothing file output of the image tool.
 */
#include "mkimage.h"

#include <md5.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkimage {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

/// What a file of this mode is, for a refusal: "is a FIFO, not a regular file".
std::string not_regular(mode_t mode)
{
  if (S_ISDIR(mode))
    return "is a directory";
  char const *what = S_ISFIFO(mode) ? "a FIFO" : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device" : S_ISSOCK(mode) ? "a socket"
                     : "a special file";
  return std::string("is ") + what + ", not a regular file";
}

/// 0, or the errno of the write that failed.
int write_all(int fd, std::uint8_t const *data, std::uint64_t size)
{
  std::uint64_t done = 0;
  while (done < size)
    {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1u << 30));
      ssize_t w = ::write(fd, data + done, chunk);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return w < 0 ? errno : EIO;
      done += static_cast<std::uint64_t>(w);
    }
  return 0;
}

/// The content, zeros between its pieces.
int write_content(int fd, Content const &c)
{
  static std::uint8_t const zeros[64 * 1024] = {};
  std::uint64_t at = 0;
  auto gap = [&](std::uint64_t to) {
    while (at < to)
      {
        std::uint64_t n = std::min<std::uint64_t>(to - at, sizeof(zeros));
        if (int e = write_all(fd, zeros, n))
          return e;
        at += n;
      }
    return 0;
  };
  for (auto const &p : c.pieces)
    {
      if (int e = gap(p.offset))
        return e;
      if (int e = write_all(fd, p.data, p.size))
        return e;
      at += p.size;
    }
  return gap(c.size);
}

// ---- what the signal handler removes ----------------------------------------

/// The temporary files (and old outputs kept aside) that exist right now.
/// Filled and emptied with the signals blocked, read by the handler.
enum { Max_temporaries = 4, Max_path = 4096 };
struct Temporary
{
  /// Tmp: a temporary file, removed. Old: the old output kept aside,
  /// renamed back over the output. New: an output that was not there
  /// before, removed.
  enum Kind { Tmp, Old, New } kind;
  char path[Max_path];
  char output[Max_path];   ///< the output it belongs to
  volatile sig_atomic_t used;
};
Temporary temporaries[Max_temporaries];

int const caught_signals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2 };

/// Blocks the caught signals for the lifetime of the object.
struct Signals_blocked
{
  sigset_t old;
  Signals_blocked()
  {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught_signals)
      sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~Signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

int register_temporary(Temporary::Kind kind, std::string const &path, std::string const &output)
{
  if (path.size() >= Max_path || output.size() >= Max_path)
    throw Error(output + ": path too long");
  for (int i = 0; i < Max_temporaries; ++i)
    if (!temporaries[i].used)
      {
        std::memcpy(temporaries[i].path, path.c_str(), path.size() + 1);
        std::memcpy(temporaries[i].output, output.c_str(), output.size() + 1);
        temporaries[i].kind = kind;
        temporaries[i].used = 1;
        return i;
      }
  throw Error(output + ": too many outputs at once");
}

void unregister_temporary(int &slot)
{
  if (slot >= 0)
    temporaries[slot].used = 0;
  slot = -1;
}

void say(char const *s) { ssize_t r = ::write(2, s, std::strlen(s)); (void)r; }

char const *signal_name(int sig)
{
  switch (sig)
    {
    case SIGINT:  return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP:  return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGALRM: return "SIGALRM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    }
  return "a signal";
}

/// Async-signal-safe: unlink, write, signal, raise.
void on_signal(int sig)
{
  bool writing = false;
  for (auto &t : temporaries)
    if (t.used)
      {
        if (t.kind == Temporary::Tmp)
          ::unlink(t.path);
        else if (t.kind == Temporary::Old)
          ::rename(t.path, t.output);
        else
          ::unlink(t.output);
        t.used = 0;
        say("primeload-mkimage: interrupted by ");
        say(signal_name(sig));
        say(" while writing ");
        say(t.output);
        say(t.kind == Temporary::Tmp ? ": its temporary file removed, the output left as it was\n"
                                     : ": the output put back as it was\n");
        writing = true;
      }
  if (!writing)
    {
      say("primeload-mkimage: interrupted by ");
      say(signal_name(sig));
      say(" before any output was written\n");
    }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

/// The name of a temporary file or an old output kept aside by the run
/// with the given pid: NAME.primeload-mkimage-PID.XXXXXX or ....old.
std::string temporary_prefix(std::string const &path, long pid)
{ return path + ".primeload-mkimage-" + std::to_string(pid) + "."; }

/// The file a path names when links are followed, also where the last
/// link dangles; the path itself when it is no link.
std::string follow_links(std::string path)
{
  for (int hops = 0; hops < 40; ++hops)
    {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
      std::vector<char> buf(Max_path);
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
      if (n < 0)
        throw Error(path + ": cannot read the link: " + errno_text(errno));
      std::string target(buf.data(), static_cast<std::size_t>(n));
      if (!target.empty() && target[0] != '/')
        {
          std::string dir = std::filesystem::path(path).parent_path().string();
          target = dir.empty() ? target : dir + "/" + target;
        }
      path = target;
    }
  throw Error(path + ": too many levels of symbolic links");
}

}

std::optional<File_id> file_id(std::string const &path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return File_id { st.st_dev, st.st_ino };
}

namespace {

/// The regular file path names, opened for reading, and its size;
/// anything else refused before it is opened.
int open_regular(std::string const &path, std::size_t *size)
{
  // Looked at before it is opened: opening a FIFO waits for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw Error(path + ": cannot open: " + errno_text(errno));
  if (!S_ISREG(st.st_mode))
    throw Error(path + ": " + not_regular(st.st_mode));

  // O_NONBLOCK: should the path have become a FIFO since, open does not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw Error(path + ": cannot open: " + errno_text(errno));
  if (::fstat(fd, &st) != 0)
    {
      int e = errno;
      ::close(fd);
      throw Error(path + ": cannot stat: " + errno_text(e));
    }
  if (!S_ISREG(st.st_mode))
    {
      ::close(fd);
      throw Error(path + ": " + not_regular(st.st_mode));
    }
  *size = static_cast<std::size_t>(st.st_size);
  return fd;
}

}

Bytes read_file(std::string const &path)
{
  std::size_t size;
  int const fd = open_regular(path, &size);
  Bytes data(size);
  std::size_t got = 0;
  while (got < data.size())
    {
      ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        {
          int e = r < 0 ? errno : 0;
          ::close(fd);
          throw Error(path + ": cannot read: " + (e ? errno_text(e) : "file shrank while reading"));
        }
      got += static_cast<std::size_t>(r);
    }
  ::close(fd);
  return data;
}

Held_bytes map_file(std::string const &path)
{
  std::size_t size;
  int const fd = open_regular(path, &size);
  Held_bytes b;
  bool const mapped = Held_bytes::map(fd, size, b);
  int const e = errno;
  ::close(fd);
  if (!mapped)
    throw Error(path + ": cannot read: " + errno_text(e));
  return b;
}

Held_bytes::Held_bytes(Bytes own)
{
  auto *v = new Bytes(std::move(own));
  _data = v->data();
  _size = v->size();
  _keep = std::shared_ptr<std::uint8_t>(_data, [v](std::uint8_t *) { delete v; });
}

bool Held_bytes::map(int fd, std::size_t n, Held_bytes &out)
{
  out = Held_bytes();
  if (!n)
    return true;
  void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED)
    return false;
  int const own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    {
      int const e = errno;
      ::munmap(p, n);
      errno = e;
      return false;
    }
  out._data = static_cast<std::uint8_t *>(p);
  out._size = n;
  out._fd = own;
  out._keep = std::shared_ptr<std::uint8_t>(out._data, [n, own](std::uint8_t *q) {
    ::munmap(q, n);
    ::close(own);
  });
  return true;
}

void catch_signals()
{
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : caught_signals)
    sigaddset(&sa.sa_mask, sig);
  for (int sig : caught_signals)
    ::sigaction(sig, &sa, nullptr);
  // A write past the file size limit (ulimit -f) fails with EFBIG and is
  // reported; a FIFO reader that goes away makes write fail with EPIPE.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

void remove_leftovers(std::string const &out, std::ostream &err)
{
  namespace fs = std::filesystem;
  std::string const path = follow_links(out);
  fs::path const p(path);
  fs::path const dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::string const stem = p.filename().string() + ".primeload-mkimage-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), e; !ec && it != e; it.increment(ec))
    {
      std::string const name = it->path().filename().string();
      if (name.rfind(stem, 0) != 0)
        continue;
      // PID, a dot, then six characters of mkstemp or "old".
      std::size_t i = stem.size(), digits = 0;
      long pid = 0;
      while (i < name.size() && digits < 10 && name[i] >= '0' && name[i] <= '9')
        pid = pid * 10 + (name[i++] - '0'), ++digits;
      std::string const rest = i < name.size() ? name.substr(i) : "";
      if (!digits || pid <= 0 || (rest.size() != 7 && rest != ".old") || rest[0] != '.')
        continue;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        continue;
      if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        continue;   // a live run's, or one we cannot tell
      if (::unlink(it->path().c_str()) == 0)
        err << "primeload-mkimage: removed " << it->path().string()
            << ", left by an earlier run (process " << pid << ") that did not finish\n";
    }
}

Output_file::Output_file(std::string path, Content const &content)
: _path(follow_links(path))
{
  struct stat st;
  bool const exists = ::stat(_path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    {
      // A device or a FIFO is written in place by commit(); a temporary
      // renamed over it would replace it with a regular file.
      if (S_ISDIR(st.st_mode))
        throw Error(_path + ": " + not_regular(st.st_mode));
      _direct = true;
      _content = &content;
      return;
    }
  _was_there = exists;

  std::string tmpl = temporary_prefix(_path, ::getpid()) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd;
  {
    // Created and known to the signal handler at once.
    Signals_blocked b;
    fd = ::mkstemp(name.data());
    if (fd < 0)
      throw Error(_path + ": cannot create: " + errno_text(errno));
    _tmp = name.data();
    try
      {
        _slot = register_temporary(Temporary::Tmp, _tmp, _path);
      }
    catch (...)
      {
        ::close(fd);
        ::unlink(_tmp.c_str());
        throw;
      }
  }

  auto fail = [&](char const *what, int e) {
    ::close(fd);
    Signals_blocked b;
    ::unlink(_tmp.c_str());
    _tmp.clear();
    unregister_temporary(_slot);
    throw Error(_path + ": " + what + ": " + errno_text(e));
  };

  if (int e = write_content(fd, content))
    fail("cannot write", e);

  // mkstemp makes the file private; give it the mode a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0)
    fail("cannot set mode", errno);
  if (::fsync(fd) != 0)
    fail("cannot write", errno);
  if (::close(fd) != 0)
    {
      fd = -1;
      int e = errno;
      Signals_blocked b;
      ::unlink(_tmp.c_str());
      _tmp.clear();
      unregister_temporary(_slot);
      throw Error(_path + ": cannot write: " + errno_text(e));
    }
}

Output_file::Output_file(Output_file &&o) noexcept
: _path(std::move(o._path)), _tmp(std::move(o._tmp)), _old(std::move(o._old)),
  _direct(o._direct), _committed(o._committed), _was_there(o._was_there),
  _content(o._content), _slot(o._slot)
{
  o._tmp.clear();
  o._old.clear();
  o._slot = -1;
}

Output_file::~Output_file()
{
  Signals_blocked b;
  if (!_tmp.empty())
    ::unlink(_tmp.c_str());
  if (!_old.empty())
    ::unlink(_old.c_str());
  unregister_temporary(_slot);
}

void Output_file::commit()
{
  if (_direct)
    {
      // No O_CREAT, no O_TRUNC: the device or FIFO is there and stays.
      int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0)
        throw Error(_path + ": cannot open: " + errno_text(errno));
      if (int e = write_content(fd, *_content))
        {
          ::close(fd);
          throw Error(_path + ": cannot write: " + errno_text(e));
        }
      if (::close(fd) != 0)
        throw Error(_path + ": cannot write: " + errno_text(errno));
      _committed = true;
      return;
    }

  Signals_blocked b;
  // The file replaced, kept aside as a second name until keep(): restore()
  // puts it back. Where the file system has no hard links there is no way
  // back, and restore() can only say so.
  if (_was_there)
    {
      std::string old = temporary_prefix(_path, ::getpid()) + "old";
      if (::link(_path.c_str(), old.c_str()) == 0)
        _old = old;
    }
  if (::rename(_tmp.c_str(), _path.c_str()) != 0)
    {
      int e = errno;
      if (!_old.empty())
        ::unlink(_old.c_str());
      _old.clear();
      throw Error(_path + ": cannot rename " + _tmp + " into place: " + errno_text(e));
    }
  _tmp.clear();
  unregister_temporary(_slot);
  _committed = true;
  // Until keep(): a signal puts the output back as it was.
  if (!_old.empty())
    _slot = register_temporary(Temporary::Old, _old, _path);
  else if (!_was_there)
    _slot = register_temporary(Temporary::New, _path, _path);
}

void Output_file::restore()
{
  if (!_committed || _direct)
    return;
  Signals_blocked b;
  if (!_old.empty())
    {
      if (::rename(_old.c_str(), _path.c_str()) == 0)
        _old.clear();
    }
  else if (!_was_there)
    ::unlink(_path.c_str());
  unregister_temporary(_slot);
  _committed = false;
}

void Output_file::keep()
{
  Signals_blocked b;
  if (!_old.empty())
    ::unlink(_old.c_str());
  _old.clear();
  unregister_temporary(_slot);
}

std::string md5_hex(Bytes const &data)
{
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5Data(data.data(), data.size(), hex);
  return hex;
}

}
