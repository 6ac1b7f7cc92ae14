/**
 * \brief  The loaders of this build: what the entry code of each knows
 *         without reading the image (its link address, its end, where its
 *         records lie), read from the loader ELF files the build made
 *         beside this program, the same way the image tool reads them.
 */
#include "machine.h"

#include <climits>
#include <unistd.h>

namespace Dryrun {

namespace {

std::string self_dir()
{
  char buf[PATH_MAX];
  ssize_t const n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t const slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool read_loader(std::string const &path, Loader_facts *out)
{
  try
    {
      mkimage::Loader_layout const l
        = mkimage::find_loader_layout(mkimage::parse_elf(path, mkimage::map_file(path)));
      *out = Loader_facts{ path, l.board, l.build_id, l.start, l.end, l.image_info, l.end_slot,
                           l.cpu_bootup_start, l.cpu_bootup_end, l.cpu_wait_loop };
      return true;
    }
  catch (mkimage::Error const &)
    {
      return false;
    }
}

}

Loader_facts const *this_builds_loader(size_t i)
{
  // The build tree (build/bin, build/BOARD/bin; the sanitized dry run lives
  // in build/tools) and an installation (share/primeload[/BOARD]), each
  // place read only when the loaders before it did not do: most runs need
  // the first.
  static std::vector<Loader_facts> found;
  static std::vector<std::string> places;
  static size_t next_place = 0;
  if (places.empty())
    {
      std::string const d = self_dir();
      places = { d, d + "/../bin", d + "/../share/primeload" };
      for (std::string const &b : board_name_list())
        {
          places.push_back(d + "/../" + b + "/bin");
          places.push_back(d + "/../share/primeload/" + b);
        }
    }
  while (i >= found.size() && next_place < places.size())
    {
      Loader_facts l;
      if (!read_loader(places[next_place++] + "/primeload.elf", &l))
        continue;
      bool known = false;
      for (Loader_facts const &k : found)
        known |= k.build_id == l.build_id;
      if (!known)
        found.push_back(l);
    }
  return i < found.size() ? &found[i] : nullptr;
}

}
