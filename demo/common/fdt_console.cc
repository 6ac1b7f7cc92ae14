/*
 * The console a device tree names.
 */
#include <string.h>

#include <libfdt.h>

#include <demo/console.h>
#include <demo/fdt_console.h>

namespace Demo {

namespace {

uint64_t cells(fdt32_t const *p, int n)
{
  uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = v << 32 | fdt32_to_cpu(p[i]);
  return v;
}

/// The first "reg" address of node, as the CPU sees it.
bool cpu_address(void const *fdt, int node, uint64_t *addr)
{
  int bus = fdt_parent_offset(fdt, node);
  if (bus < 0)
    return false;
  int na = fdt_address_cells(fdt, bus);
  int ns = fdt_size_cells(fdt, bus);
  int len = 0;
  auto const *reg = static_cast<fdt32_t const *>(fdt_getprop(fdt, node, "reg", &len));
  if (!reg || na < 1 || na > 2 || ns < 0 || ns > 2 || len < int((na + ns) * 4))
    return false;
  uint64_t a = cells(reg, na);

  // Up through the buses: each maps its children's addresses (na cells)
  // into its parent's (pna cells) with "ranges"; an empty one is 1:1, a
  // missing one is no way up.
  while (bus != 0)
    {
      int const parent = fdt_parent_offset(fdt, bus);
      if (parent < 0)
        return false;
      int const pna = fdt_address_cells(fdt, parent);
      int const bna = fdt_address_cells(fdt, bus);
      int const bns = fdt_size_cells(fdt, bus);
      auto const *r = static_cast<fdt32_t const *>(fdt_getprop(fdt, bus, "ranges", &len));
      if (!r || pna < 1 || pna > 2 || bna < 1 || bna > 2 || bns < 0 || bns > 2)
        return false;
      if (len > 0)
        {
          int const entry = bna + pna + bns;
          bool hit = false;
          for (int i = 0; (i + 1) * entry * 4 <= len; ++i)
            {
              fdt32_t const *e = r + i * entry;
              uint64_t const child = cells(e, bna);
              uint64_t const size = cells(e + bna + pna, bns);
              if (a >= child && a - child < size)
                {
                  a = a - child + cells(e + bna, pna);
                  hit = true;
                  break;
                }
            }
          if (!hit)
            return false;
        }
      bus = parent;
    }
  *addr = a;
  return true;
}

bool compatible(void const *fdt, int node, char const *c)
{ return fdt_node_check_compatible(fdt, node, c) == 0; }

}

Fdt_console_result fdt_console(void const *fdt, Fdt_console *out)
{
  if (!fdt || fdt_check_header(fdt))
    return Fdt_console_result::None;

  char path[128];
  char const *name = nullptr;
  int const chosen = fdt_path_offset(fdt, "/chosen");
  char const *sp = chosen >= 0
    ? static_cast<char const *>(fdt_getprop(fdt, chosen, "stdout-path", nullptr)) : nullptr;
  if (sp)
    {
      size_t n = strcspn(sp, ":");
      if (n == 0 || n >= sizeof(path))
        return Fdt_console_result::None;
      memcpy(path, sp, n);
      path[n] = 0;
      name = path;
    }
  else
    name = "serial0";
  if (name[0] != '/')
    name = fdt_get_alias(fdt, name);
  int const node = name ? fdt_path_offset(fdt, name) : -1;
  if (node < 0)
    return Fdt_console_result::None;

  int len = 0;
  char const *status = static_cast<char const *>(fdt_getprop(fdt, node, "status", &len));
  if (status && strcmp(status, "okay") && strcmp(status, "ok"))
    return Fdt_console_result::Disabled;

  Fdt_console c{};
  fdt32_t const *p = static_cast<fdt32_t const *>(fdt_getprop(fdt, node, "reg-shift", &len));
  c.shift = p && len == 4 ? fdt32_to_cpu(*p) : 0;
  p = static_cast<fdt32_t const *>(fdt_getprop(fdt, node, "reg-io-width", &len));
  unsigned const width = p && len == 4 ? fdt32_to_cpu(*p) : 1;

  if (compatible(fdt, node, "arm,pl011"))
    c.variant = Demo_uart_pl011;
  else if (compatible(fdt, node, "fsl,imx21-uart") || compatible(fdt, node, "fsl,imx6q-uart"))
    c.variant = Demo_uart_imx;
  else if ((compatible(fdt, node, "snps,dw-apb-uart") || compatible(fdt, node, "ns16550a"))
           && width == 4)
    c.variant = Demo_uart_16550_mmio32;
  else
    return Fdt_console_result::Unknown_kind;
  if (!demo_console_known(c.variant, c.shift))
    return Fdt_console_result::Unknown_kind;

  if (!cpu_address(fdt, node, &c.base))
    return Fdt_console_result::No_address;
  *out = c;
  return Fdt_console_result::Found;
}

}
