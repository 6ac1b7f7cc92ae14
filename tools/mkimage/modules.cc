/**
 * \brief  Module specifications, list files, and reading the modules.
 */
#include "mkimage.h"

#include <primeload/module_image.h>

#include <filesystem>
#include <sstream>

namespace mkimage {

// Turns module requests written as text into loaded modules in image order. Specifications from
// the command line go straight through parse_spec; read_list does the same for the lines of a list
// file, adding the file and line to errors and resolving relative paths. Both lead to Module_spec
// entries, which load_modules then sorts, counts, reads, checks and digests. Nothing is read from
// a module file before that last step, and a refusal is thrown as an Error.
std::uint64_t kind_flags(Kind k)
{
  switch (k)
    {
    case Kind::Kernel:   return Mod_info_flag_mod_kernel;
    case Kind::Pivot0:   return Mod_info_flag_mod_pivot0;
    case Kind::Roottask: return Mod_info_flag_mod_roottask;
    case Kind::Module:   break;
    }
  return Mod_info_flag_mod_unspec;
}

char const *kind_name(Kind k)
{
  switch (k)
    {
    case Kind::Kernel:   return "kernel";
    case Kind::Pivot0:   return "pivot0";
    case Kind::Roottask: return "roottask";
    case Kind::Module:   break;
    }
  return "module";
}

namespace {

// Counting '\r' as blank lets list files with CRLF line ends work, because trim removes the '\r'
// that getline leaves.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(std::string const &s)
{
  // b and e bound the half-open range that is kept. For an all-blank string b reaches e, the
  // second loop does not run and the result is empty.
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b]))
    ++b;
  while (e > b && blank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

/// First word and the trimmed rest.
std::pair<std::string, std::string> split_word(std::string const &s)
{
  std::string t = trim(s);
  std::size_t i = 0;
  while (i < t.size() && !blank(t[i]))
    ++i;
  return { t.substr(0, i), trim(t.substr(i)) };
}

}

// Works on the text alone and does not look for the file. For "my file.bin" -v in quotes, the
// closing quote is at index 12, so the path is the 11 characters from index 1 and the arguments
// are -v.
Module_spec parse_spec(Kind kind, std::string const &spec)
{
  std::string const t = trim(spec);
  std::string const what = std::string(kind_name(kind)) + " specification '" + t + "'";
  if (t.empty())
    throw Error(std::string("empty ") + kind_name(kind) + " specification (expected PATH [ARGS])");
  if (t[0] != '"')
    {
      auto [path, args] = split_word(t);
      // No escapes: a path with a double quote in it could not be written
      // quoted either, so it is refused wherever the quote stands.
      if (path.find('"') != std::string::npos)
        throw Error(what + ": a path cannot hold '\"' (quotes go around the whole path)");
      return { kind, path, args };
    }

  std::size_t const close = t.find('"', 1);
  if (close == std::string::npos)
    throw Error(what + ": the quoted path has no closing '\"'");
  if (close == 1)
    throw Error(what + ": empty quoted path");
  // Without this check, text glued to the closing quote, as in "a"b, would silently become an
  // argument.
  if (close + 1 < t.size() && !blank(t[close + 1]))
    throw Error(what + ": a blank must follow the quoted path");
  return { kind, t.substr(1, close - 1), trim(t.substr(close + 1)) };
}

void read_list(std::string const &list_path, Build_request &req)
{
  Bytes raw = read_file(list_path);
  std::string text(raw.begin(), raw.end());
  // Empty when the list is named without a directory; its entries then stay relative to the
  // current directory.
  std::filesystem::path dir = std::filesystem::path(list_path).parent_path();

  static struct { char const *word; Kind kind; } const keywords[] =
    {
      { "kernel", Kind::Kernel }, { "pivot0", Kind::Pivot0 },
      { "roottask", Kind::Roottask }, { "module", Kind::Module },
    };

  std::istringstream in(text);
  std::string line;
  for (unsigned lineno = 1; std::getline(in, line); ++lineno)
    {
      std::string where = list_path + ":" + std::to_string(lineno) + ": ";
      // Names and command lines are stored NUL-terminated in the image, so an embedded NUL would
      // cut them short. The test comes before comments are skipped and so applies to them too.
      if (line.find('\0') != std::string::npos)
        throw Error(where + "NUL byte in list file");
      auto [word, rest] = split_word(line);
      // A '#' starts a comment only as the first non-blank character; after a path it is passed on
      // as part of the arguments.
      if (word.empty() || word[0] == '#')
        continue;

      if (word == "cmdline")
        {
          // req is shared with the command line and other lists, so a second cmdline is noticed
          // across all of them. A bare cmdline line sets an empty text and counts as given.
          if (req.cmdline)
            throw Error(where + "a second loader command line");
          req.cmdline = rest;
          continue;
        }

      bool known = false;
      for (auto const &k : keywords)
        if (word == k.word)
          {
            known = true;
            if (rest.empty())
              throw Error(where + "'" + word + "' needs a path");
            Module_spec s;
            try
              {
                s = parse_spec(k.kind, rest);
              }
            catch (Error const &e)
              {
                throw Error(where + e.what());
              }
            std::filesystem::path p(s.path);
            // In conf/boot.list, the line kernel corvax becomes conf/corvax, while an absolute
            // path is kept.
            if (p.is_relative() && !dir.empty())
              s.path = (dir / p).string();
            req.modules.push_back(s);
          }
      if (!known)
        throw Error(where + "unknown keyword '" + word
                    + "' (expected kernel, pivot0, roottask, module or cmdline)");
    }
}

std::vector<Module> load_modules(std::vector<Module_spec> const &specs,
                                 std::vector<std::string> &warnings)
{
  Module_spec const *base[3] = { nullptr, nullptr, nullptr };
  std::vector<Module_spec const *> others;
  for (auto const &s : specs)
    {
      if (s.kind == Kind::Module)
        {
          others.push_back(&s);
          continue;
        }
      Module_spec const *&slot = base[static_cast<int>(s.kind)];
      if (slot)
        throw Error(s.path + ": a second " + kind_name(s.kind) + " module (the "
                    + kind_name(s.kind) + " is already " + slot->path + ")");
      slot = &s;
    }

  if (!base[0])
    throw Error("no kernel module (give --kernel or a 'kernel' line in a list)");
  if (!base[1])
    warnings.push_back("WARNING: No pivot0 module specified -- setup might not boot!");
  if (!base[2])
    warnings.push_back("WARNING: No roottask module specified -- setup might not boot!");

  std::vector<Module_spec const *> order;
  for (auto *b : base)
    if (b)
      order.push_back(b);
  order.insert(order.end(), others.begin(), others.end());
  if (order.size() > Max_modules)
    throw Error("too many modules: " + std::to_string(order.size()) + " (the loader takes at most "
                + std::to_string(unsigned(Max_modules))
                + "; its boot information record has " + std::to_string(unsigned(Mbi_max_entries))
                + " entries, one is the device tree)");

  std::vector<Module> mods;
  for (auto *s : order)
    {
      Module m;
      m.kind = s->kind;
      m.path = s->path;
      m.name = std::filesystem::path(s->path).filename().string();
      m.cmdline = s->args.empty() ? m.name : m.name + " " + s->args;
      m.data = read_file(s->path);
      if (m.data.empty())
        throw Error(s->path + ": empty module (modules must not have zero size)");
      if (m.data.size() > 0xffffffffULL)
        throw Error(s->path + ": module too large (its size must fit 32 bits)");
      // The loader's own check: what it would refuse at boot is refused here.
      std::string why;
      if (m.kind != Kind::Module && !(why = elf_problem(m.data)).empty())
        throw Error(s->path + ": " + why);
      if (m.kind != Kind::Module)
        m.targets = elf_targets(m.data);
      m.md5 = md5_hex(m.data);
      mods.push_back(std::move(m));
    }
  return mods;
}

}
