/**
 * \brief  primeload-mkimage: command line.
 */
#include "mkimage.h"

#include <csignal>
#include <filesystem>
#include <cstring>
#include <iostream>

namespace {

// Turns the command line into one job: printing the help or version text, listing the modules of
// an existing image, or building a new one. The arguments are first reduced to an Options value,
// whose Build_request collects inputs and outputs from both options and list files. A build then
// checks the paths, loads modules and loader, lays the image out in memory, and only after that
// touches the outputs. The image content refers to bytes owned by the loaded modules, so these
// stay alive until the outputs are in place. Failures travel as exceptions to main(), which alone
// turns them into a message and exit status.
char const Usage[] =
R"(Usage: primeload-mkimage --loader LOADER.elf -o OUT.img [OPTION]... --kernel SPEC
  or:  primeload-mkimage --loader LOADER.elf -o OUT.img [OPTION]... --list FILE
  or:  primeload-mkimage --inspect IMAGE
  or:  primeload-mkimage --help | --version

Builds a bootable primeload image: the loader ELF flattened from its link
address, followed on the next 4 KiB boundary after its _end by the module
data (an attribute block with the loader's board, its build id and where its
CPU start-up code lies, the module header, one record per module, their
strings, and the payloads, each on a 4 KiB boundary with its MD5 digest),
and a 16-byte image trailer ("PLIMGEND", start address, size) that ends the
image, so that the loader and --inspect can tell an image that was cut
short. The tool fills the loader's image_info record, the image end slot
crt_end_bin and the end word of the image header (offset 0x2c), so the
image boots as it is.

Payloads of four times the room between the strings and the board's module
address (the loader's default for -modaddr) or more start there, or above
what the loader holds there (its image, the programs' memory): where the
loader moves the modules to, so that the move copies nothing. Others start
on the page after the strings.

Options:
  --loader FILE     the linked loader (primeload.elf). It must be a 32-bit
                    little-endian ARM ELF with the symbols _start, _end,
                    crt_end_bin, cpu_bootup_code_start, cpu_bootup_code_end
                    and cpu_wait_loop, the section .primeload_board that
                    names its board, and image_info (found by its symbol, or
                    else by its magic).
  -o FILE           the raw image, for QEMU's -kernel. A device or a FIFO is
                    written as it is (-o /dev/null checks that the image
                    builds).
  --elf FILE        also an ELF image: one loadable segment over loader and
                    module data, entry at _start.
  --cmdline TEXT    the loader's own command line; default "primeload".
                    Its options: -noserial, -wait, -maxmem=MiB,
                    -mem=SIZE@START, -modaddr ADDR, -presetmem=BYTE, and
                    -verify (check every module's MD5 digest before
                    anything moves; a mismatch stops the boot).
  --kernel SPEC     the microkernel. Required (here or in a list).
  --pivot0 SPEC     the initial pager.
  --roottask SPEC   the root task.
  --module SPEC     a further module (program or plain file); may repeat.
  --list FILE       read modules from FILE (see below); may repeat.
  --inspect IMAGE   list the modules of a raw or ELF image: kind, address,
                    size, digest, name and command line, control characters
                    shown escaped (\x1b); and the lines "board: NAME" and
                    "build id: HEX" (the MD5 of the loader as linked). Checks the magics, bounds,
                    alignment and digests; exits non-zero on a problem.
  --help            this text.
  --version         the tool's version.
Every option with a value also takes the form --option=VALUE.

SPEC is a path, optionally followed by a blank and the module's arguments,
e.g. --kernel "build/corvax -serial_esc". A path with blanks goes in double
quotes, e.g. --module '"my file.bin" -v' (the path itself cannot hold a double
quote). A module's name is its file's base name; its command line is the name
followed by the arguments.

A list file holds one entry a line:
  kernel PATH [ARGS]      the microkernel
  pivot0 PATH [ARGS]      the initial pager
  roottask PATH [ARGS]    the root task
  module PATH [ARGS]      a further module
  cmdline TEXT            the loader's own command line

PATH [ARGS] is a SPEC as above: module "my file.bin" -v. Lines whose first
non-blank character is '#' and blank lines are ignored. Relative paths resolve
against the list file's directory.

Whatever the order given, the image holds the kernel first, then pivot0, then
the root task, then the other modules in the order given.

The tool refuses, with one line naming the file and the reason and exit
status 1: a missing, unreadable or empty file; an input that is not a regular
file (a FIFO, a device, a folder: refused before it is opened); an output that
is the same file as an input or as the other output (by device and inode, so
links and other spellings of a path count); no kernel; a second kernel,
pivot0, root task or loader command line; a kernel, pivot0 or root task that
the loader would refuse (not a 32-bit little-endian ARM ELF file, a header,
program-header table or segment outside the file, no program headers, more
file bytes than memory in a segment, a segment that wraps past 4 GiB, a
dynamic linker (PT_INTERP), an entry point in no loaded segment); a loader
ELF without image_info, its symbols or its image header; more than 127
modules (the loader's boot information record has 128 entries, one is the
device tree); an image that would pass the 32-bit address space; bad
arguments (exit status 2). A missing
pivot0 or root task is only a warning. Nothing is written before every check
has passed; a regular output is written to a temporary file beside it
(NAME.primeload-mkimage-PID.XXXXXX) and renamed into place, so a failed run
leaves no partial output. Interrupted by SIGINT, SIGTERM, SIGHUP, SIGQUIT,
SIGALRM, SIGUSR1 or SIGUSR2, the tool removes its temporary files, says what
was interrupted and ends by that signal; beyond the file size limit (ulimit
-f) the write fails with a message. A run killed outright (SIGKILL) can
leave its temporary file: the next run on the same output removes the files
of runs that are no longer alive, and says so. With -o and --elf both, the
second output takes its name after the first: if that fails, the first is
put back as it was; only a SIGKILL between the two renames can leave the
raw image new and the ELF image old (and the old raw image as
NAME.primeload-mkimage-PID.old, removed by the next run). An output that is
a symbolic link stays one: the file it names is written, also where that
file does not exist yet.

On success the tool prints one line: the image, its size and board, and the
modules that went in.
)";

// Bad arguments rather than bad input: main() gives these exit status 2 and other errors 1. As it
// derives from mkimage::Error, a handler for it has to stand before one for the base class.
struct Usage_error : mkimage::Error
{
  using Error::Error;
};

struct Options
{
  // Filled in piece by piece while parsing. The loader and output paths are sure to be non-empty
  // only if parse_args() returned with help and version unset and inspect empty.
  mkimage::Build_request req;
  // Empty means that no listing was asked for; parse_args() refuses an empty value, so the two
  // cannot be confused.
  std::string inspect;
  bool help = false;
  bool version = false;
};

// Reads all arguments in one pass and only then judges the combination, so the order of options
// does not matter for those checks. It also means that a bad option is reported even if --help
// stands beside it.
Options parse_args(int argc, char **argv)
{
  using mkimage::Kind;
  Options o;
  // Set by the options that describe an image to build; its one use is to refuse them next to
  // --inspect.
  bool building = false;

  for (int i = 1; i < argc; ++i)
    {
      std::string arg = argv[i];
      std::string value;
      bool has_value = false;
      if (arg.rfind("--", 0) == 0)
        {
          // Splits at the first '=' only, so a value may hold more of them: --cmdline=-maxmem=64
          // gives the option --cmdline and the value -maxmem=64. Short options such as -o are not
          // split.
          auto eq = arg.find('=');
          if (eq != std::string::npos)
            {
              // The value is taken before arg is shortened, since eq is a position in the full
              // text.
              value = arg.substr(eq + 1);
              arg = arg.substr(0, eq);
              has_value = true;
            }
        }

      // Takes the value after '=' or else the next argument, which it consumes by advancing the
      // loop's own index. It must therefore be called at most once per option.
      auto need = [&]() -> std::string {
        // Tests the flag and not the text, so that --cmdline= yields an empty value instead of
        // swallowing the next argument.
        if (has_value)
          return value;
        if (i + 1 >= argc)
          throw Usage_error("option " + arg + " needs a value");
        // The next argument is taken as it is, even with a leading '-': --cmdline -verify passes
        // -verify to the loader.
        return argv[++i];
      };
      // For options that may appear once. A non-empty slot marks the option as seen, which works
      // only because empty values are refused below.
      auto once = [&](std::string &slot) {
        std::string v = need();
        if (!slot.empty())
          throw Usage_error("option " + arg + " given twice");
        if (v.empty())
          throw Usage_error("option " + arg + " needs a non-empty value");
        slot = v;
      };

      if (arg == "--help" || arg == "-h")
        o.help = true;
      else if (arg == "--version")
        o.version = true;
      else if (arg == "--inspect")
        once(o.inspect);
      else if (arg == "--loader")
        building = true, once(o.req.loader);
      else if (arg == "-o")
        building = true, once(o.req.out);
      else if (arg == "--elf")
        building = true, once(o.req.elf_out);
      else if (arg == "--cmdline")
        {
          building = true;
          std::string v = need();
          // Tests whether the optional is set, not whether its text is empty: an empty command
          // line is a valid choice and still counts as the first one. A list file read earlier may
          // have set it too.
          if (o.req.cmdline)
            throw Usage_error("a second loader command line (--cmdline)");
          o.req.cmdline = v;
        }
      else if (arg == "--list")
        {
          building = true;
          std::string v = need();
          // The path is also remembered for refuse_same_files(), so that an output cannot
          // overwrite a list file.
          o.req.lists.push_back(v);
          // Read on the spot, so its modules join those from the options at the place where --list
          // stands. An mkimage::Error from here is not converted and ends with status 1.
          mkimage::read_list(v, o.req);
        }
      else if (arg == "--kernel" || arg == "--pivot0" || arg == "--roottask" || arg == "--module")
        {
          building = true;
          Kind k = arg == "--kernel" ? Kind::Kernel : arg == "--pivot0" ? Kind::Pivot0
                   : arg == "--roottask" ? Kind::Roottask : Kind::Module;
          try
            {
              // need() runs inside the try block as well, hence the two handlers: its own
              // Usage_error already names the option.
              o.req.modules.push_back(mkimage::parse_spec(k, need()));
            }
          catch (Usage_error const &)
            {
              // Passed on unchanged; the handler below would otherwise catch it as an
              // mkimage::Error and put the option's name in front a second time.
              throw;
            }
          catch (mkimage::Error const &e)
            {
              // A malformed SPEC is a mistake in the arguments, so it becomes a Usage_error and
              // ends with status 2.
              throw Usage_error(arg + ": " + e.what());
            }
        }
      else if (!arg.empty() && arg[0] == '-')
        throw Usage_error("unknown option " + arg);
      else
        throw Usage_error("unexpected argument '" + arg + "'");
    }

  // Leaves before the checks for required options, so --help works without a loader or an output.
  if (o.help || o.version)
    return o;
  if (!o.inspect.empty())
    {
      if (building)
        throw Usage_error("--inspect does not combine with the options that build an image");
      return o;
    }
  if (o.req.loader.empty())
    throw Usage_error("no loader given (--loader)");
  if (o.req.out.empty())
    throw Usage_error("no output file given (-o)");
  // Catches only identical text; other spellings and links are left to refuse_same_files().
  // Without --elf the names cannot match, because the output name is known to be non-empty here.
  if (o.req.out == o.req.elf_out)
    throw Usage_error("-o and --elf name the same file");
  return o;
}

/// Refuses an output that is an input or the other output, whatever the
/// spelling: the same device and inode, or (for outputs not yet there) the
/// same path once links and dot segments are resolved.
void refuse_same_files(mkimage::Build_request const &req)
{
  namespace fs = std::filesystem;
  // The first member is the wording for the message, the second the path to compare.
  struct Input { std::string what, path; };
  std::vector<Input> inputs { { "loader", req.loader } };
  for (auto const &l : req.lists)
    inputs.push_back({ "list file", l });
  for (auto const &m : req.modules)
    inputs.push_back({ mkimage::kind_name(m.kind), m.path });

  std::vector<std::pair<char const *, std::string>> outs { { "-o", req.out } };
  // Added only if asked for, so two entries below mean that both outputs are wanted.
  if (!req.elf_out.empty())
    outs.push_back({ "--elf", req.elf_out });

  for (auto const &[opt, out] : outs)
    {
      auto id = mkimage::file_id(out);
      // An output that does not exist yet cannot be one of the existing inputs. The test also
      // keeps a missing input from matching: two empty optionals would compare equal.
      if (!id)
        continue;
      for (auto const &in : inputs)
        if (mkimage::file_id(in.path) == id)
          throw mkimage::Error(out + ": " + opt + " names the same file as the " + in.what
                               + " input " + in.path + " (it would be overwritten)");
    }
  if (outs.size() == 2)
    {
      auto a = mkimage::file_id(req.out), b = mkimage::file_id(req.elf_out);
      std::error_code ea, eb;
      // If the first output exists, the ids decide, and a missing second one differs. Otherwise
      // the resolved paths are compared: out.img and ./out.img both become the same absolute path.
      // The error codes must be tested too, since a failed weakly_canonical() returns an empty
      // path and two failures would look equal.
      bool same = a ? a == b
                    : fs::weakly_canonical(fs::absolute(req.out), ea)
                          == fs::weakly_canonical(fs::absolute(req.elf_out), eb)
                      && !ea && !eb;
      if (same)
        throw mkimage::Error(req.elf_out + ": -o and --elf name the same file (" + req.out + ")");
    }
}

/// "5 modules (kernel demo-kernel.elf, pivot0 ..., 2 more)".
std::string what_went_in(std::vector<mkimage::Module> const &mods)
{
  std::string s = std::to_string(mods.size()) + (mods.size() == 1 ? " module (" : " modules (");
  std::size_t shown = 0, payload = 0;
  for (auto const &m : mods)
    {
      // Counts the modules' own bytes, without the padding between payloads, and includes those
      // not named one by one.
      payload += m.data.size();
      if (m.kind == mkimage::Kind::Module)
        continue;
      s += (shown++ ? ", " : "") + std::string(mkimage::kind_name(m.kind)) + " " + m.name;
    }
  // Whatever was not named is a plain module. With a kernel, a pivot0 and three modules, shown is
  // 2 and the text ends in "3 more".
  if (mods.size() > shown)
    s += (shown ? ", " : "") + std::to_string(mods.size() - shown) + " more";
  return s + "; " + std::to_string(payload) + " payload bytes)";
}

// The order of steps carries the promise that a refused build changes nothing: all that can be
// refused about the inputs comes before the first step that touches the output's folder.
int build(mkimage::Build_request const &req)
{
  refuse_same_files(req);
  std::vector<std::string> warnings;
  auto mods = mkimage::load_modules(req.modules, warnings);
  mkimage::Elf_file loader = mkimage::parse_elf(req.loader, mkimage::read_file(req.loader));
  mkimage::Image img = mkimage::build_image(loader, req.cmdline.value_or("primeload"), mods);

  // Held back until the image has been built, so a refused build prints its one error line and no
  // warnings.
  for (auto const &w : warnings)
    std::cerr << w << "\n";

  // The first step that may change files on disk, hence after build_image() has accepted
  // everything.
  mkimage::remove_leftovers(req.out, std::cerr);
  if (!req.elf_out.empty())
    mkimage::remove_leftovers(req.elf_out, std::cerr);

  // Both outputs are complete on disk before either takes its final name;
  // should the second fail to take it, the first is put back as it was.
  mkimage::Bytes elf_header;
  // Refers to bytes in elf_header, img and mods rather than owning them, so all three have to
  // outlive the commits below.
  mkimage::Content elf;
  if (!req.elf_out.empty())
    elf = mkimage::make_elf(img, elf_header);
  std::vector<mkimage::Output_file> outs;
  // Room for both, so that adding the second output does not reallocate and move the first.
  outs.reserve(2);
  outs.emplace_back(req.out, img.content);
  if (!req.elf_out.empty())
    outs.emplace_back(req.elf_out, elf);
  try
    {
      // Two passes, direct outputs first: with -o out.img --elf /dev/stdout the ELF image is
      // written before out.img is renamed. A device cannot be put back, but a failure there then
      // leaves the regular file untouched.
      for (bool direct : { true, false })
        for (auto &o : outs)
          if (o.direct() == direct)
            o.commit();
    }
  catch (...)
    {
      // Called for both outputs, whether or not they got as far as their commit.
      for (auto &o : outs)
        o.restore();
      throw;
    }
  // Only once both commits have succeeded may the replaced files go; earlier, restore() could
  // still need them.
  for (auto &o : outs)
    o.keep();

  std::cout << req.out << ": raw image of " << img.content.size << " bytes for board "
            << img.board << ", " << what_went_in(mods);
  if (!req.elf_out.empty())
    std::cout << "; ELF image " << req.elf_out << " of " << elf.size << " bytes";
  std::cout << "\n";
  return 0;
}

}

/// A listing or summary that standard output could not take (a full disk
/// under a redirection) is an error of its own: the status says so, while
/// the images written stay as they are.
int flush_output(int status)
{
  // Forces buffered text out now, while a failure can still change the exit status.
  std::cout.flush();
  if (std::cout)
    return status;
  std::cerr << "primeload-mkimage: standard output: cannot write\n";
  // A status that already reports a problem, such as one from inspect(), is kept; only success
  // turns into 1.
  return status ? status : 1;
}

int main(int argc, char **argv)
{
  try
    {
      // Comes first, so the handlers are in place before any temporary file can exist.
      mkimage::catch_signals();
      Options o = parse_args(argc, argv);
      if (o.help)
        {
          std::cout << Usage;
          return 0;
        }
      if (o.version)
        {
          std::cout << "primeload-mkimage (primeload) " PRIMELOAD_VERSION "\n";
          return 0;
        }
      if (!o.inspect.empty())
        return flush_output(mkimage::inspect(o.inspect, std::cout, std::cerr));
      return flush_output(build(o.req));
    }
  catch (Usage_error const &e)
    {
      // Has to precede the mkimage::Error handler, which would also match and return 1 instead of
      // 2.
      std::cerr << "primeload-mkimage: " << e.what() << " (see --help)\n";
      return 2;
    }
  catch (mkimage::Error const &e)
    {
      std::cerr << "primeload-mkimage: " << e.what() << "\n";
      return 1;
    }
  catch (std::exception const &e)
    {
      // For exceptions of the standard library, such as std::bad_alloc or a filesystem_error from
      // fs::absolute(); uncaught, they would end the tool through std::terminate() without this
      // message.
      std::cerr << "primeload-mkimage: " << e.what() << "\n";
      return 1;
    }
}
