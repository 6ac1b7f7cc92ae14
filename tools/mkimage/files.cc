/**
 * \brief  File input and all-or-nothing file output of the image tool.
 */
#include "mkimage.h"

#include <md5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkimage {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}

Bytes read_file(std::string const &path)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Error(path + ": cannot open: " + errno_text(errno));

  struct stat st;
  if (::fstat(fd, &st) != 0)
    {
      int e = errno;
      ::close(fd);
      throw Error(path + ": cannot stat: " + errno_text(e));
    }
  if (!S_ISREG(st.st_mode))
    {
      ::close(fd);
      throw Error(path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file"));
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
  std::string tmpl = _path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    throw Error(_path + ": cannot create: " + errno_text(errno));
  _tmp = name.data();

  auto fail = [&](char const *what) {
    int e = errno;
    ::close(fd);
    ::unlink(_tmp.c_str());
    _tmp.clear();
    throw Error(_path + ": " + what + ": " + errno_text(e));
  };

  std::size_t done = 0;
  while (done < data.size())
    {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        fail("cannot write");
      done += static_cast<std::size_t>(w);
    }

  // mkstemp makes the file private; give it the mode a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0)
    fail("cannot set mode");
  if (::fsync(fd) != 0)
    fail("cannot write");
  if (::close(fd) != 0)
    {
      int e = errno;
      ::unlink(_tmp.c_str());
      _tmp.clear();
      throw Error(_path + ": cannot write: " + errno_text(e));
    }
}

Output_file::Output_file(Output_file &&o) noexcept
: _path(std::move(o._path)), _tmp(std::move(o._tmp))
{ o._tmp.clear(); }

Output_file::~Output_file()
{
  if (!_tmp.empty())
    ::unlink(_tmp.c_str());
}

void Output_file::commit()
{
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
