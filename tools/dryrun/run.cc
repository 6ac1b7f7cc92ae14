/**
 * \brief  Running the real loader core on the host, from the second-stage
 *         entry on, until it enters the kernel or stops.
 *
 * What the host cannot do goes through the core's host seams: the console
 * and the fw_cfg device are models attached at the board's addresses
 * (arch/mmio.h), the kernel jump, the reset and the final halt are hooks
 * that end the run (longjmp back here), and the CPU registers are the
 * host's fake ones. The run has its own stack inside the simulated memory,
 * at a place that is neither RAM nor a device of the board, because the
 * fw_cfg client hands the addresses of local variables to the device.
 */
#include "run.h"

#include <fw_cfg_model.h>
#include <imx_uart_model.h>
#include <pl011_model.h>
#include <uart16550_model.h>

#include <primeload/boot_modules.h>
#include <primeload/boot_record.h>
#include <primeload/kip.h>
#include <primeload/koptions.h>
#include <primeload/libc_support.h>
#include <primeload/module_image.h>
#include <primeload/platform_base.h>
#include <primeload/ramfb.h>
#include <primeload/startup.h>

#include <arch/cpu.h>
#include <arch/loader_image.h>
#include <arch/mmio.h>
#include <arch/psci.h>
#include <arch/fill_hook.h>
#include <arch/reset_hook.h>

#include <elf.h>
#include <libfdt.h>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace Dryrun {

namespace {

enum : uint32_t { Stack_size = 8u << 20 };
char const Key_prompt[] = "Key press reboots...";

struct Run_state
{
  Board const *board;
  Placement const *place;
  Run_options const *opts;
  Result result;
  std::string line;             ///< the console line being sent
  bool prompt_seen = false;     ///< the fatal path asked for a key
  bool in_stdio = false;        ///< inside the C library's output (holding its lock)
  jmp_buf out;
};

Run_state *st;

[[noreturn]] void leave(Outcome o)
{
  st->result.outcome = o;
  if (o != Outcome::Kernel)
    st->result.cpsr = Cpu::fake.cpsr;
  longjmp(st->out, 1);
}

void console_out(char c)
{
  st->result.console += c;
  if (st->opts->console)
    fputc(c, st->opts->console);
  if (c == '\n')
    {
      if (st->line.find(Key_prompt) != std::string::npos)
        st->prompt_seen = true;
      st->line.clear();
    }
  else
    st->line += c;
}

/// A key is there whenever the loader looks, except once the fatal path
/// waits for one: that is where a dry run ends (never from inside the C
/// library's output, whose lock the run would leave held).
int console_key()
{
  if (st->prompt_seen && !st->in_stdio)
    leave(Outcome::Stopped);
  return '\r';
}

void on_reset() { leave(Outcome::Stopped); }
void on_halt() { leave(Outcome::Hung); }

/// The kernel's info page and options page, as the boot found them.
void on_kernel_call(kx_umword_t entry)
{
  st->result.entry = entry;
  st->result.cpsr = Cpu::fake.cpsr;
  st->result.kip = kx_addr(boot_record.kip);
  st->result.kopts = kx_addr(boot_record.kopts);
  leave(Outcome::Kernel);
}

/// Standard output of the host's C library ends in the core's console
/// path, as the target's does.
ssize_t stdout_write(void *, char const *buf, size_t n)
{
  st->in_stdio = true;
  console_write(1, buf, n);
  st->in_stdio = false;
  return static_cast<ssize_t>(n);
}

void choose_platform()
{
  Platform_base *p = st->board->platform;
  Platform_base::iterate_platforms(&p, &p + 1);
  if (Platform_base::platform || !st->opts->force_board)
    return;
  fprintf(stderr, "primeload-dryrun: warning: the %s platform does not take this device tree;"
          " running it anyway (--force-board)\n", st->board->name);
  Platform_base::platform = p;
  p->init();
}

/// The console the platform set up (its description for the kernel) must
/// be the device the dry run models at the board's console address; any
/// other ends the run before the loader says a word, rather than polling a
/// device that is not there.
void check_console()
{
  using namespace Kx_kernel_options;
  Board const &b = *st->board;
  if (kuart.access_type != Uart_type_mmio)
    return;
  bool const kind = b.console == Console::Pl011 ? kuart.variant == Uart_variant_pl011
                    : b.console == Console::Imx ? kuart.variant == Uart_variant_imx
                    : kuart.variant == Uart_variant_16550
                        || kuart.variant == Uart_variant_16550_mmio32;
  if (kind && kuart.base_address == b.console_base && kuart.reg_shift == b.console_shift)
    return;

  static char const *const kinds[] = { "a PL011", "a 16550", "a 16550 with 32-bit registers",
                                       "an i.MX UART" };
  std::string const kind_text = kuart.variant < 4 ? kinds[kuart.variant] : "a UART of an unknown kind";
  std::string device = kind_text;
  // Named as the tree names it: stdout-path, its alias resolved, and the
  // node's "compatible".
  void const *fdt = boot_record.fdt ? kx_ptr<void const>(boot_record.fdt) : nullptr;
  int const chosen = fdt && fdt_check_header(fdt) == 0 ? fdt_path_offset(fdt, "/chosen") : -1;
  char const *sp = chosen >= 0
                     ? static_cast<char const *>(fdt_getprop(fdt, chosen, "stdout-path", nullptr))
                     : nullptr;
  if (sp)
    {
      std::string path(sp, strcspn(sp, ":"));
      if (!path.empty() && path[0] != '/')
        if (char const *a = fdt_get_alias_namelen(fdt, path.data(), static_cast<int>(path.size())))
          path = a;
      int const node = fdt_path_offset(fdt, path.c_str());
      char const *compat = node >= 0
                             ? static_cast<char const *>(fdt_getprop(fdt, node, "compatible", nullptr))
                             : nullptr;
      device = path + (compat ? std::string(" (\"") + compat + "\", driven as " + kind_text + ")"
                              : " (driven as " + kind_text + ")");
    }
  st->result.console_device = device;
  st->result.console_base = kuart.base_address;
  leave(Outcome::Unmodelled_console);
}

/// Long fills of the simulated RAM (the memory preset) without touching
/// its pages: whole pages are mapped from one file of pages that hold the
/// pattern, privately, so that they cost the host nothing until written
/// (and a page written then is the process's own). The file is written,
/// not mapped, to fill it (no page fault per page), once per pattern; a
/// fill of fewer than Fill_least whole pages, and the ends that are not
/// whole pages, are filled word by word.
enum : size_t { Fill_file = 4u << 20, Page = 0x1000, Fill_least = 16 * Page };

/// The file of the pattern, -1 if the host has none to give.
int fill_file(kx_uint32_t pattern)
{
  static int fd = -1;
  static kx_uint32_t fd_pattern;
  if (fd >= 0 && fd_pattern == pattern)
    return fd;
  if (fd >= 0)
    close(fd);
  fd = memfd_create("primeload-dryrun-fill", MFD_CLOEXEC);
  static kx_uint32_t block[0x4000 / 4];
  std::fill(std::begin(block), std::end(block), pattern);
  iovec v[64];
  for (iovec &e : v)
    e = iovec{ block, sizeof(block) };
  for (off_t at = 0; fd >= 0 && at < off_t{Fill_file}; at += sizeof(block) * 64)
    if (pwritev(fd, v, 64, at) != static_cast<ssize_t>(sizeof(block) * 64))
      {
        close(fd);
        fd = -1;
      }
  fd_pattern = pattern;
  return fd;
}

bool fill_by_mapping(kx_uint32_t *dst, kx_uint32_t pattern, kx_umword_t bytes)
{
  char *p = reinterpret_cast<char *>(dst);
  char *const end = p + bytes;
  char *const first = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + Page - 1)
                                               & ~uintptr_t{Page - 1});
  char *const last = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(end)
                                              & ~uintptr_t{Page - 1});
  int fd;
  if (last < first + Fill_least || (fd = fill_file(pattern)) < 0)
    return false;
  std::fill(reinterpret_cast<kx_uint32_t *>(p), reinterpret_cast<kx_uint32_t *>(first), pattern);
  for (char *at = first; at < last; at += Fill_file)
    {
      size_t const n = std::min<size_t>(Fill_file, static_cast<size_t>(last - at));
      if (mmap(at, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
        std::fill_n(reinterpret_cast<kx_uint32_t *>(at), n / 4, pattern);
    }
  std::fill(reinterpret_cast<kx_uint32_t *>(last), reinterpret_cast<kx_uint32_t *>(end), pattern);
  return true;
}

/// What __main does after the entry code.
void second_stage()
{
  Placement const &pl = *st->place;
  if (pl.entry_check == Placement::Entry_check::Wrong_board)
    leave(Outcome::Hung);
  if (pl.entry_check == Placement::Entry_check::Fault)
    leave(Outcome::Entry_fault);
  record_entry(pl.regs[0], pl.regs[1], pl.regs[2], pl.regs[3]);

  choose_platform();
  if (Platform_base::platform)
    check_console();
  // As the target's init_modules_infos(): the image end slot, vouched for
  // by the image trailer.
  uint64_t const end = (uint64_t{pl.image_end_slot_value_hi} << 32) | pl.image_end_slot_value_lo;
  init_modules_infos(kx_ptr<Image_info>(pl.info), pl.image_start,
                     image_data_end(pl.image_start, end));
  startup(module_image_cmdline());
}

/// The run's own stack, switched to on the host's thread (no thread of its
/// own to wait for); AddressSanitizer is told of each switch.
struct Stack_switch
{
  ucontext_t host, run;
  void const *host_bottom = nullptr;
  size_t host_size = 0;
#if defined(__SANITIZE_ADDRESS__)
  void *host_fake_stack = nullptr;
#endif

  void to_run(void *bottom, size_t size)
  {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(&host_fake_stack, bottom, size);
#else
    (void)bottom, (void)size;
#endif
    volatile bool back = false;     // true once the run has come back
    getcontext(&host);
    if (!back)
      {
        back = true;
        setcontext(&run);
      }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(host_fake_stack, nullptr, nullptr);
#endif
  }
  void arrived()
  {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &host_bottom, &host_size);
#endif
  }
  /// The run's last act: back on the host's stack (through uc_link).
  void leaving()
  {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, host_bottom, host_size);
#endif
  }
};

Stack_switch stacks;

void run_on_own_stack()
{
  stacks.arrived();
  if (!setjmp(st->out))
    {
      second_stage();
      // startup() returned: the platform's boot_kernel came back.
      leave(Outcome::Stopped);
    }
  stacks.leaving();
}

}

Result run(Board const &b, Placement const &p, Run_options const &o)
{
  Run_state state;
  state.board = &b;
  state.place = &p;
  state.opts = &o;
  st = &state;

  Cpu::reset_fake();
  Cpu::fake.midr = b.midr;
  Cpu::fake.ctr = b.ctr;
  Cpu::fake.mpidr = b.mpidr;
  Cpu::fake.revidr = b.midr;          // QEMU reads REVIDR as MIDR
  Cpu::fake.id_pfr1 = o.hyp ? b.id_pfr1_hyp : b.id_pfr1_svc;
  Cpu::fake.id_dfr0 = b.id_dfr0;
  Cpu::fake.id_mmfr[0] = b.id_mmfr0;
  Cpu::fake.id_mmfr[1] = b.id_mmfr1;
  Cpu::fake.cpsr = o.hyp ? 0x1da : 0x1d3;
  Psci::reset_fake();

  Pl011_model pl011(console_out, console_key);
  Uart16550_model uart16550(b.console_shift, console_out, console_key);
  Imx_uart_model imx(console_out, console_key);
  if (b.console == Console::Pl011)
    Mmio::attach(b.console_base, 0x1000, &pl011);
  else if (b.console == Console::Imx)
    Mmio::attach(b.console_base, 0x1000, &imx);
  else
    Mmio::attach(b.console_base, 0x400, &uart16550);
  Fw_cfg_model fw_cfg(b.fw_cfg_base);
  fw_cfg.add_memory(0, 0xffffffff);
  if (o.fb)
    {
      fw_cfg.add_file("etc/ramfb", Fw_cfg_model::Bytes(28, 0), true);
      if (!o.fb_res.empty())
        fw_cfg.add_file(Ramfb_resolution_file, o.fb_res);
    }
  if (b.fw_cfg_base)
    Mmio::attach(b.fw_cfg_base, 0x18, &fw_cfg);

  // The entry code records where it was entered when it moved the image.
  Loader_image::placed = Loader_image::Bounds{ p.link, p.loader_end, p.cpu_boot_start,
                                               p.cpu_boot_end, p.load != p.link ? p.load : 0 };
  set_reset_hook(on_reset);
  set_fill_hook(fill_by_mapping);
  Loader_image::set_call_hook(on_kernel_call);
  Cpu::set_halt_hook(on_halt);

  // The C library's standard output through the console, line-buffered
  // with 256 bytes as on the target.
  FILE *const host_stdout = stdout;
  fflush(host_stdout);
  cookie_io_functions_t io{};
  io.write = stdout_write;
  FILE *console_stdout = fopencookie(nullptr, "w", io);
  setvbuf(console_stdout, nullptr, _IOLBF, 256);
  stdout = console_stdout;

  getcontext(&stacks.run);
  stacks.run.uc_stack.ss_sp = kx_ptr(b.host_stack);
  stacks.run.uc_stack.ss_size = Stack_size;
  stacks.run.uc_link = &stacks.host;
  makecontext(&stacks.run, run_on_own_stack, 0);
  stacks.to_run(kx_ptr(b.host_stack), Stack_size);

  // Whatever is still buffered was never sent (the target's line would
  // wait in its buffer too).
  set_stdio_uart(nullptr);
  fclose(console_stdout);
  stdout = host_stdout;
  if (o.console)
    fflush(o.console);

  set_reset_hook(nullptr);
  set_fill_hook(nullptr);
  Loader_image::set_call_hook(nullptr);
  Cpu::set_halt_hook(nullptr);
  Mmio::detach_all();
  st = nullptr;
  return state.result;
}

}
