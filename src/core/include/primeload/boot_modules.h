/**
 * \brief  Access to the boot modules by index.
 *
 * Boot_modules is the module source interface; Boot_modules_image_mode
 * implements it over the module image embedded in the loader executable.
 */
#pragma once

#include <primeload/module_image.h>
#include <primeload/region.h>

struct kxutil_kxmod_info;
class Internal_module_list;

class Boot_modules
{
public:
  /// One payload: [start, end), and a text (the module's name in image mode).
  struct Module
  {
    char const *start;
    char const *end;
    char const *cmdline;
  };

  enum { Num_base_modules = 3 };
  /// ".Module": the name pointer that marks every module-payload region.
  static char const *const Mod_reg;

  virtual ~Boot_modules() = default;
  virtual void reserve() = 0;
  virtual Module module(unsigned index, bool uncompress = true) const = 0;
  virtual unsigned num_modules() const = 0;
  virtual kxutil_kxmod_info *construct_mbi(kx_umword_t mod_addr,
                                           Internal_module_list const &internal_mods) = 0;
  virtual void move_module(unsigned index, kx_umword_t dest) = 0;
  virtual int base_mod_idx(int mod_info_mod_type) = 0;

  void move_modules(kx_umword_t modaddr);
  static Region mod_region(unsigned index, kx_uint64_t start, kx_umword_t size,
                           Region::Type type);
  void merge_mod_regions();
  void _move_module(unsigned i, kx_uint64_t dest, kx_uint64_t src, kx_umword_t size);
  static bool is_base_module(kx_uint64_t kind);
};

class Boot_modules_image_mode : public Boot_modules
{
public:
  void reserve() override;
  Module module(unsigned index, bool uncompress = true) const override;
  unsigned num_modules() const override;
  kxutil_kxmod_info *construct_mbi(kx_umword_t mod_addr,
                                   Internal_module_list const &internal_mods) override;
  void move_module(unsigned index, kx_umword_t dest) override;
  int base_mod_idx(int mod_info_mod_type) override;
};

/// The image-information record, filled by the image tool after linking.
extern "C" Image_info image_info;

/// Set by init_modules_infos().
extern Mod_header *mod_header;
extern Mod_info *module_infos;

/// The same two as init_modules_infos() leaves them: on 8-byte boundaries
/// (it stops the boot otherwise), where every field of the packed records
/// lies on its own size. Read through these, the fields go in words, not a
/// byte at a time as a packed record at an unknown place must.
inline Mod_header *aligned_mod_header()
{ return static_cast<Mod_header *>(__builtin_assume_aligned(mod_header, 8)); }
inline Mod_info *aligned_module_infos()
{ return static_cast<Mod_info *>(__builtin_assume_aligned(module_infos, 8)); }
extern kx_uint64_t modinfo_max_payload_addr;

/// Validate the module image and make its addresses absolute. Uses the
/// running loader image (_start) and the image's end address from the image
/// end slot (crt_end_bin) of the entry code. Target build only.
void init_modules_infos();
/// The same for an image at an explicit place (host tests): info is the
/// record, image_start the running loader's first byte, image_end one past
/// the last byte of the whole image, module data included. Every header,
/// record, string and payload must lie in [module_data_start, image_end);
/// payloads must start on 4 KiB boundaries. Stops the boot otherwise.
void init_modules_infos(Image_info *info, kx_umword_t image_start,
                        kx_uint64_t image_end);

/// The end of what comes before the image trailer (Image_trailer) of the
/// image that starts at link_start and ends at image_end: the end of its
/// module data. Stops the boot, naming the end address, when the trailer is
/// not there or does not describe this image (the image was cut short). An
/// image_end of 0 (the end slot of an image the tool never processed) is
/// passed on as it is, for init_modules_infos() to report.
kx_uint64_t image_data_end(kx_umword_t link_start, kx_uint64_t image_end);

/// The loader's command line stored in the module image (after
/// init_modules_infos()).
char const *module_image_cmdline();

/// One past the last record.
Mod_info *mod_end_iter();
/// Raise modinfo_max_payload_addr to one past s's terminating NUL.
void max_payload_addr_str(char const *s);

/// First used region that overlaps n and is neither a module payload
/// (Boot_modules::Mod_reg) nor a Boot region of subtype Boot_temporary; null
/// if none. Payloads may be overlapped: they move out of the way before any
/// program is copied.
Region *find_region_overlap(Region const &n);

/// A module's short name: the last 56 characters of name's first word, or
/// alt_name when name is null. module_name() gives it for "%.*s": its first
/// character in *start, its length returned.
int module_name(char const *name, char const *alt_name, char const **start);
void print_module_name(char const *name, char const *alt_name);
