/**
 * \brief  File input and all-or-nothing file output of the image tool.
 */
#include "mkimage.h"

#include <md5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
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
int write_all(int fd, Bytes const &data)
{
  std::size_t done = 0;
  while (done < data.size())
    {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return w < 0 ? errno : EIO;
      done += static_cast<std::size_t>(w);
    }
  return 0;
}

}

std::optional<File_id> file_id(std::string const &path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return File_id { st.st_dev, st.st_ino };
}

Bytes read_file(std::string const &path)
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

  Bytes data(static_cast<std::size_t>(st.st_size));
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

Output_file::Output_file(std::string path, Bytes const &data)
: _path(std::move(path))
{
  struct stat st;
  if (::stat(_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    {
      // A device or a FIFO is written in place by commit(); a temporary
      // renamed over it would replace it with a regular file.
      if (S_ISDIR(st.st_mode))
        throw Error(_path + ": " + not_regular(st.st_mode));
      _direct = true;
      _data = data;
      return;
    }
  // A link to a regular file stays a link: the file it names is replaced.
  struct stat lst;
  if (::lstat(_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && S_ISREG(st.st_mode))
    _path = std::filesystem::canonical(_path).string();

  std::string tmpl = _path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    throw Error(_path + ": cannot create: " + errno_text(errno));
  _tmp = name.data();

  auto fail = [&](char const *what, int e) {
    ::close(fd);
    ::unlink(_tmp.c_str());
    _tmp.clear();
    throw Error(_path + ": " + what + ": " + errno_text(e));
  };

  if (int e = write_all(fd, data))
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
      int e = errno;
      ::unlink(_tmp.c_str());
      _tmp.clear();
      throw Error(_path + ": cannot write: " + errno_text(e));
    }
}

Output_file::Output_file(Output_file &&o) noexcept
: _path(std::move(o._path)), _tmp(std::move(o._tmp)), _direct(o._direct),
  _data(std::move(o._data))
{ o._tmp.clear(); }

Output_file::~Output_file()
{
  if (!_tmp.empty())
    ::unlink(_tmp.c_str());
}

void Output_file::commit()
{
  if (_direct)
    {
      // No O_CREAT, no O_TRUNC: the device or FIFO is there and stays.
      int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0)
        throw Error(_path + ": cannot open: " + errno_text(errno));
      if (int e = write_all(fd, _data))
        {
          ::close(fd);
          throw Error(_path + ": cannot write: " + errno_text(e));
        }
      if (::close(fd) != 0)
        throw Error(_path + ": cannot write: " + errno_text(errno));
      return;
    }
  if (::rename(_tmp.c_str(), _path.c_str()) != 0)
    throw Error(_path + ": cannot rename " + _tmp + " into place: " + errno_text(errno));
  _tmp.clear();
}

std::string md5_hex(Bytes const &data)
{
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5Data(data.data(), data.size(), hex);
  return hex;
}

}
