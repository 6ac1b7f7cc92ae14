/**
 * \brief  Fuzz target: the image tool's list-file parser (read_list) and
 *         module specifications (parse_spec) over arbitrary text.
 *
 * Input: the list file's content. It is written to a file in a private
 * temporary folder and read back through read_list(), as the tool does
 * with --list. A refusal (mkimage::Error, one line for the user) is the
 * tool's answer to bad input; any other exception, a sanitizer report or a
 * crash is a finding. The target also checks what the parser promises: a
 * module's path is non-empty and holds no double quote, a path with a blank
 * stood in double quotes in the input, its arguments carry no blanks at
 * either end, and no list line yields more than one entry.
 */
#include "fuzz_harness.h"
#include "mkimage_files.h"

#include "mkimage.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void broken(std::string const &what)
{
  fprintf(stderr, "fuzz: %s\n", what.c_str());
  abort();
}

void check_spec(mkimage::Module_spec const &s, std::string const &dir, std::string const &input)
{
  std::string path = s.path;
  // Relative paths come back resolved against the list's folder. A path
  // the input spells out as it came back was not resolved, whatever it
  // begins with: the fuzzer learns the folder's name from the comparison
  // below, and an absolute "FOLDER/" is a path, not an empty one.
  if (!dir.empty() && path.rfind(dir + "/", 0) == 0 && input.find(path) == std::string::npos)
    path = path.substr(dir.size() + 1);
  if (path.empty())
    broken("a module argument with an empty path");
  if (path.find('"') != std::string::npos)
    broken("a module path with a double quote in it: '" + s.path + "'");
  for (char c : path)
    if (blank(c) && input.find('"' + path + '"') == std::string::npos)
      broken("a module path with a blank in it, not quoted: '" + s.path + "'");
  if (!s.args.empty() && (blank(s.args.front()) || blank(s.args.back())))
    broken("module arguments not trimmed: '" + s.args + "'");
}

}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  LLVMFuzzerInitialize(nullptr, nullptr);
  static Fuzz::Scratch_file file("fuzz.list");
  file.write(data, size);

  std::string text(reinterpret_cast<char const *>(data), size);
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  lines += !text.empty() && text.back() != '\n';

  try
    {
      mkimage::Build_request req;
      mkimage::read_list(file.path(), req);
      if (req.modules.size() > lines)
        broken("more module entries than lines");
      for (auto const &s : req.modules)
        check_spec(s, file.dir(), text);
    }
  catch (mkimage::Error const &)
    {
    }
  catch (std::exception const &e)
    {
      broken(std::string("read_list() threw something other than a refusal: ") + e.what());
    }

  try
    {
      check_spec(mkimage::parse_spec(mkimage::Kind::Module, text), "", text);
    }
  catch (mkimage::Error const &)
    {
    }
  catch (std::exception const &e)
    {
      broken(std::string("parse_spec() threw something other than a refusal: ") + e.what());
    }
  return 0;
}
