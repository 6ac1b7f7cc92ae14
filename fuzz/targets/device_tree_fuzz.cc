/**
 * \brief  Fuzz target: the device-tree view over an arbitrary blob: the
 *         header check, RAM and reserved memory (Dt::setup_memory), the CPU
 *         release address, the platform's look-ups (PSCI method, fw_cfg
 *         "reg", SMMU), and every node's name, status and "reg" entries.
 *
 * Input: the blob. It lies at 0x48000000 (where QEMU puts the tree with
 * 1 GiB of RAM); the rest of its window is poisoned. A blob whose header
 * claims more bytes than the input holds is skipped: the loader has no
 * other measure of the blob than its header, so what lies behind the input
 * would be the blob's own bytes. Everything behind the claimed size is
 * poisoned, so a read beyond the blob's own end is reported.
 */
#include "fuzz_harness.h"

#include <primeload/dt.h>
#include <primeload/memory.h>

namespace {

enum : kx_umword_t
{
  Blob_base   = 0x48000000,
  Blob_window = 0x00200000,
  Max_nodes   = 2000,
};

/// Every node, in tree order, as the platform code and the memory
/// discovery read nodes.
void walk_nodes(Dt const &dt)
{
  void const *fdt = dt.fdt();
  int depth = 0;
  unsigned n = 0;
  // fdt_next_node() ends with the offset behind the root and a depth of -1.
  for (int off = 0; off >= 0 && depth >= 0 && n < Max_nodes;
       off = fdt_next_node(fdt, off, &depth), ++n)
    {
      Dt::Node node(fdt, off);
      node.get_name(".noname");
      node.is_enabled();
      node.check_device_type("memory");
      node.stringlist_search("compatible", "arm,cortex-a15");

      kx_uint32_t ac, sc;
      node.get_addr_size_cells(&ac, &sc);

      unsigned entries = 0;
      node.for_each_reg([&](kx_uint64_t, kx_uint64_t) {
        return ++entries < 64 ? Dt::Continue : Dt::Break;
      });
      for (unsigned i = 0; i < 3; ++i)
        {
          kx_uint64_t a, s;
          node.get_reg(i, &a, &s);
        }
      node.get_reg(0, nullptr, nullptr);
    }
}

}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  static Fuzz::Phys_window window(Blob_base, Blob_window);
  LLVMFuzzerInitialize(nullptr, nullptr);

  if (size < 8 || size > Blob_window)
    return 0;
  kx_umword_t const claimed = kx_umword_t{data[4]} << 24 | kx_umword_t{data[5]} << 16
                              | kx_umword_t{data[6]} << 8 | data[7];
  // Shorter than its own header, or claiming more than there is.
  if (claimed < 40 || claimed > size)
    return 0;
  window.place(Blob_base, data, claimed);

  Dt dt;
  dt.init(Blob_base);
  if (!dt.have_fdt())
    return 0;

  setup_region_lists(~0ULL);
  Fuzz::guarded([&] { dt.setup_memory(); });

  setup_region_lists(~0ULL);
  Fuzz::guarded([&] { dt.add_dtb_region(); });

  Fuzz::guarded([&] { dt.cpu_release_addr(); });

  Fuzz::guarded([&] {
    Dt::Node psci = dt.node_by_path("/psci");
    if (psci.is_valid())
      psci.get_prop_str("method");

    Dt::Node fw = dt.node_by_compatible("qemu,fw-cfg-mmio");
    kx_uint64_t base;
    if (fw.is_valid())
      fw.get_reg(0, &base);

    dt.node_by_compatible("arm,smmu-v3").is_valid();
    dt.node_by_phandle(1).is_valid();
  });

  Fuzz::guarded([&] { walk_nodes(dt); });
  return 0;
}
