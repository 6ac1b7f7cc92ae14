/**
 * \brief  A scratch file for the image-tool targets, whose functions take
 *         file names: one file in a private temporary folder, rewritten
 *         for every input and removed with the folder at exit.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace Fuzz {

class Scratch_file
{
public:
  explicit Scratch_file(char const *name)
  {
    char const *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/primeload-fuzz.XXXXXX";
    if (!mkdtemp(&tmpl[0]))
      {
        perror("fuzz: mkdtemp");
        abort();
      }
    _dir = tmpl;
    _path = _dir + "/" + name;
  }

  ~Scratch_file()
  {
    unlink(_path.c_str());
    rmdir(_dir.c_str());
  }

  void write(uint8_t const *data, size_t size)
  {
    int fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      {
        perror("fuzz: scratch file");
        abort();
      }
    size_t done = 0;
    while (done < size)
      {
        ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0)
          {
            perror("fuzz: scratch file");
            abort();
          }
        done += static_cast<size_t>(w);
      }
    close(fd);
  }

  std::string const &path() const { return _path; }
  std::string const &dir() const { return _dir; }

private:
  std::string _dir, _path;
};

}
