/**
 * \brief  primeload-dryrun: the whole boot of an image on the host.
 *
 * Runs the real loader core (its host build) over simulated RAM, with the
 * image and the device tree where the board's firmware and the loader's
 * entry code would leave them, prints the console output the board would
 * show, then what the kernel would be handed. Exit status 0 when the boot
 * reaches the kernel, 1 when it stops, 2 for bad arguments or inputs.
 */
#include "machine.h"
#include "report.h"
#include "run.h"

#include <sim_memory.h>

#include <primeload/boot_record.h>

#include <csignal>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char const usage_text[] =
  "usage: primeload-dryrun IMAGE --dtb TREE [--board NAME] [--ram SIZE]\n"
  "                        [--append TEXT] [--entry-mode svc|hyp] [--json FILE] [--map FILE.svg]\n"
  "                        [--force-board] [--fb WxH] [--budget SECONDS]\n"
  "\n"
  "Boots IMAGE (a primeload image, raw or ELF) on the host as BOARD would with the\n"
  "device tree TREE: the real loader core runs over simulated RAM. Prints the console\n"
  "output the board would show, then a summary of what the kernel is handed.\n"
  "\n"
  "  --dtb TREE        the flattened device tree the firmware hands over\n"
  "  --board NAME      the machine, as QEMU's model of the board runs it (the boards\n"
  "                    are listed below); by default the board the image's loader\n"
  "                    is built for (virt if it says none).\n"
  "                    Another board's image shows what that machine would show.\n"
  "  --ram SIZE        RAM size in place of the tree's memory nodes (or in a node\n"
  "                    of its own where the tree has none), as QEMU's -m does:\n"
  "                    256M, 1G, 4G (a plain number counts MiB)\n"
  "  --append TEXT     TEXT as the tree's /chosen/bootargs, as QEMU's -append puts it\n"
  "  --entry-mode M    processor mode at entry: svc or hyp (default: the board's)\n"
  "  --json FILE       the same summary as JSON into FILE (- for standard output)\n"
  "  --map FILE.svg    a drawing of the physical address space as the boot leaves it\n"
  "  --force-board     run the board's code even if its probe refuses the tree\n"
  "  --fb WxH          a ramfb display whose resolution file says WxH, as QEMU's\n"
  "                    -device ramfb with -fw_cfg name=opt/org.primeload/fb_res;\n"
  "                    the text goes into the file as it stands, for the loader to\n"
  "                    judge (--fb '': a display without the file)\n"
  "  --budget SECONDS  give up after this much host CPU time (default 10)\n"
  "  --help            this text\n"
  "  --version         the tool's version\n"
  "\n"
  "Exit status: 0 the kernel is entered, 1 the boot stops, 2 bad arguments or inputs,\n"
  "or the budget spent, 3 the loader's console is a device the dry run has no model for.\n";

// Callers count on this not returning: the code after a failed check goes on as if the check had
// passed.
[[noreturn]] void usage_error(std::string const &msg)
{
  fprintf(stderr, "primeload-dryrun: %s\n", msg.c_str());
  exit(2);
}

/// Flushes (and, but for standard output, closes) an output: a write that
/// failed on the way, whose bytes the stream has already dropped, counts as
/// much as one that fails now.
void close_output(FILE *f, std::string const &what)
{
  errno = 0;
  bool failed = fflush(f) != 0 || ferror(f);
  int err = errno;
  if (f != stdout && fclose(f) != 0 && !failed)
    failed = true, err = errno;
  if (failed)
    usage_error(what + ": " + (err ? strerror(err) : "write error"));
}

// The number is decimal with at most one unit letter: "256M" gives v = 256 and unit = 1 << 20, so
// 268435456 bytes. The first character must be a digit because strtoull itself would accept blanks
// or a sign, and errno catches a number too large for it.
uint64_t parse_ram(std::string const &s)
{
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (s.empty() || !isdigit(static_cast<unsigned char>(s[0])) || errno)
    usage_error("--ram " + s + ": not a size (say 256M, 1G or 4G)");
  uint64_t unit = 1ULL << 20;
  std::string suffix(end);
  if (suffix == "K" || suffix == "k")
    unit = 1ULL << 10;
  else if (suffix == "M" || suffix == "m" || suffix.empty())
    unit = 1ULL << 20;
  else if (suffix == "G" || suffix == "g")
    unit = 1ULL << 30;
  else
    usage_error("--ram " + s + ": not a size (say 256M, 1G or 4G)");
  // Dividing the limit instead of multiplying v keeps the test free of overflow; the largest v is
  // 8 for G and 8192 for M.
  if (!v || v > (8ULL << 30) / unit)
    usage_error("--ram " + s + ": the size must be above 0 and at most 8G");
  return v * unit;
}

void warn(std::string const &text)
{ fprintf(stderr, "primeload-dryrun: warning: %s\n", text.c_str()); }

/// The machine the run simulates (--board's, else the one the image is
/// built for) and the loader code that runs on it: the image's own board's,
/// which on another board's machine refuses it as the loader would.
Dryrun::Board choose_machine(Dryrun::Image const &img, std::string const &path,
                             std::string const &board_name)
{
  using namespace Dryrun;
  Board const *own = nullptr;
  if (!img.board.empty())
    {
      try { own = find_board(img.board); }
      catch (Usage_error const &)
        {
          warn(path + ": its loader is built for " + img.board
               + ", a board the dry run does not know: running "
               + (board_name.empty() ? "virt" : board_name) + "'s loader code");
        }
    }
  else
    warn(path + ": the image records no board: running "
         + (board_name.empty() ? std::string("virt") : board_name) + "'s loader code");
  if (!img.this_build)
    warn(path + ": its loader is not one this build made"
         + (img.build_id.empty() ? std::string() : " (build id " + img.build_id + ")")
         + ": the entry code is modelled by this build's rules");

  Board m = *find_board(!board_name.empty() ? board_name : own ? own->name : "virt");
  if (own && own != find_board(m.name))
    {
      warn(path + ": its loader is built for " + own->name + ", not " + m.name
           + ": running it as " + m.name + " would (its loader refuses another board's machine)");
      m.platform = own->platform;
    }
  return m;
}

/// The loader lists the program records in image order in the boot
/// information record and takes the first entry's place for the kernel's:
/// an image whose first program record is another program boots with that
/// program where the kernel belongs (the image tool never writes one).
void warn_program_order(std::string const &path)
{
  struct { Boot_record::Program const &p; char const *name; } const progs[] = {
    { boot_record.kernel, "kernel" }, { boot_record.pivot0, "pivot0" },
    { boot_record.roottask, "roottask" },
  };
  int first = -1;
  char const *what = nullptr;
  for (auto const &q : progs)
    if (q.p.index >= 0 && (first < 0 || q.p.index < first))
      {
        first = q.p.index;
        what = q.name;
      }
  if (first >= 0 && first != boot_record.kernel.index)
    warn(path + ": the first program record, record " + std::to_string(first) + ", is the "
         + what + ", not the kernel: the loader lists it first in the boot information record, "
         "where the kernel belongs (and the kernel's command line is the first entry's)");
}

double parse_budget(std::string const &s)
{
  char *end = nullptr;
  double const v = strtod(s.c_str(), &end);
  if (s.empty() || *end || !(v > 0) || v > 86400)
    usage_error("--budget " + s + ": not a number of seconds above 0 (say 10 or 2.5)");
  return v;
}

char budget_line[128];

void budget_spent(int)
{
  ssize_t n = write(2, budget_line, strlen(budget_line));
  (void)n;
  _exit(2);
}

/// The inputs are mapped, not read: one cut short while the run reads it
/// (rewritten in place meanwhile) ends the run with one line and status 2,
/// not with a crash.
void input_cut_short(int)
{
  static char const line[] = "\nprimeload-dryrun: an input file was cut short while the run"
                             " read it\n";
  ssize_t n = write(2, line, sizeof(line) - 1);
  (void)n;
  _exit(2);
}

/// The run gives up after seconds of host CPU time, with one line and
/// status 2: a tree that sends a walk round in circles must not keep the
/// host busy for good.
void limit_cpu_time(double seconds)
{
  snprintf(budget_line, sizeof(budget_line),
           "\nprimeload-dryrun: gave up after %g s of CPU time (--budget SECONDS)\n", seconds);
  signal(SIGPROF, budget_spent);
  itimerval t{};
  t.it_value.tv_sec = static_cast<time_t>(seconds);
  t.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e6);
  setitimer(ITIMER_PROF, &t, nullptr);
}

}

int main(int argc, char **argv)
{
  std::string image, tree, board_name, json, entry_mode, append, map;
  uint64_t ram_size = 0;
  bool force = false, have_append = false;
  bool fb = false;
  std::string fb_res;
  double budget = 10;

  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc)
          usage_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "-h" || a == "--help")
        {
          fputs(usage_text, stdout);
          printf("\nBoards: %s.\n", Dryrun::board_names().c_str());
          return 0;
        }
      else if (a == "--version")
        {
          // "NAME (PACKAGE) VERSION", as help2man reads it.
          fputs("primeload-dryrun (primeload) " PRIMELOAD_VERSION "\n", stdout);
          return 0;
        }
      else if (a == "--dtb")
        {
          if (!tree.empty())
            usage_error("--dtb given twice (" + tree + ", " + argv[i + 1 < argc ? i + 1 : i] + ")");
          tree = value();
        }
      else if (a == "--append")
        {
          append = value();
          have_append = true;
        }
      else if (a == "--budget")
        budget = parse_budget(value());
      else if (a == "--board")
        board_name = value();
      else if (a == "--ram")
        ram_size = parse_ram(value());
      else if (a == "--entry-mode")
        {
          entry_mode = value();
          if (entry_mode != "svc" && entry_mode != "hyp")
            usage_error("--entry-mode " + entry_mode + ": say svc or hyp");
        }
      else if (a == "--map")
        map = value();
      else if (a == "--json")
        json = value();
      else if (a == "--force-board")
        force = true;
      else if (a == "--fb")
        fb = true, fb_res = value();
      else if (a.size() > 1 && a[0] == '-')
        usage_error("unknown option " + a + " (see --help)");
      else if (image.empty())
        image = a;
      else
        usage_error("one image only (" + image + ", " + a + ")");
    }
  if (image.empty())
    usage_error("no image given (see --help)");
  if (tree.empty())
    usage_error("no device tree given: --dtb TREE");

  using namespace Dryrun;
  signal(SIGBUS, input_cut_short);
  try
    {
      Image img = read_image(image);
      Board machine = choose_machine(img, image, board_name);
      Board const *board = &machine;
      if (fb && !board->fw_cfg_base)
        usage_error(std::string("--fb: ") + board->name + " has no fw_cfg device for a ramfb display");
      Bytes dtb = read_tree(tree);
      if (have_append)
        set_tree_bootargs(dtb, append);
      if (ram_size)
        set_tree_memory(dtb, board->ram_base, ram_size);
      else if (!(ram_size = tree_ram_size(dtb)))
        ram_size = 128u << 20;

      FILE *json_out = nullptr;
      if (!json.empty())
        {
          json_out = json == "-" ? stdout : fopen(json.c_str(), "w");
          if (!json_out)
            usage_error(json + ": cannot write the JSON record: " + strerror(errno));
        }

      if (!Sim_memory::map())
        usage_error(std::string("cannot map the simulated memory: ") + strerror(errno));

      limit_cpu_time(budget);
      Placement const place = Dryrun::place(*board, img, dtb, ram_size, force);
      Run_options o;
      o.force_board = force;
      o.hyp = entry_mode.empty() ? board->hyp_entry : entry_mode == "hyp";
      o.fb = fb;
      o.fb_res = fb_res;
      o.console = json == "-" ? stderr : stdout;
      Result const r = run(*board, place, o);
      if (r.outcome == Outcome::Unmodelled_console)
        {
          char at[24];
          snprintf(at, sizeof(at), "%llx", static_cast<unsigned long long>(r.console_base));
          warn("the loader's console, " + r.console_device + " at " + at
               + ", is a device the dry run has no model for: not run (exit status 3)");
        }

      warn_program_order(image);

      Inputs in{ image, tree, board, ram_size, o.hyp, img.elf };
      if (json != "-")
        print_summary(stdout, in, place, r);
      if (!map.empty())
        {
          FILE *m = fopen(map.c_str(), "w");
          if (!m)
            usage_error(map + ": cannot write the map: " + strerror(errno));
          write_map(m, in, place, r);
          close_output(m, map + ": cannot write the map");
        }
      if (json_out)
        {
          write_json(json_out, in, place, r);
          close_output(json_out, json == "-" ? "standard output: cannot write the JSON record"
                                             : json + ": cannot write the JSON record");
        }
      close_output(stdout, "standard output: cannot write");
      return exit_status(r);
    }
  catch (Usage_error const &e)
    {
      usage_error(e.text);
    }
}
