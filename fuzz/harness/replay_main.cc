/**
 * \brief  Replay driver: runs a fuzz target over files and folders of
 *         inputs, without fuzzing. Linked in place of libFuzzer where the
 *         compiler has none (GCC), so that the tests replay every seed and
 *         every regression input with the sanitizers of the host build.
 *
 *   fuzz_<target>_replay [--allow-empty] PATH...
 *
 * A PATH that is a folder stands for its regular files, in name order
 * (README files excepted). Each input is read into a heap block of exactly
 * its size. Exit status 0 when every input ran; a finding ends the process
 * through the sanitizer or abort(), naming the input on standard error
 * first. Without --allow-empty, no input at all is an error.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

bool is_dir(std::string const &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(std::string const &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool collect(std::string const &path, std::vector<std::string> &out)
{
  if (is_file(path))
    {
      out.push_back(path);
      return true;
    }
  if (!is_dir(path))
    return false;

  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str()))
    {
      while (dirent *e = readdir(d))
        {
          std::string n = e->d_name;
          if (n[0] == '.' || n.rfind("README", 0) == 0)
            continue;
          if (is_file(path + "/" + n))
            names.push_back(n);
        }
      closedir(d);
    }
  std::sort(names.begin(), names.end());
  for (auto const &n : names)
    out.push_back(path + "/" + n);
  return true;
}

bool read_all(std::string const &path, std::vector<uint8_t> &data)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    data.insert(data.end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}

/// A single allocation above 2 GiB is a finding here as under libFuzzer
/// (its -malloc_limit_mb), not a test machine brought to its knees.
extern "C" char const *__asan_default_options()
{ return "max_allocation_size_mb=2048:allocator_may_return_null=0"; }

int main(int argc, char **argv)
{
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);

  bool allow_empty = false;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      if (a == "--allow-empty")
        {
          allow_empty = true;
          continue;
        }
      if (!collect(a, inputs))
        {
          fprintf(stderr, "replay: %s: no such file or folder\n", a.c_str());
          return 2;
        }
    }

  if (inputs.empty() && !allow_empty)
    {
      fprintf(stderr, "replay: no inputs\n");
      return 2;
    }

  for (auto const &p : inputs)
    {
      std::vector<uint8_t> data;
      if (!read_all(p, data))
        {
          fprintf(stderr, "replay: %s: cannot read\n", p.c_str());
          return 2;
        }
      fprintf(stderr, "replay: %s (%zu bytes)\n", p.c_str(), data.size());
      // Exactly the input's size, so that a read past its end is caught.
      uint8_t *copy = static_cast<uint8_t *>(malloc(data.size() ? data.size() : 1));
      if (!data.empty())
        memcpy(copy, data.data(), data.size());
      LLVMFuzzerTestOneInput(copy, data.size());
      free(copy);
    }
  fprintf(stderr, "replay: %zu inputs, no finding\n", inputs.size());
  return 0;
}
